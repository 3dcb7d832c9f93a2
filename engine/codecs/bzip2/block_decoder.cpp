#include "engine/codecs/bzip2/block_decoder.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#include "engine/codecs/bzip2/bz2_format.hpp"

namespace ombix::bz2 {
namespace {

// Selectors past kMaxSelectors can never be used; libbz2 reads and drops
// them, as we do.
constexpr unsigned kTableBits = 10;
// One RLE1 group (four bytes and a count of 255) expands five input bytes
// to 259 output bytes: a batch of walk steps never writes more than this.
constexpr size_t kWalkBatch = 4096;
constexpr size_t kBatchRoom = kWalkBatch / 5 * 259 + 259;

// ---- CRC ----

struct CrcTables {
    uint32_t t[8][256];
    CrcTables() {
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t c = i << 24;
            for (int k = 0; k < 8; ++k) c = (c & 0x80000000u) ? (c << 1) ^ 0x04C11DB7u : c << 1;
            t[0][i] = c;
        }
        for (int k = 1; k < 8; ++k)
            for (uint32_t i = 0; i < 256; ++i) t[k][i] = (t[k - 1][i] << 8) ^ t[0][t[k - 1][i] >> 24];
    }
};
const CrcTables& crc_tables() {
    static const CrcTables tables;
    return tables;
}

inline uint32_t load_be32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return __builtin_bswap32(v);
}

// ---- bits ----

// Reads bits most significant first at any position; reads past the end of
// the data see zero bits, and the caller checks the position against the
// block's end.
struct Bits {
    const uint8_t* data;
    size_t size;
    uint64_t pos;
    uint64_t end;

    uint64_t window() const {
        size_t byte = static_cast<size_t>(pos >> 3);
        uint64_t w;
        if (byte + 8 <= size) [[likely]] {
            std::memcpy(&w, data + byte, 8);
            w = __builtin_bswap64(w);
        } else {
            w = 0;
            for (size_t i = 0; i < 8; ++i) w = w << 8 | (byte + i < size ? data[byte + i] : 0);
        }
        return w << (pos & 7);  // at least 57 valid bits on top
    }
    // 1 <= n <= 32
    uint32_t peek(unsigned n) const { return static_cast<uint32_t>(window() >> (64 - n)); }
    uint32_t get(unsigned n) {
        uint32_t v = peek(n);
        pos += n;
        return v;
    }
    bool past_end() const { return pos > end; }
};

// ---- Huffman tables ----

struct Table {
    uint16_t fast[1u << kTableBits];       // symbol << 5 | length; 0 when the code is longer
    uint32_t first[kMaxCodeLen + 2];       // first code of each length
    uint32_t count[kMaxCodeLen + 2];       // codes of each length
    uint32_t offset[kMaxCodeLen + 2];      // index in perm of the first code of each length
    uint16_t perm[kMaxAlpha];              // symbols by (length, symbol)
    uint8_t max_len;
};

enum class Build : uint8_t { Ok, NotComplete };

// Canonical codes as bzip2 assigns them: by length, then by symbol.
Build build_table(Table& t, const uint8_t* lengths, unsigned alpha) {
    std::memset(t.count, 0, sizeof t.count);
    for (unsigned i = 0; i < alpha; ++i) ++t.count[lengths[i]];
    uint64_t kraft = 0;
    for (unsigned l = 1; l <= kMaxCodeLen; ++l) kraft += uint64_t{t.count[l]} << (kMaxCodeLen - l);
    if (kraft != (uint64_t{1} << kMaxCodeLen)) return Build::NotComplete;

    uint32_t code = 0, idx = 0;
    t.max_len = 0;
    for (unsigned l = 1; l <= kMaxCodeLen; ++l) {
        t.first[l] = code;
        t.offset[l] = idx;
        for (unsigned s = 0; s < alpha; ++s)
            if (lengths[s] == l) t.perm[idx++] = static_cast<uint16_t>(s);
        code = (code + t.count[l]) << 1;
        if (t.count[l]) t.max_len = static_cast<uint8_t>(l);
    }
    std::memset(t.fast, 0, sizeof t.fast);
    for (unsigned l = 1; l <= kTableBits; ++l) {
        for (uint32_t k = 0; k < t.count[l]; ++k) {
            uint32_t c = t.first[l] + k;
            uint16_t v = static_cast<uint16_t>(t.perm[t.offset[l] + k] << 5 | l);
            uint32_t lo = c << (kTableBits - l), hi = (c + 1) << (kTableBits - l);
            for (uint32_t e = lo; e < hi; ++e) t.fast[e] = v;
        }
    }
    return Build::Ok;
}

// mtf[0..j) one place up. Most moves are short, where a call to memmove
// costs more than the move.
inline void move_up(uint8_t* mtf, unsigned j) {
    if (j >= 16) {
        std::memmove(mtf + 1, mtf, j);
        return;
    }
    uint8_t* p = mtf + j;
    for (; j >= 4; j -= 4, p -= 4) {
        p[0] = p[-1];
        p[-1] = p[-2];
        p[-2] = p[-3];
        p[-3] = p[-4];
    }
    for (; j; --j, --p) p[0] = p[-1];
}

inline unsigned decode_symbol(const Table& t, Bits& b) {
    uint64_t w = b.window();
    uint16_t e = t.fast[w >> (64 - kTableBits)];
    if (e) [[likely]] {
        b.pos += e & 31;
        return e >> 5;
    }
    // Longer codes: the table is complete, so some length from
    // kTableBits + 1 on always matches.
    for (unsigned l = kTableBits + 1; l <= t.max_len; ++l) {
        uint32_t v = static_cast<uint32_t>(w >> (64 - l));
        if (v - t.first[l] < t.count[l]) {
            b.pos += l;
            return t.perm[t.offset[l] + (v - t.first[l])];
        }
    }
    return kMaxAlpha;  // unreachable with a complete table
}

// ---- inverse Burrows-Wheeler ----

// An entry of t: the link to the next position from bit kLinkShift up, the
// start mark, and the byte in the low 8 bits.
constexpr unsigned kLinkShift = 9;
constexpr uint32_t kStartMark = 1u << 8;
// The walk is a chain of dependent loads over a table far larger than the
// first cache levels; with kChains walks in step their misses overlap.
constexpr unsigned kChains = 8;
constexpr unsigned kSegments = 64;
constexpr size_t kSlab = 4096;
// Below this a block is walked as one segment.
constexpr uint32_t kSegmentedFrom = 16384;

struct Run {
    uint32_t seg, offset, length;
};

struct WalkScratch {
    std::vector<uint8_t> slabs;  // where the walks write, a slab at a time
    std::vector<Run> runs;       // what each segment wrote, in the order written
};

// Writes the n bytes a walk of n steps from t[orig_ptr] gives. The cycle is
// cut at up to kSegments marked positions, the walks take the segments in
// turn, each stopping at the next mark, and the segments are put back in
// cycle order. Only a block repeating a shorter period has a cycle shorter
// than n; its bytes repeat, as the plain walk gives. False when the table
// is inconsistent.
bool unbwt(uint32_t* t, uint32_t n, uint32_t orig_ptr, WalkScratch& w, uint8_t* out) {
    const uint32_t first = t[orig_ptr] >> kLinkShift;
    uint32_t starts[kSegments];
    unsigned segs = 0;
    starts[segs++] = first;
    if (n >= kSegmentedFrom) {
        for (unsigned m = 1; m < kSegments; ++m) {
            const auto r = static_cast<uint32_t>(uint64_t{m} * n / kSegments);
            if (r != first) starts[segs++] = r;
        }
    }
    for (unsigned k = 0; k < segs; ++k) t[starts[k]] |= kStartMark;
    // starts[1..segs) ascend.
    auto seg_of = [&](uint32_t p) -> unsigned {
        if (p == first) return 0;
        const uint32_t* at = std::lower_bound(starts + 1, starts + segs, p);
        return at != starts + segs && *at == p ? static_cast<unsigned>(at - starts) : kSegments;
    };

    const size_t cap = n + (kChains + 1) * kSlab;
    if (w.slabs.size() < cap) w.slabs.resize(cap);
    uint8_t* const base = w.slabs.data();
    size_t used = 0;
    w.runs.clear();
    uint32_t seg_end[kSegments], seg_len[kSegments] = {};

    struct Chain {
        uint32_t p, seg;
        bool started;
        uint8_t *o, *lim, *from;
    };
    Chain ch[kChains];
    unsigned active = 0, next_seg = 0;
    for (; active < kChains && next_seg < segs; ++active) {
        ch[active] = {starts[next_seg], next_seg, false, nullptr, nullptr, nullptr};
        ++next_seg;
    }
    auto record = [&](Chain& c) {
        if (c.o == c.from) return;
        const auto len = static_cast<uint32_t>(c.o - c.from);
        w.runs.push_back({c.seg, static_cast<uint32_t>(c.from - base), len});
        seg_len[c.seg] += len;
        c.from = c.o;
    };
    while (active) {
        for (unsigned k = 0; k < active;) {
            Chain& c = ch[k];
            const uint32_t e = t[c.p];
            if (e & kStartMark) [[unlikely]] {
                if (c.started) {
                    // The next segment's start: this one ends here.
                    record(c);
                    seg_end[c.seg] = c.p;
                    if (next_seg < segs) {
                        c.seg = next_seg;
                        c.p = starts[next_seg++];
                        c.started = false;
                    } else {
                        c = ch[--active];
                    }
                    continue;
                }
                c.started = true;
            }
            if (c.o == c.lim) [[unlikely]] {
                record(c);
                if (used + kSlab > cap) return false;  // more steps than positions
                c.o = c.from = base + used;
                c.lim = c.o + kSlab;
                used += kSlab;
            }
            *c.o++ = static_cast<uint8_t>(e);
            c.p = e >> kLinkShift;
            ++k;
        }
    }

    // The segments in cycle order from the first one.
    uint8_t rank[kSegments];
    std::memset(rank, 0xff, sizeof rank);
    uint32_t total = 0;
    for (unsigned s = 0, r = 0;;) {
        rank[s] = static_cast<uint8_t>(r++);
        total += seg_len[s];
        s = seg_of(seg_end[s]);
        if (s == 0) break;
        if (s >= segs || rank[s] != 0xff) return false;
    }
    if (total == 0 || total > n) return false;
    std::stable_sort(w.runs.begin(), w.runs.end(),
                     [&](const Run& a, const Run& b) { return rank[a.seg] < rank[b.seg]; });
    uint8_t* o = out;
    for (const Run& r : w.runs) {
        if (rank[r.seg] == 0xff) break;
        std::memcpy(o, base + r.offset, r.length);
        o += r.length;
    }
    for (size_t k = total; k < n;) {
        const size_t len = std::min<size_t>(k, n - k);
        std::memcpy(out + k, out, len);
        k += len;
    }
    return true;
}

}  // namespace

uint32_t block_crc_update(uint32_t crc, std::span<const uint8_t> data) {
    const auto& T = crc_tables().t;
    const uint8_t* p = data.data();
    size_t n = data.size();
    while (n >= 8) {
        uint32_t a = crc ^ load_be32(p), b = load_be32(p + 4);
        crc = T[7][a >> 24] ^ T[6][(a >> 16) & 0xff] ^ T[5][(a >> 8) & 0xff] ^ T[4][a & 0xff] ^
              T[3][b >> 24] ^ T[2][(b >> 16) & 0xff] ^ T[1][(b >> 8) & 0xff] ^ T[0][b & 0xff];
        p += 8;
        n -= 8;
    }
    while (n--) crc = (crc << 8) ^ T[0][(crc >> 24) ^ *p++];
    return crc;
}

struct BlockDecoder::Scratch {
    std::vector<uint32_t> tt;  // byte, start mark and link to the next position
    std::vector<uint8_t> bytes;  // the block before the initial run-length stage is undone
    std::array<Table, kMaxGroups> tables;
    std::array<uint8_t, kMaxSelectors> selectors;
    WalkScratch walk;
};

BlockDecoder::BlockDecoder() : s_(std::make_unique<Scratch>()) {}
BlockDecoder::~BlockDecoder() = default;

OwnOutcome BlockDecoder::decode(std::span<const uint8_t> data, uint64_t first_bit, uint64_t bit_count,
                                uint8_t level, std::vector<uint8_t>& out, uint32_t& stored_crc,
                                const std::function<bool(size_t)>& before_grow, uint64_t* end_bit) {
    if (level < '1' || level > '9') return OwnOutcome::Invalid;
    const uint32_t max_block = static_cast<uint32_t>(level - '0') * 100000;
    Bits b{data.data(), data.size(), first_bit, first_bit + bit_count};
    // A failure read from bits past the end means the block goes on.
    auto fail = [&] { return b.past_end() ? OwnOutcome::NeedsMerge : OwnOutcome::Invalid; };

    uint64_t magic = uint64_t{b.get(24)} << 24;
    magic |= b.get(24);
    if (magic != kBlockMagic) return fail();
    stored_crc = b.get(32);
    if (b.get(1)) return OwnOutcome::Fallback;  // randomised
    const uint32_t orig_ptr = b.get(24);

    // The bytes in use.
    uint8_t mtf[256];
    unsigned in_use = 0;
    const uint32_t used16 = b.get(16);
    for (unsigned i = 0; i < 16; ++i) {
        if (!(used16 & (0x8000u >> i))) continue;
        const uint32_t bits = b.get(16);
        for (unsigned j = 0; j < 16; ++j)
            if (bits & (0x8000u >> j)) mtf[in_use++] = static_cast<uint8_t>(i * 16 + j);
    }
    if (in_use == 0) return fail();
    const unsigned alpha = in_use + 2;

    const unsigned groups = b.get(3);
    if (groups < 2 || groups > kMaxGroups) return fail();
    unsigned selectors = b.get(15);
    if (selectors == 0) return fail();
    uint8_t order[kMaxGroups];
    for (unsigned g = 0; g < groups; ++g) order[g] = static_cast<uint8_t>(g);
    unsigned kept = 0;
    for (unsigned i = 0; i < selectors; ++i) {
        unsigned j = 0;
        while (b.get(1)) {
            if (++j >= groups) return fail();
        }
        if (b.past_end()) return OwnOutcome::NeedsMerge;
        if (kept < kMaxSelectors) {
            // Undo the selectors' move-to-front as they come.
            uint8_t g = order[j];
            std::memmove(order + 1, order, j);
            order[0] = g;
            s_->selectors[kept++] = g;
        }
    }
    selectors = kept;

    for (unsigned g = 0; g < groups; ++g) {
        uint8_t lengths[kMaxAlpha];
        int cur = static_cast<int>(b.get(5));
        for (unsigned i = 0; i < alpha; ++i) {
            for (;;) {
                if (cur < 1 || cur > static_cast<int>(kMaxCodeLen)) return fail();
                if (!b.get(1)) break;
                cur += b.get(1) ? -1 : 1;
            }
            lengths[i] = static_cast<uint8_t>(cur);
        }
        if (b.past_end()) return OwnOutcome::NeedsMerge;
        if (build_table(s_->tables[g], lengths, alpha) != Build::Ok) return OwnOutcome::Fallback;
    }

    // Huffman symbols through move-to-front and the zero runs into tt.
    auto& tt = s_->tt;
    if (tt.size() < max_block) tt.resize(max_block);
    uint32_t* t = tt.data();
    uint32_t counts[256] = {};
    uint32_t n = 0, run = 0;
    unsigned run_shift = 0, left_in_group = 0, next_selector = 0;
    const unsigned eob = alpha - 1;
    const Table* table = nullptr;
    for (;;) {
        if (left_in_group == 0) {
            if (next_selector >= selectors) return fail();
            if (b.past_end()) return OwnOutcome::NeedsMerge;
            table = &s_->tables[s_->selectors[next_selector++]];
            left_in_group = kGroupSize;
        }
        --left_in_group;
        const unsigned sym = decode_symbol(*table, b);
        if (sym <= 1) {
            run += (sym + 1) << run_shift;
            if (++run_shift > 21 || run > max_block) return fail();
            continue;
        }
        if (run) {
            if (run > max_block - n) return fail();
            const uint8_t c = mtf[0];
            counts[c] += run;
            std::fill(t + n, t + n + run, uint32_t{c});
            n += run;
            run = 0;
            run_shift = 0;
        }
        if (sym >= eob) {
            if (sym > eob) return fail();
            break;
        }
        const unsigned j = sym - 1;
        const uint8_t c = mtf[j];
        move_up(mtf, j);
        mtf[0] = c;
        if (n >= max_block) return fail();
        ++counts[c];
        t[n++] = c;
    }
    if (b.past_end()) return OwnOutcome::NeedsMerge;
    if ((end_bit ? b.pos > b.end : b.pos != b.end) || orig_ptr >= n) return OwnOutcome::Invalid;
    if (end_bit) *end_bit = b.pos;

    // Inverse Burrows-Wheeler: t links every position to the next one
    // above the byte in its low 8 bits.
    uint32_t next[256];
    for (uint32_t c = 0, sum = 0; c < 256; ++c) {
        next[c] = sum;
        sum += counts[c];
    }
    for (uint32_t i = 0; i < n; ++i) {
        const uint32_t c = t[i] & 0xff;
        t[next[c]++] |= i << kLinkShift;
    }
    auto& bwt = s_->bytes;
    if (bwt.size() < max_block) bwt.resize(max_block);
    uint8_t* u = bwt.data();
    if (!unbwt(t, n, orig_ptr, s_->walk, u)) return OwnOutcome::Invalid;

    // Undo the initial run-length stage.
    size_t cap = out.capacity() ? out.capacity() : static_cast<size_t>(max_block) * 5 / 4;
    out.resize(std::max(cap, kBatchRoom * 2));
    size_t used = 0, reported = 0;
    int prev = -1;
    unsigned rep = 0;
    const uint8_t* in = u;
    uint32_t left = n;
    while (left) {
        if (out.size() - used < kBatchRoom) {
            if (before_grow && !before_grow(used - reported)) {
                out.resize(used);
                return OwnOutcome::GaveUp;
            }
            reported = used;
            out.resize(out.size() + std::max(out.size() / 2, kBatchRoom));
        }
        uint8_t* o = out.data() + used;
        uint32_t batch = std::min<uint32_t>(left, kWalkBatch);
        left -= batch;
        while (batch--) {
            const uint8_t c = *in++;
            if (rep == 4) {
                std::memset(o, prev, c);
                o += c;
                rep = 0;
                continue;
            }
            *o++ = c;
            if (rep && c == prev) {
                ++rep;
            } else {
                prev = c;
                rep = 1;
            }
        }
        used = static_cast<size_t>(o - out.data());
    }
    out.resize(used);
    if (~block_crc_update(0xFFFFFFFFu, out) != stored_crc) return OwnOutcome::Invalid;

    return OwnOutcome::Decoded;
}

}  // namespace ombix::bz2
