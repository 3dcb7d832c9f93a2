/*
 * Wipes password text before its memory is reused or freed, and settles which password a reader
 * holds. The pointer from require() refers to the slot's own copy, so a later set() invalidates
 * it.
 */
#include "engine/base/secret.hpp"

#include <string.h>

namespace ombix {

void wipe_memory(void* data, size_t size) noexcept {
    if (data && size) ::explicit_bzero(data, size);
}

void wipe(std::string& text) noexcept {
    // Capacity, not size: a longer earlier text may have left bytes past the current end.
    wipe_memory(text.data(), text.capacity());
    text.clear();
}

Secret& Secret::operator=(const Secret& other) {
    if (this != &other) {
        // Assigning a longer text could free the old buffer with its bytes still in it, so they
        // are wiped first.
        clear();
        text_ = other.text_;
    }
    return *this;
}

Secret& Secret::operator=(Secret&& other) {
    if (this != &other) {
        clear();
        text_ = other.text_;
        other.clear();
    }
    return *this;
}

void PasswordSlot::set(std::optional<std::string> password) {
    if (password)
        held_.emplace(std::move(*password));
    else
        held_.reset();
}

Result<const Secret*> PasswordSlot::require() {
    if (held_) return &*held_;
    if (!question_) return fail(EngineError::password_required());
    std::optional<std::string> answer = question_();
    if (!answer) return fail(EngineError::password_required());
    held_.emplace(std::move(*answer));
    return &*held_;
}

}  // namespace ombix
