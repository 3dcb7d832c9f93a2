// A set of 64-bit hashes kept in one flat array (open addressing, linear
// probing): about 10 to 20 bytes a key, where a node-based set takes about
// 40. An extraction of a million entries keeps a few such sets for its whole
// run, so their size is most of what it holds per entry. Not thread-safe:
// callers guard it like any container.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>

namespace ombix {

class HashSet64 {
public:
    HashSet64() = default;
    HashSet64(HashSet64&& o) noexcept { swap(o); }
    HashSet64& operator=(HashSet64&& o) noexcept {
        HashSet64 t(std::move(o));
        swap(t);
        return *this;
    }
    HashSet64(const HashSet64&) = delete;
    HashSet64& operator=(const HashSet64&) = delete;

    size_t size() const { return count_ + (has_zero_ ? 1 : 0); }
    bool empty() const { return size() == 0; }
    // Slots held (for memory figures).
    size_t capacity() const { return mask_ ? mask_ + 1 : 0; }

    bool contains(uint64_t key) const {
        if (key == 0) return has_zero_;
        if (!slots_) return false;
        for (size_t i = home(key);; i = (i + 1) & mask_) {
            if (slots_[i] == key) return true;
            if (slots_[i] == 0) return false;
        }
    }

    // True when the key was not there before.
    bool insert(uint64_t key) {
        if (key == 0) return !std::exchange(has_zero_, true);
        // At most four fifths full: a miss then probes about a dozen slots.
        if ((count_ + 1) * 5 > capacity() * 4) grow();
        size_t i = home(key);
        for (; slots_[i] != 0; i = (i + 1) & mask_)
            if (slots_[i] == key) return false;
        slots_[i] = key;
        ++count_;
        return true;
    }

    // True when the key was there.
    bool erase(uint64_t key) {
        if (key == 0) return std::exchange(has_zero_, false);
        if (!slots_) return false;
        size_t i = home(key);
        for (; slots_[i] != key; i = (i + 1) & mask_)
            if (slots_[i] == 0) return false;
        // Later keys of the run move back into the gap unless their home lies
        // cyclically after it, so no lookup meets an empty slot too early.
        for (size_t j = (i + 1) & mask_; slots_[j] != 0; j = (j + 1) & mask_) {
            const size_t h = home(slots_[j]);
            if (((j - h) & mask_) >= ((j - i) & mask_)) {
                slots_[i] = slots_[j];
                i = j;
            }
        }
        slots_[i] = 0;
        --count_;
        return true;
    }

    void clear() {
        slots_.reset();
        mask_ = 0;
        count_ = 0;
        has_zero_ = false;
    }

private:
    // Fibonacci hashing: the key's top bits, well spread even for keys that
    // are not fully mixed.
    size_t home(uint64_t key) const { return static_cast<size_t>((key * 0x9E3779B97F4A7C15ull) >> shift_); }

    void grow() {
        const size_t cap = capacity() ? capacity() * 2 : 16;
        HashSet64 next;
        next.slots_ = std::make_unique<uint64_t[]>(cap);  // zeroed: all empty
        next.mask_ = cap - 1;
        next.shift_ = 64 - std::countr_zero(static_cast<uint64_t>(cap));
        for (size_t i = 0; i < capacity(); ++i) {
            const uint64_t k = slots_[i];
            if (k == 0) continue;
            size_t j = next.home(k);
            while (next.slots_[j] != 0) j = (j + 1) & next.mask_;
            next.slots_[j] = k;
        }
        next.count_ = count_;
        next.has_zero_ = has_zero_;
        swap(next);
    }

    void swap(HashSet64& o) noexcept {
        std::swap(slots_, o.slots_);
        std::swap(mask_, o.mask_);
        std::swap(shift_, o.shift_);
        std::swap(count_, o.count_);
        std::swap(has_zero_, o.has_zero_);
    }

    std::unique_ptr<uint64_t[]> slots_;
    size_t mask_ = 0;
    int shift_ = 64;
    size_t count_ = 0;  // nonzero keys
    bool has_zero_ = false;
};

}  // namespace ombix
