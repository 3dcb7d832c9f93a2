// Fixed-width integers stored in archive headers, read byte by byte so that
// alignment and host byte order never matter.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

namespace ombix {

inline uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
inline uint32_t le32(const uint8_t* p) { return le16(p) | static_cast<uint32_t>(le16(p + 2)) << 16; }
inline uint64_t le64(const uint8_t* p) { return le32(p) | static_cast<uint64_t>(le32(p + 4)) << 32; }
inline uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
inline uint32_t be32(const uint8_t* p) { return static_cast<uint32_t>(be16(p)) << 16 | be16(p + 2); }
inline uint64_t be64(const uint8_t* p) { return static_cast<uint64_t>(be32(p)) << 32 | be32(p + 4); }

// The same at an offset into a buffer; the caller has checked the bounds.
inline uint16_t le16(std::span<const uint8_t> b, size_t at) { return le16(b.data() + at); }
inline uint32_t le32(std::span<const uint8_t> b, size_t at) { return le32(b.data() + at); }
inline uint64_t le64(std::span<const uint8_t> b, size_t at) { return le64(b.data() + at); }
inline uint16_t be16(std::span<const uint8_t> b, size_t at) { return be16(b.data() + at); }
inline uint32_t be32(std::span<const uint8_t> b, size_t at) { return be32(b.data() + at); }

// a + b, held at the largest value rather than wrapping: totals and
// offsets built from archive fields.
inline uint64_t add_saturating(uint64_t a, uint64_t b) {
    uint64_t r;
    return __builtin_add_overflow(a, b, &r) ? UINT64_MAX : r;
}
inline uint64_t mul_saturating(uint64_t a, uint64_t b) {
    uint64_t r;
    return __builtin_mul_overflow(a, b, &r) ? UINT64_MAX : r;
}

// Bytes seen as text (names, tags), without a copy.
inline std::string_view as_text(std::span<const uint8_t> b) {
    return {reinterpret_cast<const char*>(b.data()), b.size()};
}

// A fixed-size heap buffer left uninitialised: I/O buffers of a megabyte
// that are always written before they are read, where zero-filling would
// cost more than a short stream's whole decode.
class ByteArray {
public:
    explicit ByteArray(size_t size) : data_(std::make_unique_for_overwrite<uint8_t[]>(size)), size_(size) {}
    uint8_t* data() { return data_.get(); }
    const uint8_t* data() const { return data_.get(); }
    size_t size() const { return size_; }
    uint8_t& operator[](size_t i) { return data_[i]; }
    uint8_t operator[](size_t i) const { return data_[i]; }
    std::span<uint8_t> span() { return {data_.get(), size_}; }

private:
    std::unique_ptr<uint8_t[]> data_;
    size_t size_;
};

}  // namespace ombix
