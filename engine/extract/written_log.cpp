// The log of items an extraction made, kept compactly.
#include "engine/extract/options.hpp"

namespace ombix {

namespace {

uint64_t text_hash(std::string_view s) { return std::hash<std::string_view>{}(s); }

}  // namespace

// An item ends where the next one starts, the last at the end of text_: "a/b" then "c" gives
// starts 0 and 3 over "a/bc". The view holds until text_ changes.
std::string_view WrittenLog::at(uint32_t n) const {
    const uint64_t begin = starts_[n];
    const uint64_t end = n + 1 < starts_.size() ? starts_[n + 1] : text_.size();
    return std::string_view(text_).substr(begin, end - begin);
}

// Linear probing: yields the item's slot or the empty slot where it belongs. Slots hold item
// number plus one, so 0 can mean empty. The index must not be empty, its size must be a power of
// two for the mask, and a free slot must remain, or a miss would loop forever.
size_t WrittenLog::find(std::string_view item, uint64_t hash) const {
    const size_t mask = index_.size() - 1;
    for (size_t i = hash & mask;; i = (i + 1) & mask) {
        const uint32_t v = index_[i];
        if (v == 0 || at(v - 1) == item) return i;
    }
}

void WrittenLog::grow() {
    // At most half full.
    std::vector<uint32_t> next(index_.empty() ? 64 : index_.size() * 2, 0);
    index_.swap(next);
    // A slot depends on the mask, so the items are placed anew after doubling.
    for (uint32_t n = 0; n < starts_.size(); ++n) index_[find(at(n), text_hash(at(n)))] = n + 1;
}

void WrittenLog::add(const fs::path& item) {
    const std::string& t = item.native();
    const uint64_t h = text_hash(t);
    std::lock_guard g(lock_);
    // The item numbers are 32-bit; beyond that an item is not recorded.
    if (starts_.size() >= UINT32_MAX - 1) return;
    if (!index_.empty() && index_[find(t, h)] != 0) return;
    // With 64 slots the 33rd item gives 66 > 64 and doubles the index; slots move, hence the fresh
    // probe below.
    if ((starts_.size() + 1) * 2 > index_.size()) grow();
    index_[find(t, h)] = static_cast<uint32_t>(starts_.size() + 1);
    starts_.push_back(text_.size());
    text_ += t;
}

bool WrittenLog::contains(const fs::path& item) const {
    const std::string& t = item.native();
    const uint64_t h = text_hash(t);
    std::lock_guard g(lock_);
    return !index_.empty() && index_[find(t, h)] != 0;
}

std::vector<fs::path> WrittenLog::items() const {
    std::lock_guard g(lock_);
    std::vector<fs::path> out;
    out.reserve(starts_.size());
    for (uint32_t n = 0; n < starts_.size(); ++n) out.emplace_back(std::string(at(n)));
    return out;
}

size_t WrittenLog::size() const {
    std::lock_guard g(lock_);
    return starts_.size();
}

}  // namespace ombix
