/*
 * Decodes a Deflate stream with a 64 KiB window, block by block, as the caller asks for bytes.
 * produce() runs a small state machine: start_block() reads a block header and prepares a stored
 * run or the two prefix codes, and decode_symbols() turns codes into literals and matches until
 * the block ends. Each output byte also passes through put() into a circular window, from which
 * copy_match() serves later matches. A read may stop in the middle of a stored run or a match, so
 * what is left of either stays in members and is taken up first by the next read.
 */
#include "engine/codecs/deflate64.hpp"

#include <algorithm>
#include <array>

#include "engine/codecs/bit_input.hpp"

namespace ombix {
namespace {

constexpr unsigned kMaxBits = 15;
constexpr unsigned kFastBits = 10;
// Must stay a power of two: positions are reduced to window indexes by masking with kWindow - 1.
constexpr uint32_t kWindow = 64 * 1024;

// Canonical prefix code: a table of the short codes and the counts the
// longer ones are decoded with.
struct PrefixCode {
    // A used entry is never 0, as its length is at least 1: symbol 0 with a 4-bit code is stored
    // as 4. The largest symbol, 287, still fits 16 bits after the shift.
    std::array<uint16_t, 1u << kFastBits> fast{};  // symbol << 4 | length, 0 = long code
    std::array<uint16_t, kMaxBits + 1> count{};
    std::array<uint16_t, 288> symbol{};

    // False when the lengths over-subscribe the code space.
    bool build(const uint8_t* lengths, unsigned n) {
        count.fill(0);
        fast.fill(0);
        for (unsigned i = 0; i < n; ++i) count[lengths[i]]++;
        // Length 0 marks an unused symbol; counting those would shift every code and offset
        // computed below.
        count[0] = 0;
        int left = 1;
        for (unsigned len = 1; len <= kMaxBits; ++len) {
            // left is the number of codes still free at this length. Lengths {2, 1, 3, 3} give 1,
            // 1, 0, a complete code. A positive rest at the end is accepted, and decode() returns
            // -1 for the unassigned patterns.
            left = left * 2 - count[len];
            if (left < 0) return false;
        }
        std::array<uint16_t, kMaxBits + 2> offs{};
        for (unsigned len = 1; len <= kMaxBits; ++len) offs[len + 1] = offs[len] + count[len];
        uint32_t code = 0;
        std::array<uint32_t, kMaxBits + 1> first{};
        for (unsigned len = 1; len <= kMaxBits; ++len) {
            // The first code of each length, in canonical order. For lengths {2, 1, 3, 3} these
            // are 0, 10 and 110, so symbol 1 gets 0, symbol 0 gets 10, and symbols 2 and 3 get 110
            // and 111.
            first[len] = code;
            code = (code + count[len]) << 1;
        }
        for (unsigned s = 0; s < n; ++s) {
            unsigned len = lengths[s];
            if (len == 0) continue;
            // Symbols are sorted by length and then by value, the order in which the walk in
            // decode() counts them.
            symbol[offs[len]++] = static_cast<uint16_t>(s);
            if (len <= kFastBits) {
                uint32_t c = first[len]++;
                uint32_t rev = 0;
                for (unsigned b = 0; b < len; ++b) rev |= ((c >> b) & 1u) << (len - 1 - b);
                // The stream delivers a code's first bit lowest, so the table is indexed by the
                // reversed code, repeated for every value of the bits after it. Code 110 reverses
                // to 3 and fills slots 3, 11, 19 and so on, 128 in all.
                for (uint32_t i = rev; i < (1u << kFastBits); i += 1u << len)
                    fast[i] = static_cast<uint16_t>(s << 4 | len);
            } else {
                first[len]++;
            }
        }
        return true;
    }

    // The next symbol, or -1 for a bit pattern no symbol has.
    int decode(LsbBitInput& in) const {
        // Looks at the longest possible code but drops only the bits of the code found, so extra
        // bits that follow stay in the input.
        uint32_t bits = in.peek(kMaxBits);
        uint16_t e = fast[bits & ((1u << kFastBits) - 1)];
        if (e) {
            in.drop(e & 15);
            return e >> 4;
        }
        // Walks the lengths one by one: first is the lowest code of the current length and index
        // the place of its symbol. A code less than n above first belongs to this length;
        // otherwise both move past the n codes of this length and another bit is taken.
        int code = 0, first = 0, index = 0;
        for (unsigned len = 1; len <= kMaxBits; ++len) {
            code |= static_cast<int>((bits >> (len - 1)) & 1);
            int n = count[len];
            if (code - n < first) {
                in.drop(len);
                return symbol[index + (code - first)];
            }
            index += n;
            first = (first + n) << 1;
            code <<= 1;
        }
        return -1;
    }
};

// Indexed by symbol less 257. Symbol 265 has base 11 and one extra bit, so it means 11 or 12; the
// last entry, symbol 285, has base 3 and 16 extra bits, so it reaches 65538.
constexpr std::array<uint16_t, 29> kLengthBase = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                                  31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 3};
constexpr std::array<uint8_t, 29> kLengthExtra = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                                  2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 16};
// All 32 distance symbols are valid here, so a decoded one needs no range check. Symbol 31 reaches
// 49153 + 16383 = 65536, exactly the window size.
constexpr std::array<uint16_t, 32> kDistBase = {1,    2,    3,    4,    5,    7,     9,     13,    17,    25,   33,
                                                49,   65,   97,   129,  193,  257,   385,   513,   769,   1025, 1537,
                                                2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577, 32769, 49153};
constexpr std::array<uint8_t, 32> kDistExtra = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,  6,
                                                7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13, 14, 14};
constexpr std::array<uint8_t, 19> kCodeLengthOrder = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};

class Deflate64Reader final : public DecoderSource {
public:
    explicit Deflate64Reader(ByteSourcePtr packed) : in_(std::move(packed)), window_(kWindow) {}

private:
    enum class State : uint8_t { BlockStart, Stored, Coded, Done };

    size_t produce(std::span<uint8_t> out) override {
        size_t n = 0;
        while (n < out.size()) {
            // A match cut off by the end of the previous buffer comes first, since its bytes
            // precede whatever the input holds next.
            if (copy_len_ > 0) {
                n += copy_match(out.subspan(n));
                continue;
            }
            if (state_ == State::Done) break;
            if (state_ == State::BlockStart) {
                if (!start_block()) break;
            } else if (state_ == State::Stored) {
                size_t want = std::min<size_t>(out.size() - n, stored_left_);
                size_t got = in_.read_bytes(out.subspan(n, want));
                // Stored bytes enter the window too, because matches in later blocks may refer to
                // them.
                for (size_t i = 0; i < got; ++i) put(out[n + i]);
                n += got;
                stored_left_ -= static_cast<uint32_t>(got);
                // A short read is either a failure of the source, passed on as it is, or the end
                // of the input within the block. The bytes that did arrive are still counted in n.
                if (got < want) {
                    set_error(in_.ok() ? IoError::invalid_data("compressed data ends early") : in_.error());
                    break;
                }
                if (stored_left_ == 0) state_ = State::BlockStart;
            } else {
                n += decode_symbols(out.subspan(n));
                if (failed()) break;
            }
        }
        return n;
    }

    void put(uint8_t b) {
        window_[pos_ & (kWindow - 1)] = b;
        ++pos_;
    }

    size_t copy_match(std::span<uint8_t> out) {
        size_t k = std::min<size_t>(out.size(), copy_len_);
        // Source and target may overlap: with distance 1 and length 5 each byte written is the one
        // read next, so the last byte is repeated five times. The copy must therefore go byte by
        // byte, writing the window as it goes. At distance 65536 the slot read is the one put()
        // then overwrites, so the read has to come first.
        uint64_t from = pos_ - copy_dist_;
        for (size_t i = 0; i < k; ++i) {
            uint8_t b = window_[(from + i) & (kWindow - 1)];
            out[i] = b;
            put(b);
        }
        copy_len_ -= static_cast<uint32_t>(k);
        return k;
    }

    // Literals and matches until the buffer is full or the block ends.
    size_t decode_symbols(std::span<uint8_t> out) {
        size_t n = 0;
        while (n < out.size()) {
            int sym = lit_.decode(in_);
            if (!in_.ok()) {
                set_error(in_.error());
                return n;
            }
            if (sym < 256) {
                if (sym < 0) {
                    set_corrupt("invalid literal/length code");
                    return n;
                }
                out[n++] = static_cast<uint8_t>(sym);
                put(static_cast<uint8_t>(sym));
                continue;
            }
            if (sym == 256) {
                state_ = State::BlockStart;
                return n;
            }
            unsigned li = static_cast<unsigned>(sym) - 257;
            // The fixed code also assigns codes to symbols 286 and 287, which have no length; this
            // keeps them out of the tables.
            if (li >= kLengthBase.size()) {
                set_corrupt("invalid literal/length code");
                return n;
            }
            uint32_t len = kLengthBase[li] + in_.get(kLengthExtra[li]);
            int ds = dist_.decode(in_);
            if (ds < 0) {
                set_corrupt("invalid distance code");
                return n;
            }
            uint32_t dist = kDistBase[static_cast<unsigned>(ds)] + in_.get(kDistExtra[static_cast<unsigned>(ds)]);
            if (!in_.ok()) {
                set_error(in_.error());
                return n;
            }
            // Early in the stream the window is not yet filled, and such a distance would yield
            // bytes that were never decoded.
            if (dist > pos_) {
                set_corrupt("distance reaches before the start of the data");
                return n;
            }
            copy_len_ = len;
            copy_dist_ = dist;
            // Copies what fits. If the buffer fills first, the loop ends and copy_len_ keeps the
            // rest for produce().
            n += copy_match(out.subspan(n));
        }
        return n;
    }

    bool start_block() {
        // The final flag belongs to the block just completed, so it is tested only when the next
        // header would be due.
        if (final_) {
            state_ = State::Done;
            return true;
        }
        final_ = in_.get(1) != 0;
        unsigned type = in_.get(2);
        bool good = true;
        if (type == 0) {
            // The length fields of a stored block start at a byte boundary. NLEN is the complement
            // of LEN: length 5 must come with FFFA.
            in_.align_to_byte();
            uint32_t len = in_.get(16);
            uint32_t nlen = in_.get(16);
            if (in_.ok() && (len ^ 0xFFFF) != nlen) {
                set_corrupt("stored block length check failed");
                return false;
            }
            stored_left_ = len;
            // An empty stored block is valid and goes straight on to the next header.
            state_ = len ? State::Stored : State::BlockStart;
        } else if (type == 1) {
            fixed_codes();
            state_ = State::Coded;
        } else if (type == 2) {
            good = dynamic_codes();
            state_ = State::Coded;
        } else {
            set_corrupt("invalid block type");
            return false;
        }
        // Catches input failures from any header read above, including those on which
        // dynamic_codes() returns false without setting an error.
        if (!in_.ok()) {
            set_error(in_.error());
            return false;
        }
        return good;
    }

    void fixed_codes() {
        uint8_t len[288 + 32];
        std::fill(len, len + 144, 8);
        std::fill(len + 144, len + 256, 9);
        std::fill(len + 256, len + 280, 7);
        std::fill(len + 280, len + 288, 8);
        std::fill(len + 288, len + 320, 5);
        lit_.build(len, 288);
        dist_.build(len + 288, 32);
    }

    bool dynamic_codes() {
        unsigned nlit = in_.get(5) + 257;
        unsigned ndist = in_.get(5) + 1;
        unsigned nclen = in_.get(4) + 4;
        if (nlit > 286) {
            set_corrupt("too many literal/length codes");
            return false;
        }
        uint8_t clen[19] = {};
        for (unsigned i = 0; i < nclen; ++i) clen[kCodeLengthOrder[i]] = static_cast<uint8_t>(in_.get(3));
        PrefixCode cl;
        if (!cl.build(clen, 19)) {
            set_corrupt("invalid code length code");
            return false;
        }
        // Literal and distance lengths form one sequence, as a repeat may run from the first table
        // into the second. The array holds the largest accepted sum, 286 + 32.
        uint8_t len[286 + 32] = {};
        unsigned i = 0;
        while (i < nlit + ndist) {
            int sym = cl.decode(in_);
            if (!in_.ok()) return false;
            unsigned repeat = 0;
            uint8_t value = 0;
            if (sym < 0) {
                set_corrupt("invalid code length code");
                return false;
            } else if (sym < 16) {
                len[i++] = static_cast<uint8_t>(sym);
                continue;
            } else if (sym == 16) {
                if (i == 0) {
                    set_corrupt("code length repeat without a previous length");
                    return false;
                }
                // Symbol 16 repeats the previous length 3 to 6 times; 17 and 18 write zeros, 3 to
                // 10 and 11 to 138 of them.
                value = len[i - 1];
                repeat = 3 + in_.get(2);
            } else if (sym == 17) {
                repeat = 3 + in_.get(3);
            } else {
                repeat = 11 + in_.get(7);
            }
            // Checked before writing, so a repeat cannot run past the declared tables or the
            // array.
            if (i + repeat > nlit + ndist) {
                set_corrupt("code lengths overrun the table");
                return false;
            }
            while (repeat--) len[i++] = value;
        }
        // Without a code for symbol 256 the block could never end. The index is in range because
        // nlit is at least 257.
        if (len[256] == 0) {
            set_corrupt("block without an end code");
            return false;
        }
        if (!lit_.build(len, nlit) || !dist_.build(len + nlit, ndist)) {
            set_corrupt("invalid Huffman code lengths");
            return false;
        }
        return true;
    }

    LsbBitInput in_;
    std::vector<uint8_t> window_;
    uint64_t pos_ = 0;  // bytes produced; the low 16 bits index the window
    State state_ = State::BlockStart;
    bool final_ = false;
    uint32_t stored_left_ = 0;
    uint32_t copy_len_ = 0, copy_dist_ = 0;
    PrefixCode lit_, dist_;
};

}  // namespace

ByteSourcePtr make_deflate64_reader(ByteSourcePtr packed) {
    return std::make_unique<Deflate64Reader>(std::move(packed));
}

}  // namespace ombix
