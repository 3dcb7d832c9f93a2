// Hand-built bytes of DOS-era archives for tests: an MSB-first bit writer
// for LZH streams, and LHA and ARJ headers around given packed data.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/crc.hpp"

namespace ombix::dostest {

using Bytes = std::vector<uint8_t>;

// Writes bits most significant first.
class BitWriter {
public:
    void put(uint32_t value, unsigned n) {
        for (unsigned i = n; i-- > 0;) bit((value >> i) & 1);
    }
    void bit(unsigned b) {
        acc_ = static_cast<uint8_t>(acc_ << 1 | (b & 1));
        if (++used_ == 8) {
            out_.push_back(acc_);
            acc_ = 0;
            used_ = 0;
        }
    }
    Bytes finish() {
        Bytes b = out_;
        if (used_) b.push_back(static_cast<uint8_t>(acc_ << (8 - used_)));
        return b;
    }

private:
    Bytes out_;
    uint8_t acc_ = 0;
    unsigned used_ = 0;
};

inline void le(Bytes& b, uint64_t v, int width) {
    for (int i = 0; i < width; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
inline void append(Bytes& b, std::string_view s) { b.insert(b.end(), s.begin(), s.end()); }
inline void append(Bytes& b, const Bytes& s) { b.insert(b.end(), s.begin(), s.end()); }
inline Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

// A DOS date and time (1 January 2010, 12:00).
constexpr uint32_t kDosStamp = (uint32_t{(2010 - 1980) << 9 | 1 << 5 | 1} << 16) | (12 << 11);

using ExtList = std::vector<std::pair<uint8_t, Bytes>>;

// An LHA header of level 0 (with `tail` after the CRC) or 1 (with the
// extended headers, type and data each), followed by the data.
inline Bytes lha_header01(int level, std::string_view method, std::string_view name, const Bytes& data,
                          uint64_t size, uint16_t crc, const ExtList& ext = {}, const Bytes& tail = {}) {
    Bytes chain;  // each: type, data, size of the next
    for (size_t i = 0; i < ext.size(); ++i) {
        chain.push_back(ext[i].first);
        append(chain, ext[i].second);
        le(chain, i + 1 < ext.size() ? ext[i + 1].second.size() + 3 : 0, 2);
    }
    Bytes h{0, 0};
    append(h, method);
    le(h, data.size() + chain.size(), 4);
    le(h, size, 4);
    le(h, kDosStamp, 4);
    h.push_back(0x20);
    h.push_back(static_cast<uint8_t>(level));
    h.push_back(static_cast<uint8_t>(name.size()));
    append(h, name);
    le(h, crc, 2);
    if (level == 1) {
        h.push_back('U');
        le(h, ext.empty() ? 0 : ext[0].second.size() + 3, 2);
    } else {
        append(h, tail);
    }
    h[0] = static_cast<uint8_t>(h.size() - 2);
    unsigned sum = 0;
    for (size_t i = 2; i < h.size(); ++i) sum += h[i];
    h[1] = static_cast<uint8_t>(sum);
    append(h, chain);
    append(h, data);
    return h;
}

// A level 2 header: extended headers as (type, data) pairs; `pad` extra
// zero bytes at the end of the header.
inline Bytes lha_header2(std::string_view method, const ExtList& ext,
                         const Bytes& data, uint64_t size, uint16_t crc, uint32_t unix_time, size_t pad = 0) {
    Bytes h{0, 0};
    append(h, method);
    le(h, data.size(), 4);
    le(h, size, 4);
    le(h, unix_time, 4);
    h.push_back(0x20);
    h.push_back(2);
    le(h, crc, 2);
    h.push_back('U');
    for (size_t i = 0; i < ext.size(); ++i) {
        le(h, ext[i].second.size() + 3, 2);
        h.push_back(ext[i].first);
        append(h, ext[i].second);
    }
    le(h, 0, 2);
    h.resize(h.size() + pad, 0);
    h[0] = static_cast<uint8_t>(h.size());
    h[1] = static_cast<uint8_t>(h.size() >> 8);
    append(h, data);
    return h;
}

// One ARJ header block: basic header fields, name, then extended headers
// of the given sizes and the closing zero.
struct ArjFile {
    std::string name;
    uint8_t host = 0;  // 0 DOS, 2 Unix
    uint8_t flags = 0;
    uint8_t method = 0;
    uint8_t type = 0;  // 0 binary, 2 main/comment, 3 folder, 4 label
    uint32_t stamp = kDosStamp;
    uint32_t packed = 0;
    uint32_t size = 0;
    uint32_t crc = 0;
    uint16_t mode = 0;
    size_t basic_size = 0;  // 0: just what the fields need
    std::vector<uint16_t> extended;
};

inline Bytes arj_block(const ArjFile& f) {
    Bytes b{30, 11, 1, f.host, f.flags, f.method, f.type, 0};
    le(b, f.stamp, 4);
    le(b, f.packed, 4);
    le(b, f.size, 4);
    le(b, f.crc, 4);
    le(b, 0, 2);
    le(b, f.mode, 2);
    le(b, 0, 2);
    append(b, f.name);
    b.push_back(0);
    b.push_back(0);  // empty comment
    if (f.basic_size > b.size()) b.resize(f.basic_size, 0);
    Bytes out{0x60, 0xEA};
    le(out, b.size(), 2);
    append(out, b);
    le(out, crc::crc32(0, b), 4);
    for (uint16_t n : f.extended) {
        le(out, n, 2);
        out.resize(out.size() + n + 4, 0);
    }
    le(out, 0, 2);
    return out;
}

inline Bytes arj_main() {
    ArjFile m;
    m.name = "test.arj";
    m.type = 2;
    return arj_block(m);
}
inline Bytes arj_end() { return {0x60, 0xEA, 0, 0}; }

// A stored ARJ file entry with its data.
inline Bytes arj_stored(std::string_view name, std::string_view content, ArjFile f = {}) {
    f.name = name;
    f.packed = static_cast<uint32_t>(content.size());
    f.size = static_cast<uint32_t>(content.size());
    f.crc = crc::crc32(0, {reinterpret_cast<const uint8_t*>(content.data()), content.size()});
    Bytes b = arj_block(f);
    append(b, content);
    return b;
}

}  // namespace ombix::dostest
