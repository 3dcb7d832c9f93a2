// Shared plumbing of the engine's own block decoders: LSB-first and
// MSB-first bit readers over an owned compressed source, and the
// byte-source frame that returns decoded bytes before the error that
// stopped them.
#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <vector>

#include "engine/base/bytes.hpp"
#include "engine/codecs/codec.hpp"
#include "engine/io/io.hpp"

namespace ombix {

// The input side both bit readers share: an owned source read through a
// buffer, with the first read failure kept.
class BitSource {
protected:
    BitSource(ByteSourcePtr src, size_t capacity) : src_(std::move(src)), in_(capacity) {}

    // Refills an empty buffer; false at the end of the input or on failure.
    bool fetch() {
        if (error_) return false;
        if (auto st = in_.refill(*src_); !st) {
            error_ = st.error();
            return false;
        }
        return !in_.used_up();
    }

    ByteSourcePtr src_;
    codec::InputBuffer in_;
    std::optional<IoError> error_;
};

// Reads bits least significant first. Past the end of the input it feeds
// zero bits and remembers that it did, so decoders can run a whole symbol
// without checking every bit and look at ok() once per symbol.
class LsbBitInput : private BitSource {
public:
    explicit LsbBitInput(ByteSourcePtr src, size_t capacity = 64 * 1024) : BitSource(std::move(src), capacity) {}

    // The next n bits (n <= 32) without consuming them.
    uint32_t peek(unsigned n) {
        if (count_ < n) fill();
        return static_cast<uint32_t>(bits_ & ((uint64_t{1} << n) - 1));
    }
    void drop(unsigned n) {
        bits_ >>= n;
        count_ -= n;
    }
    uint32_t get(unsigned n) {
        uint32_t v = peek(n);
        drop(n);
        return v;
    }
    void align_to_byte() { drop(count_ % 8); }

    // Copies whole bytes (the reader must be byte aligned); returns how many
    // came from the input, short only at its end or on a read error.
    size_t read_bytes(std::span<uint8_t> out) {
        size_t n = 0;
        while (n < out.size() && count_ >= 8 && count_ > pad_bits_) {
            out[n++] = static_cast<uint8_t>(get(8));
        }
        while (n < out.size() && count_ == 0) {
            if (in_.used_up() && !fetch()) break;
            size_t k = std::min(out.size() - n, in_.available());
            std::memcpy(out.data() + n, in_.next(), k);
            in_.pos += k;
            n += k;
        }
        return n;
    }

    // False once a read failed or bits past the end were consumed.
    bool ok() const { return !error_ && count_ >= pad_bits_; }
    // The failure once ok() is false.
    IoError error() const {
        if (error_) return *error_;
        return IoError::invalid_data("compressed data ends early");
    }

private:
    void fill() {
        while (count_ <= 56) {
            if (in_.used_up() && !fetch()) {
                // Zero padding; consuming it makes ok() false.
                count_ += 8;
                pad_bits_ += 8;
                continue;
            }
            bits_ |= uint64_t{in_.data[in_.pos++]} << count_;
            count_ += 8;
        }
    }
    uint64_t bits_ = 0;
    unsigned count_ = 0;
    unsigned pad_bits_ = 0;
};

// Reads bits most significant first (the LZH family: LHA, ARJ). The
// buffer is kept above 56 bits, so one refill covers a whole symbol with
// its extra bits. Past the end of the input it feeds up to pad_limit zero
// bytes (encoders may stop a few bits short of the last symbol); needing
// more makes ok() false. Not thread-safe; one decoder owns it.
class MsbBitInput : private BitSource {
public:
    MsbBitInput(ByteSourcePtr src, size_t capacity, unsigned pad_limit)
        : BitSource(std::move(src), capacity), pad_limit_(pad_limit) {}

    // Tops the buffer up to more than 56 bits.
    void refill() {
        if (count_ > 56) return;
        if (in_.available() >= 8) {
            // Whole bytes at once: load 8, keep the ones that fit.
            uint64_t w = be64(in_.next());
            unsigned take = (64 - count_) / 8;
            bits_ |= w >> count_;
            count_ += take * 8;
            in_.pos += take;
            if (count_ < 64) bits_ &= ~(~uint64_t{0} >> count_);
            return;
        }
        while (count_ <= 56) {
            if (in_.used_up() && !fetch()) {
                if (pad_ == pad_limit_) overrun_ = true;
                else ++pad_;
                count_ += 8;  // zero bits
                continue;
            }
            bits_ |= uint64_t{in_.data[in_.pos++]} << (56 - count_);
            count_ += 8;
        }
    }
    // The next n bits (1 <= n <= 32) without consuming them.
    uint32_t peek(unsigned n) {
        if (count_ < n) refill();
        return static_cast<uint32_t>(bits_ >> (64 - n));
    }
    // The whole bit buffer, next bit at the top (after refill()).
    uint64_t window() const { return bits_; }
    void drop(unsigned n) {
        bits_ <<= n;
        count_ -= n;
    }
    // n bits (0 <= n <= 32) as a number.
    uint32_t get(unsigned n) {
        if (n == 0) return 0;
        uint32_t v = peek(n);
        drop(n);
        return v;
    }

    // False once a read failed or more zero bytes than allowed were needed.
    bool ok() const { return !error_ && !overrun_; }
    // The failure once ok() is false.
    IoError error() const {
        if (error_) return *error_;
        return IoError::invalid_data("compressed data is cut short");
    }

private:
    uint64_t bits_ = 0;
    unsigned count_ = 0;
    unsigned pad_ = 0;
    unsigned pad_limit_;
    bool overrun_ = false;
};

// A decoder as a byte source: produce() fills part of the buffer and may
// record an error; bytes made before the error are returned first, the
// error on every later call.
class DecoderSource : public codec::DecoderBase {
public:
    IoResult<size_t> read(std::span<uint8_t> out) final {
        if (const IoError* e = error_.held()) return fail(*e);
        if (out.empty()) return 0;
        size_t n = produce(out);
        if (n == 0) {
            if (const IoError* e = error_.held()) return fail(*e);
        }
        return n;
    }

protected:
    virtual size_t produce(std::span<uint8_t> out) = 0;
    // Keeps the first error only.
    void set_error(IoError e) {
        if (!error_.pending()) error_.keep(std::move(e));
    }
    void set_corrupt(const char* text) { set_error(IoError::invalid_data(text)); }
    bool failed() const { return error_.pending(); }
};

}  // namespace ombix
