#include "engine/codecs/lzx.hpp"

#include <algorithm>
#include <cstring>

#include "engine/base/bytes.hpp"
#include "engine/codecs/lzh/lzh.hpp"

namespace ombix::lzx {

namespace {

constexpr unsigned kChars = 256;
constexpr unsigned kPretreeSize = 20;
constexpr unsigned kLengthSize = 249;
constexpr unsigned kAlignedSize = 8;
constexpr unsigned kMaxSlots = 50;
constexpr unsigned kMinMatch = 2;

unsigned position_slots(unsigned bits) { return bits == 21 ? 50 : bits == 20 ? 42 : 2 * bits; }

// Footer bits and base offset of every position slot.
struct Slots {
    std::array<uint8_t, kMaxSlots> extra{};
    std::array<uint32_t, kMaxSlots> base{};
    constexpr Slots() {
        for (unsigned i = 0; i < kMaxSlots; ++i) {
            extra[i] = static_cast<uint8_t>(i < 4 ? 0 : std::min(17u, (i - 2) / 2));
            base[i] = i == 0 ? 0 : base[i - 1] + (1u << extra[i - 1]);
        }
    }
};
constexpr Slots kSlots;

const char* const kEof = "reached end of chunk without fully decoding it";
const char* const kBadLengths = "encountered invalid path lengths";
const char* const kEmptyTree = "encountered empty decode tree";

// One canonical Huffman code: its lengths (kept from block to block, as
// the next block's lengths are sent as changes) and its lookup table.
struct Tree {
    Tree(unsigned n, unsigned table_bits)
        : n(n), table_bits(table_bits), len(n), table(size_t{1} << table_bits), left(2 * n), right(2 * n) {}

    // False for lengths that form no complete code; all zero is an empty
    // code, fine until a symbol is needed.
    bool build() {
        empty = std::all_of(len.begin(), len.end(), [](uint8_t l) { return l == 0; });
        return empty || lzh::make_table(len, table_bits, table, left, right);
    }

    unsigned n;
    unsigned table_bits;
    bool empty = true;
    std::vector<uint8_t> len;
    std::vector<uint16_t> table, left, right;
};

}  // namespace

struct Tables {
    explicit Tables(unsigned main_size)
        : main(main_size, 11), length(kLengthSize, 10), aligned(kAlignedSize, 7), pre(kPretreeSize, 8) {}
    Tree main, length, aligned, pre;
};

// The bits of one frame: 16-bit little-endian words, each read from its
// most significant bit. Past the end it reads zero words; overrun() tells
// whether any of them were used. Uncompressed data is read as bytes from
// pos while the bit buffer is empty.
struct LzxDecoder::Bits {
    explicit Bits(std::span<const uint8_t> d) : data(d.data()), size(d.size()) {}

    void refill() {
        while (count <= 48) {
            uint32_t lo = pos < size ? data[pos] : 0;
            uint32_t hi = pos + 1 < size ? data[pos + 1] : 0;
            buf |= uint64_t{lo | hi << 8} << (48 - count);
            pos += 2;
            count += 16;
        }
    }
    uint32_t get(unsigned n) {
        if (n == 0) return 0;
        if (count < n) refill();
        uint32_t v = static_cast<uint32_t>(buf >> (64 - n));
        buf <<= n;
        count -= n;
        return v;
    }
    // The next symbol of a built, non-empty tree.
    unsigned symbol(const Tree& t) {
        if (count < 16) refill();
        unsigned c = t.table[buf >> (64 - t.table_bits)];
        if (c >= t.n)
            c = lzh::walk_tree(c, t.n, buf, uint64_t{1} << (63 - t.table_bits), 16 - t.table_bits, t.left.data(),
                               t.right.data());
        // A complete code always ends on a symbol.
        if (c >= t.n) c = 0;
        buf <<= t.len[c];
        count -= t.len[c];
        return c;
    }
    // To the next 16-bit boundary, taking a whole word when already on one
    // (how stored blocks are aligned); then byte mode.
    void align_to_bytes() {
        if (count == 0) refill();
        unsigned skip = count % 16 ? count % 16 : 16;
        buf <<= skip;
        count -= skip;
        seek(pos - count / 8);
    }
    void seek(size_t p) {
        pos = p;
        buf = 0;
        count = 0;
    }
    size_t left_bytes() const { return pos < size ? size - pos : 0; }
    bool overrun() const { return pos * 8 - count > size * 8; }

    const uint8_t* data;
    size_t size;
    size_t pos = 0;
    uint64_t buf = 0;
    unsigned count = 0;
};

LzxDecoder::LzxDecoder(unsigned window_bits)
    : window_bits_(std::clamp(window_bits, kMinWindowBits, kMaxWindowBits)),
      window_size_(size_t{1} << window_bits_),
      // Never read before it is written: a match reaching before the data
      // is refused.
      window_(pages::allocate(window_size_)),
      t_(std::make_unique<Tables>(kChars + 8 * position_slots(window_bits_))),
      out_(kMaxFrame) {}

LzxDecoder::~LzxDecoder() = default;

bool LzxDecoder::set_error(std::string text) {
    if (error_.empty()) error_ = std::move(text);
    return false;
}

bool LzxDecoder::read_lengths(Bits& in, uint8_t* lens, unsigned first, unsigned last) {
    Tree& pre = t_->pre;
    for (unsigned i = 0; i < kPretreeSize; ++i) pre.len[i] = static_cast<uint8_t>(in.get(4));
    if (in.overrun()) return set_error(kEof);
    if (!pre.build()) return set_error(kBadLengths);
    if (pre.empty) return set_error(kEmptyTree);
    auto changed = [](uint8_t old, unsigned z) { return static_cast<uint8_t>((old + 17 - z) % 17); };
    for (unsigned x = first; x < last;) {
        unsigned z = in.symbol(pre);
        if (z <= 16) {
            lens[x] = changed(lens[x], z);
            ++x;
            continue;
        }
        unsigned run = z == 17 ? 4 + in.get(4) : z == 18 ? 20 + in.get(5) : 4 + in.get(1);
        if (run > last - x) return set_error("found invalid pretree rle element");
        uint8_t value = 0;
        if (z == 19) {
            unsigned z2 = in.symbol(pre);
            if (z2 > 16) return set_error("found invalid pretree element " + std::to_string(z2));
            value = changed(lens[x], z2);
        }
        std::fill_n(lens + x, run, value);
        x += run;
    }
    if (in.overrun()) return set_error(kEof);
    return true;
}

bool LzxDecoder::read_block_header(Bits& in) {
    if (block_ == BlockType::Uncompressed && odd_pad_) {
        in.seek(in.pos + 1);
        odd_pad_ = false;
    }
    unsigned type = in.get(3);
    uint32_t size = in.get(24);
    if (in.overrun()) return set_error(kEof);
    if (type < 1 || type > 3) return set_error("block type " + std::to_string(type) + " is invalid");
    if (size == 0) return set_error("block size 0 is invalid");
    Tables& t = *t_;
    if (type == 3) {
        in.align_to_bytes();
        if (in.left_bytes() < 12) return set_error(kEof);
        for (unsigned i = 0; i < 3; ++i) r_[i] = le32(in.data + in.pos + 4 * i);
        in.seek(in.pos + 12);
    } else {
        if (type == 2) {
            for (unsigned i = 0; i < kAlignedSize; ++i) t.aligned.len[i] = static_cast<uint8_t>(in.get(3));
            if (in.overrun()) return set_error(kEof);
            if (!t.aligned.build()) return set_error(kBadLengths);
        }
        if (!read_lengths(in, t.main.len.data(), 0, kChars)) return false;
        if (!read_lengths(in, t.main.len.data(), kChars, t.main.n)) return false;
        if (!t.main.build()) return set_error(kBadLengths);
        if (t.main.empty) return set_error(kEmptyTree);
        if (!read_lengths(in, t.length.len.data(), 0, kLengthSize)) return false;
        if (!t.length.build()) return set_error(kBadLengths);
    }
    block_ = static_cast<BlockType>(type);
    block_left_ = block_size_ = size;
    return true;
}

bool LzxDecoder::copy_stored(Bits& in, size_t count) {
    if (in.left_bytes() < count) return set_error(kEof);
    const uint8_t* src = in.data + in.pos;
    size_t done = 0;
    while (done < count) {
        size_t k = std::min(count - done, window_size_ - pos_);
        std::memcpy(window_.get() + pos_, src + done, k);
        pos_ = (pos_ + k) & (window_size_ - 1);
        done += k;
    }
    in.seek(in.pos + count);
    produced_ += count;
    return true;
}

// Literals and matches until `count` bytes are made; a match may not run
// past them.
bool LzxDecoder::decode_symbols(Bits& in, size_t count) {
    Tables& t = *t_;
    const bool aligned = block_ == BlockType::Aligned;
    const size_t mask = window_size_ - 1;
    uint8_t* win = window_.get();
    size_t pos = pos_;
    size_t made = 0;
    while (made < count) {
        unsigned sym = in.symbol(t.main);
        if (sym < kChars) {
            win[pos] = static_cast<uint8_t>(sym);
            pos = (pos + 1) & mask;
            ++made;
            continue;
        }
        sym -= kChars;
        unsigned len = (sym & 7) + kMinMatch;
        if ((sym & 7) == 7) {
            if (t.length.empty) return set_error(kEmptyTree);
            len += in.symbol(t.length);
        }
        const unsigned slot = sym >> 3;
        uint32_t off;
        if (slot < 3) {
            off = r_[slot];
            r_[slot] = r_[0];
            r_[0] = off;
        } else {
            const unsigned extra = kSlots.extra[slot];
            off = kSlots.base[slot] - 2;
            if (aligned && extra >= 3) {
                if (t.aligned.empty) return set_error(kEmptyTree);
                if (extra > 3) off += in.get(extra - 3) << 3;
                off += in.symbol(t.aligned);
            } else {
                off += in.get(extra);
            }
            r_[2] = r_[1];
            r_[1] = r_[0];
            r_[0] = off;
        }
        if (len > count - made) {
            if (len > block_left_ - made) return set_error("read more items than available in the block in a single step");
            return set_error("a match runs past the end of the frame");
        }
        if (off == 0 || off > produced_ + made || off > window_size_)
            return set_error("match distance " + std::to_string(off) + " reaches before the start of the data");
        size_t src = (pos - off) & mask;
        if (src + len <= window_size_ && pos + len <= window_size_) {
            // A match shorter than its distance is one copy; a longer one
            // repeats its first `off` bytes, copied a distance at a time.
            // A distance that wraps puts the source just ahead of the
            // target, where the two may overlap: memmove copies as a
            // forward byte loop would.
            if (off == 1) {
                std::memset(win + pos, win[src], len);
            } else {
                for (unsigned i = 0; i < len; i += off)
                    std::memmove(win + pos + i, win + src + i, std::min<size_t>(off, len - i));
            }
            pos += len;
            if (pos == window_size_) pos = 0;
        } else {
            for (unsigned i = 0; i < len; ++i) {
                win[pos] = win[src];
                pos = (pos + 1) & mask;
                src = (src + 1) & mask;
            }
        }
        made += len;
    }
    pos_ = pos;
    produced_ += made;
    return true;
}

// Calls were stored with absolute targets: turn the E8 operands of the
// first 1 GiB back into relative ones.
void LzxDecoder::translate_e8(std::span<uint8_t> frame) {
    if (e8_size_ == 0 || frames_ >= 32768 || frame.size() <= 10) return;
    int64_t cur = static_cast<int64_t>(produced_ - frame.size());
    uint8_t* d = frame.data();
    uint8_t* const end = d + frame.size() - 10;
    while (d < end) {
        // Most bytes are no call: memchr passes over them many at a time.
        auto* hit = static_cast<uint8_t*>(std::memchr(d, 0xE8, static_cast<size_t>(end - d)));
        if (!hit) break;
        cur += hit - d;
        d = hit + 1;
        int64_t abs = static_cast<int32_t>(le32(d));
        if (abs >= -cur && abs < e8_size_) {
            int64_t rel = abs >= 0 ? abs - cur : abs + e8_size_;
            uint32_t v = static_cast<uint32_t>(rel);
            d[0] = static_cast<uint8_t>(v);
            d[1] = static_cast<uint8_t>(v >> 8);
            d[2] = static_cast<uint8_t>(v >> 16);
            d[3] = static_cast<uint8_t>(v >> 24);
        }
        d += 4;
        cur += 5;
    }
}

IoResult<std::span<const uint8_t>> LzxDecoder::decode_frame(std::span<const uint8_t> chunk, size_t out_len) {
    auto failed = [&]() -> IoResult<std::span<const uint8_t>> { return ombix::fail(IoError::invalid_data(error_)); };
    if (!error_.empty()) return failed();
    if (!window_) {
        set_error("not enough memory for the LZX window");
        return failed();
    }
    if (out_len > kMaxFrame) {
        set_error("tried reading a chunk longer than " + std::to_string(kMaxFrame) + " bytes");
        return failed();
    }
    Bits in(chunk);
    if (!header_read_) {
        header_read_ = true;
        if (in.get(1)) {
            uint32_t hi = in.get(16);
            e8_size_ = static_cast<int32_t>(hi << 16 | in.get(16));
        }
    }
    size_t left = out_len;
    while (left > 0) {
        if (block_left_ == 0 && !read_block_header(in)) return failed();
        const size_t run = std::min<size_t>(block_left_, left);
        bool ok = block_ == BlockType::Uncompressed ? copy_stored(in, run) : decode_symbols(in, run);
        if (!ok) return failed();
        block_left_ -= static_cast<uint32_t>(run);
        left -= run;
        if (block_ == BlockType::Uncompressed && block_left_ == 0) odd_pad_ = (block_size_ & 1) != 0;
    }
    if (in.overrun()) {
        set_error(kEof);
        return failed();
    }
    // A stored block of odd length is followed by one pad byte, here or at
    // the start of the next frame's bytes.
    if (block_ == BlockType::Uncompressed && block_left_ == 0 && odd_pad_ && in.left_bytes() > 0) odd_pad_ = false;

    const size_t start = (pos_ - out_len) & (window_size_ - 1);
    const size_t first = std::min(out_len, window_size_ - start);
    std::memcpy(out_.data(), window_.get() + start, first);
    std::memcpy(out_.data() + first, window_.get(), out_len - first);
    std::span<uint8_t> frame(out_.data(), out_len);
    translate_e8(frame);
    ++frames_;
    return std::span<const uint8_t>(frame);
}

}  // namespace ombix::lzx
