// Passwords in memory. A Secret holds a password's text and wipes its bytes
// when it is dropped, replaced or moved from; it has no stream output, so
// it cannot end up in a log by accident. A PasswordSlot is the one place a
// reader keeps its password: given when the archive is opened, replaced by
// the caller (a retry after a wrong password), or asked for through the
// caller's question when an operation meets encrypted data without one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/error.hpp"

namespace ombix {

// Overwrites memory in a way the compiler may not leave out.
void wipe_memory(void* data, size_t size) noexcept;
// Wipes the string's whole buffer and empties it.
void wipe(std::string& text) noexcept;

class Secret {
public:
    Secret() = default;
    explicit Secret(std::string_view text) : text_(text) {}
    // Takes the text and wipes what the caller's string held.
    explicit Secret(std::string&& text) : text_(text) { wipe(text); }
    Secret(const Secret& other) : text_(other.text_) {}
    // A move copies and wipes: a short text lives inside the string object,
    // where stealing the buffer would leave its bytes behind.
    Secret(Secret&& other) : text_(other.text_) { other.clear(); }
    Secret& operator=(const Secret& other);
    Secret& operator=(Secret&& other);
    ~Secret() { clear(); }

    std::string_view view() const { return text_; }
    bool empty() const { return text_.empty(); }
    void clear() noexcept { wipe(text_); }
    friend bool operator==(const Secret& a, const Secret& b) { return a.text_ == b.text_; }

private:
    std::string text_;
};

// Bytes made from a password (its UTF-16 form, say), wiped when dropped.
class SecretBytes {
public:
    SecretBytes() = default;
    explicit SecretBytes(std::vector<uint8_t> bytes) : bytes_(std::move(bytes)) {}
    SecretBytes(const SecretBytes&) = delete;
    SecretBytes& operator=(const SecretBytes&) = delete;
    // A vector's move hands over its buffer and leaves nothing behind.
    SecretBytes(SecretBytes&& other) noexcept : bytes_(std::move(other.bytes_)) {}
    SecretBytes& operator=(SecretBytes&& other) noexcept {
        if (this != &other) {
            clear();
            bytes_ = std::move(other.bytes_);
        }
        return *this;
    }
    ~SecretBytes() { clear(); }

    std::span<const uint8_t> span() const { return bytes_; }
    bool empty() const { return bytes_.empty(); }
    void clear() noexcept {
        wipe_memory(bytes_.data(), bytes_.capacity());
        bytes_.clear();
    }

private:
    std::vector<uint8_t> bytes_;
};

// Asked when an operation needs a password and none is held: the password,
// or nothing to decline. May block as long as the user needs; called on
// the thread that runs the operation.
using PasswordQuestion = std::function<std::optional<std::string>()>;

// A reader's password. Operations settle it (require) before their worker
// threads start; the workers then only read it. Not for operations that
// run at the same time on one reader.
class PasswordSlot {
public:
    // Replaces the held password; nothing forgets it.
    void set(std::optional<std::string> password);
    void set_question(PasswordQuestion question) { question_ = std::move(question); }
    bool has_question() const { return static_cast<bool>(question_); }

    const Secret* get() const { return held_ ? &*held_ : nullptr; }
    std::optional<std::string_view> view() const {
        return held_ ? std::optional<std::string_view>(held_->view()) : std::nullopt;
    }
    // The held password; without one, the question's answer, which is held
    // from then on. PasswordRequired when there is no question or it
    // declines.
    Result<const Secret*> require();

private:
    std::optional<Secret> held_;
    PasswordQuestion question_;
};

}  // namespace ombix
