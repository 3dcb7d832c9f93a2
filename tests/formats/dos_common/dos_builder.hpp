// Hand-built bytes of DOS-era archives for tests: an MSB-first bit writer
// for LZH streams, and LHA and ARJ headers around given packed data.
#pragma once

#include <algorithm>
#include <array>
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
    // Takes the low n bits of value from the highest down, so put(5, 3) writes 1, 0, 1; n = 0
    // writes nothing.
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
    // Works on a copy, so the writer itself stays unchanged. A partial last byte is filled with
    // zeros at its low end: the bits 101 give 0xA0.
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

// Lowest byte first: 0x1234 with width 2 gives 34 12. Bits above the width are dropped.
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
        // A size counts the type byte, the data and the two-byte size that follows, hence the 3:
        // five data bytes give 8. Zero ends the chain.
        le(chain, i + 1 < ext.size() ? ext[i + 1].second.size() + 3 : 0, 2);
    }
    Bytes h{0, 0};
    append(h, method);
    // The extended headers lie outside the basic header and are counted with the packed data here.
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
    // Length and checksum both leave out their own two bytes, and must be set before the chain is
    // appended because they cover the basic header only.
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
        // Here the size comes before its header, and its own two bytes, the type byte and the data
        // make up the total.
        le(h, ext[i].second.size() + 3, 2);
        h.push_back(ext[i].first);
        append(h, ext[i].second);
    }
    le(h, 0, 2);
    h.resize(h.size() + pad, 0);
    // The 16-bit length covers the whole header from byte 0, padding included, so it is set after
    // the resize and before the data.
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
    // The leading 30 is the length of the fixed fields: these 8 bytes, four 4-byte values and
    // three 2-byte values.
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
    // Only ever grows the block; a basic_size below the natural length has no effect.
    if (f.basic_size > b.size()) b.resize(f.basic_size, 0);
    Bytes out{0x60, 0xEA};
    le(out, b.size(), 2);
    append(out, b);
    // The CRC covers the basic header alone, without the signature and length before it.
    le(out, crc::crc32(0, b), 4);
    for (uint16_t n : f.extended) {
        le(out, n, 2);
        // Makes room for n content bytes and a 4-byte CRC, all left at zero.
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
    // Name, sizes and CRC are overwritten from the arguments; the other fields keep what the
    // caller set in f.
    f.name = name;
    f.packed = static_cast<uint32_t>(content.size());
    f.size = static_cast<uint32_t>(content.size());
    f.crc = crc::crc32(0, {reinterpret_cast<const uint8_t*>(content.data()), content.size()});
    Bytes b = arj_block(f);
    append(b, content);
    return b;
}

// A small LZHUF (-lh1-) encoder: the adaptive tree is kept like the
// decoder's, codes are read from leaf to root.
class LzhufEncoder {
public:
    // Builds the starting tree with every symbol at frequency 1: leaves fill nodes 0 to 313, then
    // each later node joins the next pair below it.
    LzhufEncoder() {
        for (unsigned i = 0; i < kChars; ++i) {
            freq_[i] = 1;
            son_[i] = i + kT;
            parent_[i + kT] = i;
        }
        for (unsigned i = 0, j = kChars; j <= kRoot; i += 2, ++j) {
            freq_[j] = freq_[i] + freq_[i + 1];
            son_[j] = i;
            parent_[i] = parent_[i + 1] = j;
        }
        // The sentinel exceeds any real frequency, so the scans in update() stop at the root. The
        // root's parent of 0 ends the climb there.
        freq_[kT] = 0xFFFF;
        parent_[kRoot] = 0;
    }

    void literal(uint8_t c) { symbol(c); }
    void match(unsigned length, unsigned distance) {
        // Lengths 3 to 60 become symbols 256 to 313, just above the literals.
        symbol(length + 253);
        position(distance - 1);
    }
    Bytes finish() { return w_.finish(); }

    // Greedy search; the nearest of equally long matches wins. A match may overlap its own output,
    // so "aaaa" becomes a literal and a match of length 3 at distance 1. Use a new encoder for
    // each stream, since tree and bits carry over.
    Bytes encode(const Bytes& in) {
        for (size_t i = 0; i < in.size();) {
            size_t best = 0, best_dist = 0;
            for (size_t d = 1; d <= std::min<size_t>(i, 512); ++d) {
                size_t n = 0;
                while (n < 60 && i + n < in.size() && in[i + n] == in[i + n - d]) ++n;
                if (n > best) best = n, best_dist = d;
            }
            if (best >= 3) {
                match(static_cast<unsigned>(best), static_cast<unsigned>(best_dist));
                i += best;
            } else {
                literal(in[i++]);
            }
        }
        return finish();
    }

private:
    // 256 literals and 58 match lengths make 314 symbols; a binary tree with that many leaves has
    // 2 * 314 - 1 = 627 nodes, the root last.
    static constexpr unsigned kChars = 314, kT = 627, kRoot = 626;

    void symbol(unsigned c) {
        std::vector<unsigned> path;
        // Siblings sit at an even index and the odd one after it, so the low bit of a node's index
        // is its branch bit. The path is written in reverse, root first, and the tree changes only
        // after that, as a decoder can learn the symbol no earlier.
        for (unsigned k = parent_[c + kT]; k != kRoot; k = parent_[k]) path.push_back(k & 1);
        for (size_t i = path.size(); i-- > 0;) w_.bit(path[i]);
        update(c);
    }
    void position(unsigned p) {
        // Upper six bits by the fixed prefix code, then the lower six.
        static constexpr struct { unsigned values, len; } groups[] = {{1, 3}, {3, 4}, {8, 5}, {12, 6}, {24, 7}, {16, 8}};
        // Codes in a group are consecutive, and each group is one bit longer than the last, hence
        // the shift. For p = 130, upper is 2, the second value of the 4-bit group: 0011, then
        // 000010 for the low six bits.
        unsigned upper = p >> 6, first = 0, code = 0;
        for (auto g : groups) {
            if (upper < first + g.values) {
                w_.put(code + (upper - first), g.len);
                break;
            }
            code = (code + g.values) << 1;
            first += g.values;
        }
        w_.put(p & 63, 6);
    }
    // Halves the leaf frequencies, rounding up so none reaches zero, then rebuilds the inner
    // nodes. Each pair's sum is inserted after all nodes not greater than it, which keeps
    // frequencies in ascending order.
    void rebuild() {
        unsigned j = 0;
        for (unsigned i = 0; i < kT; ++i)
            if (son_[i] >= kT) freq_[j] = (freq_[i] + 1) / 2, son_[j] = son_[i], ++j;
        for (unsigned i = 0, n = kChars; n < kT; i += 2, ++n) {
            unsigned f = freq_[i] + freq_[i + 1], k = n;
            while (f < freq_[k - 1]) --k;
            for (unsigned m = n; m > k; --m) freq_[m] = freq_[m - 1], son_[m] = son_[m - 1];
            freq_[k] = f, son_[k] = i;
        }
        // Nodes have moved, so all parent links are derived again from son_.
        for (unsigned i = 0; i < kT; ++i) {
            parent_[son_[i]] = i;
            if (son_[i] < kT) parent_[son_[i] + 1] = i;
        }
    }
    void update(unsigned c) {
        // The root gains one per symbol from 314, so the first rebuild comes before counting
        // symbol 32455.
        if (freq_[kRoot] == 0x8000) rebuild();
        c = parent_[c + kT];
        do {
            unsigned k = ++freq_[c];
            // A node that outgrows its right neighbour trades places with the last node of smaller
            // frequency. On a fresh tree, symbol 0 rises to 2 and moves from node 0 to node 313.
            if (k > freq_[c + 1]) {
                unsigned l = c + 1;
                while (k > freq_[l + 1]) ++l;
                freq_[c] = freq_[l], freq_[l] = k;
                unsigned i = son_[c];
                parent_[i] = l;
                if (i < kT) parent_[i + 1] = l;
                unsigned j = son_[l];
                son_[l] = i;
                parent_[j] = c;
                if (j < kT) parent_[j + 1] = c;
                son_[c] = j;
                // The subtrees were swapped but the positions keep their parents, so the climb
                // goes on from the new place.
                c = l;
            }
            c = parent_[c];
        } while (c != 0);
    }

    // Ascending by node index, plus the sentinel slot.
    std::array<unsigned, kT + 1> freq_{};
    // The lower child's index, or symbol + kT for a leaf.
    std::array<unsigned, kT> son_{};
    // Entries from kT up map a symbol to its leaf node.
    std::array<unsigned, kT + kChars> parent_{};
    BitWriter w_;
};

}  // namespace ombix::dostest
