#include "engine/codecs/bzip2/block_encoder.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <mutex>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "engine/base/pages.hpp"
#include "engine/codecs/bzip2/block_decoder.hpp"
#include "engine/codecs/bzip2/bz2_format.hpp"
#include "engine/codecs/libs.hpp"

namespace ombix::bz2 {
namespace {

// libbz2 stops filling a block this many bytes short of its size; staying
// as far from the limit keeps us inside what every decoder accepts.
constexpr size_t kBlockSlack = 19;
// The format allows 20 bits; 17 is what libbz2 writes, and what the
// table-driven decoders of other tools are sized for.
constexpr unsigned kBuildMaxLen = 17;
constexpr unsigned kRefinements = 3;  // a fourth round gains about 0.02 %
constexpr uint16_t kRunA = 0, kRunB = 1;

// Bits most significant first into a byte vector sized ahead by reserve().
// It writes over the vector's bytes from the start and only grows it:
// a reused vector is not zeroed again.
class BitOut {
public:
    explicit BitOut(std::vector<uint8_t>& out) : out_(out) {}

    // Room for `bytes` more; only the bytes the vector lacks are zeroed
    // (resize grows its capacity geometrically by itself).
    void reserve(size_t bytes) {
        if (out_.size() < pos_ + bytes + 8) out_.resize(pos_ + bytes + 8);
    }
    // value < 2^count, count <= 32
    void put(uint32_t value, unsigned count) {
        acc_ = (acc_ << count) | value;
        bits_ += count;
        if (bits_ >= 32) {
            bits_ -= 32;
            uint32_t w = __builtin_bswap32(static_cast<uint32_t>(acc_ >> bits_));
            std::memcpy(out_.data() + pos_, &w, 4);
            pos_ += 4;
        }
    }
    void put48(uint64_t value) {
        put(static_cast<uint32_t>(value >> 24), 24);
        put(static_cast<uint32_t>(value & 0xFFFFFF), 24);
    }
    uint64_t bit_count() const { return uint64_t{pos_} * 8 + bits_; }
    // The first nbits bits of a string written by another BitOut.
    void append(const std::vector<uint8_t>& bytes, uint64_t nbits) {
        reserve(static_cast<size_t>((nbits + 7) / 8) + 8);
        const uint8_t* p = bytes.data();
        for (uint64_t k = nbits / 32; k > 0; --k, p += 4) {
            uint32_t w;
            std::memcpy(&w, p, 4);
            put(__builtin_bswap32(w), 32);
        }
        unsigned rest = static_cast<unsigned>(nbits % 32);
        for (; rest >= 8; rest -= 8) put(*p++, 8);
        if (rest) put(static_cast<uint32_t>(*p >> (8 - rest)), rest);
    }
    // Pads with zero bits to a byte boundary; the bytes written are the
    // first bit_count() / 8 rounded up.
    void flush() {
        while (bits_ >= 8) {
            bits_ -= 8;
            out_[pos_++] = static_cast<uint8_t>(acc_ >> bits_);
        }
        if (bits_) out_[pos_++] = static_cast<uint8_t>(acc_ << (8 - bits_));
        bits_ = 0;
    }
    // flush(), and the vector cut to the bytes written.
    void finish() {
        flush();
        out_.resize(pos_);
    }

private:
    std::vector<uint8_t>& out_;
    size_t pos_ = 0;
    uint64_t acc_ = 0;
    unsigned bits_ = 0;  // pending bits in acc_, below 32 between calls
};

// Working memory of one thread, kept between calls so that the block
// compressor's workers allocate only for their first block.
struct Scratch {
    std::vector<uint8_t> rotated;
    // The suffix sort writes all over it: in huge pages, its misses are
    // cache misses only, not TLB misses as well.
    pages::Buffer sa_pages{nullptr, pages::Unmap{}};
    size_t sa_size = 0;
    std::vector<uint16_t> mtf;
    std::vector<uint8_t> selectors;
    std::vector<uint8_t> rle;  // the block being coded, after the run-length coding
};

Scratch& scratch() {
    thread_local Scratch s;
    return s;
}

// Blocks' bit buffers between plans. A block is coded on one thread and
// joined on another, so a per-thread scratch cannot hold them; a fresh
// buffer costs its zeroing and page faults for every block.
class BitBuffers {
public:
    std::vector<uint8_t> take() {
        std::lock_guard g(lock_);
        if (free_.empty()) return {};
        std::vector<uint8_t> b = std::move(free_.back());
        free_.pop_back();
        return b;
    }
    void give_back(std::vector<uint8_t>&& b) {
        std::lock_guard g(lock_);
        if (free_.size() < kKept) free_.push_back(std::move(b));
    }

private:
    static constexpr size_t kKept = 256;  // about 50 MiB at most
    std::mutex lock_;
    std::vector<std::vector<uint8_t>> free_;
};

BitBuffers& bit_buffers() {
    static BitBuffers pool;
    return pool;
}

// Huffman code lengths of `alpha` symbols, none longer than max_len: a
// symbol of frequency 0 still gets a code, as the format needs. When the
// tree is too deep the frequencies are flattened and the tree rebuilt.
void make_lengths(uint8_t* len, const uint32_t* freq, unsigned alpha, unsigned max_len) {
    std::array<uint32_t, kMaxAlpha> weight;
    for (unsigned i = 0; i < alpha; ++i) weight[i] = freq[i] ? freq[i] : 1;
    std::array<uint16_t, kMaxAlpha> leaves;
    std::array<uint64_t, 2 * kMaxAlpha> node_weight;
    std::array<uint16_t, 2 * kMaxAlpha> parent;
    std::array<uint8_t, 2 * kMaxAlpha> depth;
    for (;;) {
        for (unsigned i = 0; i < alpha; ++i) leaves[i] = static_cast<uint16_t>(i);
        std::sort(leaves.begin(), leaves.begin() + alpha,
                  [&](uint16_t a, uint16_t b) { return weight[a] != weight[b] ? weight[a] < weight[b] : a < b; });
        // Nodes 0..alpha-1 are the sorted leaves; internal nodes follow in
        // the order they are made, which is also by weight (two queues).
        for (unsigned i = 0; i < alpha; ++i) node_weight[i] = weight[leaves[i]];
        unsigned next_leaf = 0, next_inner = alpha, made = alpha;
        auto take = [&]() {
            if (next_leaf < alpha && (next_inner == made || node_weight[next_leaf] <= node_weight[next_inner]))
                return next_leaf++;
            return next_inner++;
        };
        while (made < 2 * alpha - 1) {
            unsigned a = take(), b = take();
            node_weight[made] = node_weight[a] + node_weight[b];
            parent[a] = parent[b] = static_cast<uint16_t>(made);
            ++made;
        }
        unsigned root = made - 1, deepest = 0;
        depth[root] = 0;
        for (unsigned k = root; k-- > 0;) {
            depth[k] = static_cast<uint8_t>(depth[parent[k]] + 1);
            if (k < alpha) deepest = std::max<unsigned>(deepest, depth[k]);
        }
        if (deepest <= max_len) {
            for (unsigned i = 0; i < alpha; ++i) len[leaves[i]] = depth[i];
            return;
        }
        for (unsigned i = 0; i < alpha; ++i) weight[i] = 1 + weight[i] / 2;
    }
}

// Canonical codes in the order the decoders rebuild them: by length, then
// by symbol.
void assign_codes(uint32_t* code, const uint8_t* len, unsigned alpha) {
    unsigned lo = 32, hi = 0;
    for (unsigned i = 0; i < alpha; ++i) {
        lo = std::min<unsigned>(lo, len[i]);
        hi = std::max<unsigned>(hi, len[i]);
    }
    uint32_t next = 0;
    for (unsigned l = lo; l <= hi; ++l) {
        for (unsigned i = 0; i < alpha; ++i)
            if (len[i] == l) code[i] = next++;
        next <<= 1;
    }
}

// The start of the least rotation of data[0, n) (the first of them when
// the data is periodic), in linear time: two candidates race, and a
// candidate that loses after k equal bytes cannot start at any of those k.
size_t least_rotation(const uint8_t* data, size_t n) {
    static_assert(std::endian::native == std::endian::little, "the word skip finds the first byte by ctz");
    size_t i = 0, j = 1, k = 0;
    while (i < n && j < n && k < n) {
        if (k == 0) {
            // The common case: j loses at its first byte.
            const uint8_t first = data[i];
            while (j < n && data[j] > first) ++j;
            if (j == i) {
                ++j;
                continue;
            }
            if (j >= n) break;
        }
        size_t a = i + k, b = j + k;
        if (a >= n) a -= n;
        if (b >= n) b -= n;
        if (data[a] == data[b]) {
            // Long equal stretches (runs, repeats) are common: skip them a
            // word at a time while neither side wraps.
            ++k;
            while (k + 8 <= n && a + 9 <= n && b + 9 <= n) {
                uint64_t x, y;
                std::memcpy(&x, data + a + 1, 8);
                std::memcpy(&y, data + b + 1, 8);
                if (x != y) {
                    k += static_cast<size_t>(__builtin_ctzll(x ^ y)) / 8;
                    break;
                }
                k += 8;
                a += 8;
                b += 8;
            }
            continue;
        }
        if (data[a] > data[b]) i += k + 1;
        else j += k + 1;
        if (i == j) ++j;
        k = 0;
    }
    return std::min(i, j);
}

// The move-to-front list: 256 bytes and room for a 16-byte store past
// them.
using MtfOrder = std::array<uint8_t, 256 + 16>;

// Finds `want` in order[1, 256) and moves the bytes before it down by
// one, `want` to the front; returns where it was. Sixteen bytes are
// searched and moved at once, without a library call.
unsigned move_to_front(MtfOrder& order, uint8_t want) {
    uint8_t* o = order.data();
#if defined(__SSE2__)
    const __m128i w = _mm_set1_epi8(static_cast<char>(want));
    unsigned j = 0;
    for (unsigned base = 0;; base += 16) {  // found by base 240: the list holds every byte
        const auto mask = static_cast<unsigned>(
            _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(o + base)), w)));
        if (mask) {
            j = base + static_cast<unsigned>(__builtin_ctz(mask));
            break;
        }
    }
    // From the top down, o[16c, 16c + 16) goes to o[16c + 1, 16c + 17); in
    // the top piece only the lanes up to position j change.
    const unsigned top = (j - 1) / 16;
    const __m128i lane = _mm_setr_epi8(1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16);
    const __m128i take = _mm_cmpgt_epi8(_mm_set1_epi8(static_cast<char>(j - 16 * top + 1)), lane);
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(o + 16 * top));
    const __m128i keep = _mm_loadu_si128(reinterpret_cast<const __m128i*>(o + 16 * top + 1));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(o + 16 * top + 1),
                     _mm_or_si128(_mm_and_si128(take, v), _mm_andnot_si128(take, keep)));
    for (unsigned c = top; c-- > 0;)
        _mm_storeu_si128(reinterpret_cast<__m128i*>(o + 16 * c + 1),
                         _mm_loadu_si128(reinterpret_cast<const __m128i*>(o + 16 * c)));
#else
    const auto j = static_cast<unsigned>(static_cast<const uint8_t*>(std::memchr(o + 1, want, 255)) - o);
    std::memmove(o + 1, o, j);
#endif
    o[0] = want;
    return j;
}

// The initial run-length coding: runs of 4 to 255 equal bytes become
// four bytes and a count of the rest; a run never straddles blocks.

// The end of the run that starts at p[i]: at most 255 bytes, not past n.
inline size_t run_end(const uint8_t* p, size_t i, size_t n) {
    const uint8_t c = p[i];
    size_t j = i + 1;
    const size_t limit = std::min(n, i + 255);
    while (j < limit && p[j] == c) ++j;
    return j;
}

inline size_t coded_size(size_t run) { return run < 4 ? run : 5; }

// True when none of p[0, 8) equals the byte after it: eight bytes the
// coding leaves as they are (most of text and binary data). Reads p[8].
inline bool eight_singles(const uint8_t* p) {
    uint64_t x, y;
    std::memcpy(&x, p, 8);
    std::memcpy(&y, p + 1, 8);
    const uint64_t z = x ^ y;  // a zero byte where two neighbours are equal
    return ((z - 0x0101010101010101ull) & ~z & 0x8080808080808080ull) == 0;
}

// Codes in[0, n), one block's input, into out; returns the coded size.
// The last run may write five bytes past it, so out needs that room.
size_t run_length_code(const uint8_t* in, size_t n, uint8_t* out) {
    size_t filled = 0, i = 0;
    while (i < n) {
        if (i + 9 <= n && eight_singles(in + i)) {
            std::memcpy(out + filled, in + i, 8);
            filled += 8;
            i += 8;
            continue;
        }
        const uint8_t c = in[i];
        if (i + 1 < n && in[i + 1] != c) {
            out[filled++] = c;
            ++i;
            continue;
        }
        const size_t j = run_end(in, i, n), run = j - i;
        // Four copies always, then the count of the rest when the run is
        // long enough to keep it.
        std::memset(out + filled, c, 4);
        out[filled + 4] = static_cast<uint8_t>(run - 4);
        filled += coded_size(run);
        i = j;
    }
    return filled;
}

unsigned group_count(size_t symbols) {
    return symbols < 200 ? 2 : symbols < 600 ? 3 : symbols < 1200 ? 4 : symbols < 2400 ? 5 : 6;
}

// Sorts, codes and writes one block of block[0, n), n >= 1. False when
// the suffix sort fails (out of memory).
bool encode_block(Scratch& s, const uint8_t* block, size_t n, uint32_t crc, BitOut& bits) {
    // Rotations in order. Turned to start at its least rotation, the block
    // is a power of a Lyndon word, whose suffixes sort as its rotations do
    // (a suffix that is a prefix of another sorts first, as in libdivsufsort,
    // and its rotation is the smaller one too); equal rotations of a
    // periodic block may come in any order, as their last bytes are equal.
    std::array<bool, 256> used{};
    for (size_t i = 0; i < n; ++i) used[block[i]] = true;
    std::array<uint8_t, 256> seq{};
    unsigned in_use = 0;
    for (unsigned c = 0; c < 256; ++c)
        if (used[c]) seq[c] = static_cast<uint8_t>(in_use++);
    const unsigned alpha = in_use + 2, eob = in_use + 1;

    // The rotated copy holds each byte's rank among the bytes in use: the
    // map keeps the order, so the sort is the same, and the move-to-front
    // below reads ranks without a lookup.
    const size_t shift = least_rotation(block, n);
    s.rotated.resize(n);
    uint8_t* r = s.rotated.data();
    for (size_t i = shift; i < n; ++i) *r++ = seq[block[i]];
    for (size_t i = 0; i < shift; ++i) *r++ = seq[block[i]];
    if (s.sa_size < n) {
        s.sa_pages = pages::allocate(n * sizeof(int32_t));
        s.sa_size = s.sa_pages ? n : 0;
        if (!s.sa_pages) return false;
    }
    auto* sa_all = reinterpret_cast<int32_t*>(s.sa_pages.get());
    if (codec::divsuf().divsufsort(s.rotated.data(), sa_all, static_cast<int32_t>(n)) != 0) return false;
    const uint8_t* rotated = s.rotated.data();
    const size_t origin = (n - shift) % n;  // where the block's own first byte stands

    // Move-to-front over the last column, zero runs as RUNA/RUNB digits.
    s.mtf.resize(n + 1);
    uint16_t* mtf = s.mtf.data();
    size_t nmtf = 0;
    uint32_t orig_ptr = 0;
    std::array<uint32_t, kMaxAlpha> freq{};
    MtfOrder order{};
    for (unsigned i = 0; i < 256; ++i) order[i] = static_cast<uint8_t>(i);
    uint32_t zeros = 0;
    auto flush_zeros = [&]() {
        uint32_t z = zeros - 1;
        for (;;) {
            uint16_t sym = (z & 1) ? kRunB : kRunA;
            mtf[nmtf++] = sym;
            ++freq[sym];
            if (z < 2) break;
            z = (z - 2) / 2;
        }
        zeros = 0;
    };
    const int32_t* sa = sa_all;
    constexpr size_t kAhead = 24;  // the last column is read at random: fetch ahead
    for (size_t row = 0; row < n; ++row) {
        if (row + kAhead < n) __builtin_prefetch(rotated + sa[row + kAhead]);
        size_t start = static_cast<size_t>(sa[row]);
        if (start == origin) orig_ptr = static_cast<uint32_t>(row);
        const uint8_t want = rotated[start ? start - 1 : n - 1];
        if (order[0] == want) {
            ++zeros;
            continue;
        }
        if (zeros) flush_zeros();
        const unsigned j = move_to_front(order, want);
        mtf[nmtf++] = static_cast<uint16_t>(j + 1);
        ++freq[j + 1];
    }
    if (zeros) flush_zeros();
    mtf[nmtf++] = static_cast<uint16_t>(eob);
    ++freq[eob];

    // Tables: first each covers a slice of the symbols by frequency, then
    // each group of 50 symbols goes to its cheapest table and the tables
    // are rebuilt from the groups they got.
    const unsigned groups = group_count(nmtf);
    uint8_t len[kMaxGroups][kMaxAlpha];
    {
        size_t remaining = nmtf;
        unsigned lo = 0;
        for (unsigned part = groups; part > 0; --part) {
            size_t target = remaining / part, got = 0;
            unsigned hi = lo;
            while (hi < alpha && (got < target || hi == lo)) got += freq[hi++];
            if (part == 1) hi = alpha;
            for (unsigned v = 0; v < alpha; ++v) len[part - 1][v] = (v >= lo && v < hi) ? 0 : 15;
            remaining -= std::min(remaining, got);
            lo = std::min(hi, alpha);
        }
    }
    const size_t nsel = (nmtf + kGroupSize - 1) / kGroupSize;
    s.selectors.resize(nsel);
    uint8_t* sel = s.selectors.data();
    uint32_t group_freq[kMaxGroups][kMaxAlpha];
    for (unsigned round = 0; round < kRefinements; ++round) {
        std::memset(group_freq, 0, sizeof group_freq);
        // Costs of up to six tables summed at once in 16-bit lanes (a
        // group costs at most 50 x 17 bits).
        std::array<uint64_t, kMaxAlpha> lanes_a{}, lanes_b{};
        for (unsigned v = 0; v < alpha; ++v) {
            for (unsigned t = 0; t < groups; ++t) {
                uint64_t l = len[t][v];
                if (t < 4) lanes_a[v] |= l << (16 * t);
                else lanes_b[v] |= l << (16 * (t - 4));
            }
        }
        for (size_t g = 0; g < nsel; ++g) {
            size_t from = g * kGroupSize, to = std::min(nmtf, from + kGroupSize);
            uint64_t ca = 0, cb = 0;
            for (size_t i = from; i < to; ++i) {
                ca += lanes_a[mtf[i]];
                cb += lanes_b[mtf[i]];
            }
            unsigned best = 0;
            uint32_t best_cost = ~0u;
            for (unsigned t = 0; t < groups; ++t) {
                uint32_t c = static_cast<uint32_t>(((t < 4 ? ca >> (16 * t) : cb >> (16 * (t - 4)))) & 0xFFFF);
                if (c < best_cost) {
                    best_cost = c;
                    best = t;
                }
            }
            sel[g] = static_cast<uint8_t>(best);
            for (size_t i = from; i < to; ++i) ++group_freq[best][mtf[i]];
        }
        for (unsigned t = 0; t < groups; ++t) make_lengths(len[t], group_freq[t], alpha, kBuildMaxLen);
    }

    // The bit stream: header, symbol map, tables, selectors, symbols. The
    // symbols' size is known from the last round's counts.
    uint64_t symbol_bits = 0;
    for (unsigned t = 0; t < groups; ++t)
        for (unsigned v = 0; v < alpha; ++v) symbol_bits += uint64_t{group_freq[t][v]} * len[t][v];
    bits.reserve(1024 + nsel + kMaxGroups * kMaxAlpha * 5 + (symbol_bits + 7) / 8);
    bits.put48(kBlockMagic);
    bits.put(crc, 32);
    bits.put(0, 1);  // not randomised
    bits.put(orig_ptr, 24);
    uint32_t ranges = 0;
    for (unsigned r = 0; r < 16; ++r)
        for (unsigned c = 0; c < 16; ++c)
            if (used[r * 16 + c]) ranges |= 0x8000u >> r;
    bits.put(ranges, 16);
    for (unsigned r = 0; r < 16; ++r) {
        if (!(ranges & (0x8000u >> r))) continue;
        uint32_t map = 0;
        for (unsigned c = 0; c < 16; ++c)
            if (used[r * 16 + c]) map |= 0x8000u >> c;
        bits.put(map, 16);
    }
    bits.put(groups, 3);
    bits.put(static_cast<uint32_t>(nsel), 15);
    {
        std::array<uint8_t, kMaxGroups> front;
        for (unsigned t = 0; t < kMaxGroups; ++t) front[t] = static_cast<uint8_t>(t);
        for (size_t g = 0; g < nsel; ++g) {
            unsigned j = 0;
            while (front[j] != sel[g]) ++j;
            std::memmove(front.data() + 1, front.data(), j);
            front[0] = sel[g];
            bits.put((1u << (j + 1)) - 2, j + 1);  // j ones and a zero
        }
    }
    uint32_t code[kMaxGroups][kMaxAlpha];
    for (unsigned t = 0; t < groups; ++t) {
        unsigned cur = len[t][0];
        bits.put(cur, 5);
        for (unsigned v = 0; v < alpha; ++v) {
            while (cur < len[t][v]) {
                bits.put(2, 2);
                ++cur;
            }
            while (cur > len[t][v]) {
                bits.put(3, 2);
                --cur;
            }
            bits.put(0, 1);
        }
        assign_codes(code[t], len[t], alpha);
    }
    for (size_t g = 0; g < nsel; ++g) {
        const uint32_t* c = code[sel[g]];
        const uint8_t* l = len[sel[g]];
        for (size_t i = g * kGroupSize, to = std::min(nmtf, i + kGroupSize); i < to; ++i) bits.put(c[mtf[i]], l[mtf[i]]);
    }
    return true;
}

}  // namespace

StreamPlan::StreamPlan(std::span<const uint8_t> in, int level) : in_(in), level_(std::clamp(level, 1, 9)) {
    // The block edges of the initial run-length coding, found without
    // writing it: the blocks code their own bytes when they are encoded.
    const size_t cap = block_capacity(level_) - kBlockSlack;
    const uint8_t* p = in.data();
    const size_t n = in.size();
    size_t filled = 0, start = 0, i = 0;
    auto close_block = [&](size_t end) {
        blocks_.push_back(Block{start, end, filled});
        start = end;
        filled = 0;
    };
    while (i < n) {
        if (i + 9 <= n && filled + 8 <= cap && eight_singles(p + i)) {
            filled += 8;
            i += 8;
            continue;
        }
        if (i + 1 < n && p[i + 1] != p[i]) {
            if (filled == cap) close_block(i);
            ++filled;
            ++i;
            continue;
        }
        const size_t j = run_end(p, i, n), coded = coded_size(j - i);
        if (filled + coded > cap) close_block(i);
        filled += coded;
        i = j;
    }
    if (filled) close_block(n);
}

bool StreamPlan::encode(size_t i) {
    Block& k = blocks_[i];
    Scratch& s = scratch();
    const std::span<const uint8_t> part = in_.subspan(k.from, k.to - k.from);
    k.crc = ~block_crc_update(0xFFFFFFFFu, part);
    // Room for the five bytes the last run writes (see run_length_code).
    if (s.rle.size() < k.coded + 8) s.rle.resize(k.coded + 8);
    if (run_length_code(part.data(), part.size(), s.rle.data()) != k.coded) return false;
    if (k.bits.empty()) k.bits = bit_buffers().take();
    BitOut bits(k.bits);
    if (!encode_block(s, s.rle.data(), k.coded, k.crc, bits)) return false;
    k.nbits = bits.bit_count();
    bits.flush();
    return true;
}

void StreamPlan::join(std::vector<uint8_t>& out) const {
    BitOut bits(out);
    size_t total = 64;
    for (const Block& k : blocks_) total += static_cast<size_t>((k.nbits + 7) / 8);
    bits.reserve(total);
    bits.put(('B' << 16) | ('Z' << 8) | 'h', 24);
    bits.put(static_cast<uint32_t>('0' + level_), 8);
    uint32_t combined = 0;
    for (const Block& k : blocks_) {
        bits.append(k.bits, k.nbits);
        combined = ((combined << 1) | (combined >> 31)) ^ k.crc;
    }
    bits.put48(kEndMagic);
    bits.put(combined, 32);
    bits.finish();
}

StreamPlan::~StreamPlan() {
    for (Block& k : blocks_)
        if (k.bits.capacity()) bit_buffers().give_back(std::move(k.bits));
}

bool encode_stream(std::span<const uint8_t> in, int level, std::vector<uint8_t>& out) {
    StreamPlan plan(in, level);
    for (size_t i = 0; i < plan.blocks(); ++i)
        if (!plan.encode(i)) return false;
    plan.join(out);
    return true;
}

}  // namespace ombix::bz2
