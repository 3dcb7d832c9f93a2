/*
 * Rebuilds x86 code by turning absolute branch targets back into relative operands. Bcj2Reader
 * copies bytes from the main stream until it meets a branch opcode, asks the range decoder whether
 * the operand was converted, and if so takes a big-endian target from the call or jump stream. All
 * progress is held in members, so an output buffer may end anywhere, even inside an operand.
 */
#include "engine/codecs/sevenzip/bcj2.hpp"

#include <algorithm>
#include <vector>

#include "engine/codecs/codec.hpp"

namespace ombix {

namespace {

constexpr size_t kInput = 64 * 1024;
constexpr uint32_t kTop = 1u << 24;
constexpr unsigned kModelBits = 11;
constexpr unsigned kMoveBits = 5;

// A small pull buffer over one input.
class Input {
public:
    explicit Input(ByteSourcePtr src) : src_(std::move(src)), buf_(kInput) {}
    // The next byte; none at the end.
    IoResult<std::optional<uint8_t>> next() {
        if (pos_ == len_) {
            OMBIX_ASSIGN(size_t n, src_->read(buf_));
            if (n == 0) return std::optional<uint8_t>{};
            pos_ = 0;
            len_ = n;
        }
        return std::optional<uint8_t>(buf_[pos_++]);
    }
    IoResult<uint8_t> byte() {
        OMBIX_ASSIGN(auto b, next());
        if (!b) return fail(IoError::unexpected_eof("BCJ2 stream is cut short"));
        return *b;
    }
    IoResult<uint32_t> be32() {
        uint32_t v = 0;
        for (int i = 0; i < 4; ++i) {
            OMBIX_ASSIGN(uint8_t b, byte());
            v = v << 8 | b;
        }
        return v;
    }

private:
    ByteSourcePtr src_;
    std::vector<uint8_t> buf_;
    size_t pos_ = 0, len_ = 0;
};

// Matches E8, E9, and 0F followed by 80 to 8F. The last form depends on the byte before, so prev_
// has to follow the output.
bool is_jump(uint8_t prev, uint8_t b) { return (b & 0xFE) == 0xE8 || (prev == 0x0F && (b & 0xF0) == 0x80); }

class Bcj2Reader final : public ByteSource {
public:
    Bcj2Reader(std::array<ByteSourcePtr, 4> in, uint64_t size)
        : main_(std::move(in[0])), call_(std::move(in[1])), jump_(std::move(in[2])), rc_(std::move(in[3])),
          size_(size) {
        probs_.fill(1u << (kModelBits - 1));
    }

    IoResult<size_t> read(std::span<uint8_t> buf) override {
        if (auto r = error_.start_read(done_, buf.empty())) return *r;
        size_t n = 0;
        auto st = fill(buf, n);
        if (!st) return error_.deliver(n, st.error());
        if (n == 0) done_ = true;
        return n;
    }

private:
    // n is counted up as bytes are placed, so after a failure read still knows how much of buf is
    // filled.
    IoStatus fill(std::span<uint8_t> buf, size_t& n) {
        if (!started_) {
            // code_ holds 32 bits, so the first of these five bytes is shifted out again.
            for (int i = 0; i < 5; ++i) {
                OMBIX_ASSIGN(uint8_t b, rc_.byte());
                code_ = code_ << 8 | b;
            }
            started_ = true;
        }
        while (n < buf.size() && produced_ < size_) {
            if (pending_len_ > 0) {
                buf[n++] = pending_[4 - pending_len_--];
                ++produced_;
                continue;
            }
            OMBIX_ASSIGN(auto b, main_.next());
            if (!b) return fail(IoError::unexpected_eof("decoded data shorter than declared size"));
            buf[n++] = *b;
            ++produced_;
            // A jump opcode that ends the output has no flag coded for it.
            if (!is_jump(prev_, *b) || produced_ == size_) {
                prev_ = *b;
                continue;
            }
            // E8 has one probability for each possible preceding byte (0 to 255), E9 uses slot 256
            // and the conditional jumps share slot 257.
            uint16_t& p = probs_[*b == 0xE8 ? prev_ : *b == 0xE9 ? 256 : 257];
            OMBIX_ASSIGN(bool converted, bit(p));
            if (!converted) {
                prev_ = *b;
                continue;
            }
            OMBIX_ASSIGN(uint32_t src, (*b == 0xE8 ? call_ : jump_).be32());
            // produced_ + 4 is the offset just past the operand. An E8 at offset 0x10 leaves
            // produced_ at 0x11, so target 0x100 becomes 0x100 - 0x15 = 0xEB, sent out as EB 00 00
            // 00.
            uint32_t dest = src - static_cast<uint32_t>(produced_ + 4);
            for (int i = 0; i < 4; ++i) pending_[i] = static_cast<uint8_t>(dest >> (8 * i));
            pending_len_ = 4;
            // Operand bytes leave through pending_ without the opcode test, so prev_ moves
            // straight to the last of them.
            prev_ = static_cast<uint8_t>(dest >> 24);
        }
        return {};
    }

    // Decodes one adaptive bit. With range_ 0xFFFFFFFF and p 1024 the bound is 0x7FFFFC00: a code_
    // below it gives false and raises p to 1056, any other gives true and lowers p to 992.
    IoResult<bool> bit(uint16_t& p) {
        uint32_t bound = (range_ >> kModelBits) * p;
        bool one;
        if (code_ < bound) {
            range_ = bound;
            p = static_cast<uint16_t>(p + (((1u << kModelBits) - p) >> kMoveBits));
            one = false;
        } else {
            range_ -= bound;
            code_ -= bound;
            p = static_cast<uint16_t>(p - (p >> kMoveBits));
            one = true;
        }
        // The shifts keep p between 31 and 2017, so a single byte is enough to bring range_ back
        // to kTop or above.
        if (range_ < kTop) {
            OMBIX_ASSIGN(uint8_t b, rc_.byte());
            range_ <<= 8;
            code_ = code_ << 8 | b;
        }
        return one;
    }

    Input main_, call_, jump_, rc_;
    uint64_t size_;
    uint64_t produced_ = 0;
    std::array<uint16_t, 258> probs_;
    uint32_t range_ = 0xFFFFFFFF, code_ = 0;
    uint8_t prev_ = 0;
    uint8_t pending_[4] = {};
    int pending_len_ = 0;
    bool started_ = false;
    bool done_ = false;
    codec::DeferredError error_;
};

}  // namespace

ByteSourcePtr make_bcj2_reader(std::array<ByteSourcePtr, 4> inputs, uint64_t size) {
    return std::make_unique<Bcj2Reader>(std::move(inputs), size);
}

}  // namespace ombix
