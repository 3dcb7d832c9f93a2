/*
 * Turns the packed bits of one entry into bytes through a sliding window, with a choice of three
 * symbol codings. produce() drives it: it copies out the match held in pending_ and distance_, and
 * when none is left it has the variant's decode function read one symbol, which is either a
 * literal or a new match. The static coding renews its lookup tables through make_table() whenever
 * block_left runs out, while the adaptive one reshapes its tree after each symbol. Input errors
 * are looked up in bits_ after each symbol, before its bytes are delivered.
 */
#include "engine/codecs/lzh/lzh.hpp"

#include <algorithm>
#include <array>
#include <cstring>

namespace ombix::lzh {

namespace {

constexpr size_t kInputBuffer = 8 * 1024;
// Zero bytes fed past the packed data before it counts as cut short.
constexpr unsigned kPadLimit = 16;

constexpr unsigned kNC = 510;   // literal/length symbols
constexpr unsigned kNT = 19;    // code-length symbols
constexpr unsigned kTBit = 5;   // width of the code-length count field
constexpr unsigned kCBit = 9;   // width of the literal/length count field
// Marks a free table or tree slot. Node numbers stay below 2 * 510 = 1020, so no symbol or node
// can equal it.
constexpr uint16_t kEmpty = 0xFFFF;

const char* const kBadTable = "bad Huffman table";
const char* const kBadCode = "bad Huffman code";

// The LZHUF tree: 314 symbols (256 literals, match lengths 3 to 60).
constexpr unsigned kChars = 314;
// 314 leaves need 313 inner nodes above them. The root is the last node, 626.
constexpr unsigned kT = 2 * kChars - 1;  // 627 nodes
constexpr unsigned kRoot = kT - 1;
// When the root's count gets here, update() rebuilds with halved counts, which keeps every count
// below the 0xFFFF sentinel.
constexpr unsigned kMaxFreq = 0x8000;

// The fixed LZHUF position prefix: upper six bits and code length by the
// next eight input bits.
struct PositionCode {
    std::array<uint8_t, 256> upper{};
    std::array<uint8_t, 256> length{};
    constexpr PositionCode() {
        // (values of upper, entries per value, code length)
        constexpr struct { unsigned values, each, len; } groups[] = {
            {1, 32, 3}, {3, 16, 4}, {8, 8, 5}, {12, 4, 6}, {24, 2, 7}, {16, 1, 8}};
        // i walks the 256 possible bytes and u the 64 values: 32 + 48 + 64 + 48 + 48 + 16 = 256. A
        // code of len bits owns 2^(8 - len) bytes in a row, so the bits behind the code do not
        // change the lookup.
        unsigned i = 0, u = 0;
        for (auto g : groups)
            for (unsigned v = 0; v < g.values; ++v, ++u)
                for (unsigned k = 0; k < g.each; ++k, ++i) {
                    upper[i] = static_cast<uint8_t>(u);
                    length[i] = static_cast<uint8_t>(g.len);
                }
    }
};
constexpr PositionCode kPositionCode;

}  // namespace

Params Params::lha_static(unsigned dict_bits) {
    // Twelve and 13 bits share one window. np is one more than the window bits: position code 13
    // reaches distances up to 4096 + 4095 + 1 = 8192, exactly that window.
    if (dict_bits <= 13) return {Variant::Static, 14, 4, 13, 0x20};
    if (dict_bits == 15) return {Variant::Static, 16, 5, 15, 0x20};
    return {Variant::Static, 17, 5, 16, 0x20};
}
Params Params::lha_dynamic() { return {Variant::Adaptive, 0, 0, 12, 0x20}; }
Params Params::arj_static() { return {Variant::Static, 17, 5, 16, 0}; }
Params Params::arj_fast() { return {Variant::ArjFast, 0, 0, 15, 0}; }

// Tables of the current block. c_table is indexed by the next 12 bits and pt_table by the next 8;
// longer codes, up to 16 bits, go on through the left and right nodes.
struct StaticTables {
    std::array<uint8_t, kNC> c_len{};
    std::array<uint16_t, 4096> c_table{};
    std::array<uint16_t, 2 * kNC> c_left{}, c_right{};
    // The code-length code, then the position code, share these.
    std::array<uint8_t, kNT> pt_len{};
    std::array<uint16_t, 256> pt_table{};
    std::array<uint16_t, 2 * kNT> pt_left{}, pt_right{};
    // Symbols left before the next header. Starting at 0 makes the first symbol read a header.
    uint32_t block_left = 0;
};

// Nodes stand in order of rising frequency with siblings side by side, so son holds just the first
// of a pair. A son of kT or more is the leaf of symbol son - kT, and parent is indexed by the same
// numbers.
struct AdaptiveTree {
    std::array<uint16_t, kT + 1> freq{};
    std::array<uint16_t, kT> son{};
    std::array<uint16_t, kT + kChars> parent{};

    AdaptiveTree() {
        for (unsigned i = 0; i < kChars; ++i) {
            freq[i] = 1;
            son[i] = static_cast<uint16_t>(i + kT);
            parent[i + kT] = static_cast<uint16_t>(i);
        }
        // Joins neighbours from the bottom: nodes 0 and 1 go under 314, 2 and 3 under 315, and so
        // on to 624 and 625 under the root.
        for (unsigned i = 0, j = kChars; j <= kRoot; i += 2, ++j) {
            freq[j] = static_cast<uint16_t>(freq[i] + freq[i + 1]);
            son[j] = static_cast<uint16_t>(i);
            parent[i] = parent[i + 1] = static_cast<uint16_t>(j);
        }
        freq[kT] = 0xFFFF;  // sentinel for the search in update()
        // Zero ends the climb in update(). rebuild() leaves this entry alone, since the root is no
        // node's son.
        parent[kRoot] = 0;
    }

    // Halves the frequencies and builds the tree again from the leaves.
    void rebuild() {
        // Leaves move to the front in their present order, so they stay sorted. Rounding up keeps
        // a count of 1 from falling to 0.
        unsigned j = 0;
        for (unsigned i = 0; i < kT; ++i)
            if (son[i] >= kT) {
                freq[j] = static_cast<uint16_t>((freq[i] + 1) / 2);
                son[j] = son[i];
                ++j;
            }
        // Each pair's sum is inserted behind the last node that is not larger. The sum is at least
        // as large as either child, so the search stops before it could pass them.
        for (unsigned i = 0, n = kChars; n < kT; i += 2, ++n) {
            unsigned f = freq[i] + freq[i + 1];
            unsigned k = n;
            while (f < freq[k - 1]) --k;
            std::memmove(&freq[k + 1], &freq[k], (n - k) * sizeof freq[0]);
            std::memmove(&son[k + 1], &son[k], (n - k) * sizeof son[0]);
            freq[k] = static_cast<uint16_t>(f);
            son[k] = static_cast<uint16_t>(i);
        }
        // The inserts above shift nodes, so the parent links can only be set once all are in
        // place.
        for (unsigned i = 0; i < kT; ++i) {
            unsigned k = son[i];
            parent[k] = static_cast<uint16_t>(i);
            if (k < kT) parent[k + 1] = static_cast<uint16_t>(i);
        }
    }

    // Adds one to the symbol's leaf and to each node above it, restoring the order by a swap
    // before climbing on from the node's new place.
    void update(unsigned symbol) {
        if (freq[kRoot] == kMaxFreq) rebuild();
        unsigned c = parent[symbol + kT];
        do {
            // Counts 3, 3, 3, 5 whose first rises to 4 become 3, 3, 4, 5: it trades places with
            // the last of its former equals. The sentinel behind the root ends the search.
            unsigned k = ++freq[c];
            if (k > freq[c + 1]) {
                // Swap with the last node whose frequency is still below k.
                unsigned l = c + 1;
                while (k > freq[l + 1]) ++l;
                freq[c] = freq[l];
                freq[l] = static_cast<uint16_t>(k);
                unsigned i = son[c];
                parent[i] = static_cast<uint16_t>(l);
                // An inner node's children are a pair, and both must point to the new place; a
                // leaf has one entry.
                if (i < kT) parent[i + 1] = static_cast<uint16_t>(l);
                unsigned j = son[l];
                son[l] = static_cast<uint16_t>(i);
                parent[j] = static_cast<uint16_t>(c);
                if (j < kT) parent[j + 1] = static_cast<uint16_t>(c);
                son[c] = static_cast<uint16_t>(j);
                c = l;
            }
            c = parent[c];
        } while (c != 0);
    }
};

// Gives out codes by length, then by symbol number. On failure the tables may be half filled and
// must not be used for decoding.
bool make_table(std::span<const uint8_t> lengths, unsigned table_bits, std::span<uint16_t> table,
                std::span<uint16_t> left, std::span<uint16_t> right) {
    const size_t n = lengths.size();
    std::array<uint32_t, 18> count{}, start{};
    for (uint8_t l : lengths) {
        if (l > 16) return false;
        ++count[l];
    }
    // start[k] is the first code of length k, aligned to the top of 16 bits. A complete code uses
    // up all 65536 values: lengths 1, 2, 2 give 32768 + 16384 + 16384.
    for (unsigned k = 1; k <= 16; ++k) start[k + 1] = start[k] + (count[k] << (16 - k));
    if (start[17] != 1u << 16) return false;

    const unsigned jut = 16 - table_bits;
    std::fill(table.begin(), table.end(), kEmpty);
    // Nodes are numbered from n, so a slot value below n is a symbol.
    size_t avail = n;
    for (size_t sym = 0; sym < n; ++sym) {
        unsigned len = lengths[sym];
        if (len == 0) continue;
        uint32_t code = start[len];
        uint32_t next = code + (1u << (16 - len));
        if (len <= table_bits) {
            // A 10-bit code in a 12-bit table fills 4 entries, one for each value of the two bits
            // behind it.
            std::fill(table.begin() + (code >> jut), table.begin() + (next >> jut), static_cast<uint16_t>(sym));
        } else {
            // The remaining bits are followed from the top, adding nodes where the path is new.
            // With a 12-bit table jut is 4, so a 14-bit code tests bits 3 and 2.
            uint16_t* p = &table[code >> jut];
            uint32_t bit = 1u << (jut - 1);
            for (unsigned i = len - table_bits; i != 0; --i, bit >>= 1) {
                if (*p == kEmpty) {
                    if (avail >= left.size()) return false;
                    left[avail] = right[avail] = kEmpty;
                    *p = static_cast<uint16_t>(avail++);
                } else if (*p < n) {
                    return false;  // a symbol where the path must go on
                }
                p = (code & bit) ? &right[*p] : &left[*p];
            }
            if (*p != kEmpty) return false;
            *p = static_cast<uint16_t>(sym);
        }
        start[len] = next;
    }
    return true;
}

LzhDecoder::LzhDecoder(ByteSourcePtr packed, const Params& params, uint64_t size)
    : params_(params), bits_(std::move(packed), kInputBuffer, kPadLimit), remaining_(size) {
    size_t win = size_t{1} << params.window_bits;
    // Wrapping by mask needs a power-of-two window. It also holds when pos_ - distance_ drops
    // below zero and wraps as unsigned.
    mask_ = win - 1;
    window_ = std::make_unique<uint8_t[]>(win);
    std::memset(window_.get(), params.fill, win);
    if (params.variant == Variant::Static) st_ = std::make_unique<StaticTables>();
    if (params.variant == Variant::Adaptive) ad_ = std::make_unique<AdaptiveTree>();
}

// Defined here because the unique_ptr members need the complete table types to delete them.
LzhDecoder::~LzhDecoder() = default;

// Reads the symbol count and three codes. The literal/length code must be read between the two
// read_pt() calls: its lengths are coded with the first pt code, which the second call overwrites.
bool LzhDecoder::read_block_header() {
    StaticTables& t = *st_;
    // Code lengths of the code-length code (special step after index 2)
    // and of the position code, into the shared pt arrays.
    auto read_pt = [&](unsigned n_sym, unsigned width, unsigned special) -> bool {
        unsigned n = bits_.get(width);
        // A count of 0 announces a single symbol. Each table entry gives that symbol and its
        // length is 0, so decoding it takes no bits.
        if (n == 0) {
            unsigned c = bits_.get(width);
            if (c >= n_sym) return set_corrupt(kBadTable), false;
            std::fill(t.pt_len.begin(), t.pt_len.end(), 0);
            std::fill(t.pt_table.begin(), t.pt_table.end(), static_cast<uint16_t>(c));
            return true;
        }
        if (n > n_sym) return set_corrupt(kBadTable), false;
        unsigned i = 0;
        while (i < n) {
            bits_.refill();
            uint64_t w = bits_.window();
            // Three bits give lengths 0 to 6. From 7 on, each further one bit adds one until a
            // zero bit: 11110 is 8 and takes 8 - 3 = 5 bits.
            unsigned v = static_cast<unsigned>(w >> 61);
            if (v == 7) {
                for (uint64_t m = uint64_t{1} << 60; w & m; m >>= 1)
                    if (++v > 16) return set_corrupt(kBadTable), false;
            }
            bits_.drop(v < 7 ? 3 : v - 3);
            t.pt_len[i++] = static_cast<uint8_t>(v);
            // Two bits after the third length tell how many zero lengths follow. A special of 0
            // never matches, as i is at least 1 here.
            if (i == special) {
                unsigned z = bits_.get(2);
                if (i + z > n_sym) return set_corrupt(kBadTable), false;
                while (z--) t.pt_len[i++] = 0;
            }
        }
        std::fill(t.pt_len.begin() + i, t.pt_len.begin() + n_sym, 0);
        if (!make_table(std::span(t.pt_len).first(n_sym), 8, t.pt_table, std::span(t.pt_left).first(2 * n_sym),
                        std::span(t.pt_right).first(2 * n_sym)))
            return set_corrupt(kBadTable), false;
        return true;
    };

    bits_.refill();
    uint32_t count = bits_.get(16);
    // The field has 16 bits, so 0 stands for 65536.
    t.block_left = count == 0 ? 65536 : count;
    if (!read_pt(kNT, kTBit, 3)) return false;

    unsigned n = bits_.get(kCBit);
    if (n == 0) {
        unsigned c = bits_.get(kCBit);
        if (c >= kNC) return set_corrupt(kBadTable), false;
        t.c_len.fill(0);
        t.c_table.fill(static_cast<uint16_t>(c));
    } else {
        if (n > kNC) return set_corrupt(kBadTable), false;
        unsigned i = 0;
        while (i < n) {
            bits_.refill();
            uint64_t w = bits_.window();
            // Eight table bits and at most eight steps cover a 16-bit code. The first mask is the
            // bit just below the index byte.
            unsigned c = walk_tree(t.pt_table[w >> 56], kNT, w, uint64_t{1} << 55, 8, t.pt_left.data(),
                                   t.pt_right.data());
            if (c >= kNT) return set_corrupt(kBadCode), false;
            bits_.drop(t.pt_len[c]);
            if (c <= 2) {
                // Symbol 0 is one unused literal/length code, 1 a run of 3 to 18 and 2 a run of 20
                // to 531. Higher symbols are the length plus 2, so 18 means 16.
                unsigned run = c == 0 ? 1 : c == 1 ? bits_.get(4) + 3 : bits_.get(kCBit) + 20;
                if (i + run > kNC) return set_corrupt(kBadTable), false;
                std::fill_n(t.c_len.begin() + i, run, 0);
                i += run;
            } else {
                t.c_len[i++] = static_cast<uint8_t>(c - 2);
            }
        }
        std::fill(t.c_len.begin() + i, t.c_len.end(), 0);
        if (!make_table(t.c_len, 12, t.c_table, t.c_left, t.c_right)) return set_corrupt(kBadTable), false;
    }
    if (!read_pt(params_.np, params_.pbit, 0)) return false;
    if (!bits_.ok()) return set_error(bits_.error()), false;
    return true;
}

bool LzhDecoder::decode_static(uint8_t& literal) {
    StaticTables& t = *st_;
    if (t.block_left == 0 && !read_block_header()) return false;
    --t.block_left;
    bits_.refill();
    uint64_t w = bits_.window();
    unsigned c = walk_tree(t.c_table[w >> 52], kNC, w, uint64_t{1} << 51, 4, t.c_left.data(), t.c_right.data());
    if (c >= kNC) return set_corrupt(kBadCode), false;
    bits_.drop(t.c_len[c]);
    if (c < 256) {
        literal = static_cast<uint8_t>(c);
        return true;
    }
    // The earlier copy still begins with the symbol just dropped, so the window is read anew for
    // the position code.
    w = bits_.window();
    unsigned p = walk_tree(t.pt_table[w >> 56], params_.np, w, uint64_t{1} << 55, 8, t.pt_left.data(),
                           t.pt_right.data());
    if (p >= params_.np) return set_corrupt(kBadCode), false;
    bits_.drop(t.pt_len[p]);
    // Position code 5 with extra bits 0011 gives 16 + 3 + 1 = 20. Codes 0 and 1 carry no extra
    // bits and give 1 and 2.
    distance_ = p == 0 ? 1 : (1u << (p - 1)) + bits_.get(p - 1) + 1;
    // Symbols 256 to 509 are lengths 3 to 256.
    pending_ = c - 253;
    return true;
}

bool LzhDecoder::decode_adaptive(uint8_t& literal) {
    AdaptiveTree& t = *ad_;
    unsigned c = t.son[kRoot];
    // c is the first of two siblings and the bit picks one. The step limit ends a walk longer than
    // the tree has nodes.
    for (unsigned steps = 0; c < kT; ++steps) {
        if (steps == kT + 1) return set_corrupt(kBadCode), false;
        c = t.son[c + bits_.get(1)];
    }
    c -= kT;
    t.update(c);
    if (c < 256) {
        literal = static_cast<uint8_t>(c);
        return true;
    }
    bits_.refill();
    // The peeked byte finds the code, then its bits are taken together with the six low ones.
    // Input 0010 000101 has upper value 1 and length 4, so the distance is 64 + 5 + 1 = 70.
    unsigned i = bits_.peek(8);
    unsigned len = kPositionCode.length[i];
    unsigned v = bits_.get(len + 6);
    distance_ = kPositionCode.upper[i] * 64u + (v & 63) + 1;
    pending_ = c - 253;
    return true;
}

bool LzhDecoder::decode_fast(uint8_t& literal) {
    bits_.refill();
    if (bits_.get(1) == 0) {
        literal = static_cast<uint8_t>(bits_.get(8));
        return true;
    }
    // Ones widen the length field up to 7 bits, where no closing zero is read. Width 1 gives
    // lengths 3 and 4, width 7 gives 129 to 256.
    unsigned w = 1;
    while (w < 7 && bits_.get(1)) ++w;
    pending_ = (1u << w) - 1 + bits_.get(w) + 2;
    // Each base starts where the range before it ends: 512 + 1024 = 1536, 1536 + 2048 = 3584.
    static constexpr uint32_t kBase[] = {0, 512, 1536, 3584, 7680};
    unsigned k = 0;
    while (k < 4 && bits_.get(1)) ++k;
    distance_ = kBase[k] + bits_.get(9 + k) + 1;
    return true;
}

size_t LzhDecoder::produce(std::span<uint8_t> out) {
    size_t want = static_cast<size_t>(std::min<uint64_t>(out.size(), remaining_));
    uint8_t* win = window_.get();
    const size_t mask = mask_;
    size_t o = 0;
    while (o < want) {
        if (pending_) {
            // A match that does not fit in out stays pending and goes on in the next call.
            size_t n = std::min<size_t>(pending_, want - o);
            pending_ -= static_cast<uint32_t>(n);
            uint64_t pos = pos_;
            const uint64_t from = pos - distance_;
            // Copied byte by byte because a match may overlap its own output: distance 1 repeats
            // the last byte.
            for (size_t k = 0; k < n; ++k) {
                uint8_t b = win[(from + k) & mask];
                win[(pos + k) & mask] = b;
                out[o + k] = b;
            }
            pos_ = pos + n;
            o += n;
            continue;
        }
        uint8_t lit = 0;
        bool ok;
        switch (params_.variant) {
        case Variant::Static: ok = decode_static(lit); break;
        case Variant::Adaptive: ok = decode_adaptive(lit); break;
        default: ok = decode_fast(lit); break;
        }
        if (ok && !bits_.ok()) {
            set_error(bits_.error());
            ok = false;
        }
        if (!ok) break;
        // Matches are at least 3 long, so a pending_ of 0 after a decoded symbol means a literal.
        if (pending_ == 0) {
            win[pos_++ & mask] = lit;
            out[o++] = lit;
        }
    }
    remaining_ -= o;
    // The last match may reach past the declared size; its rest is dropped.
    if (remaining_ == 0) pending_ = 0;
    return o;
}

}  // namespace ombix::lzh
