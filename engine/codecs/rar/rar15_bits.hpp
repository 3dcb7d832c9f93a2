// The bit input of the RAR 1.5 and 2.0 decoders: a file's packed bytes
// read most significant bit first, borrowed from the archive layer for one
// file at a time (both versions start every file on a fresh byte
// boundary, solid or not). Past the end it feeds zero bits and remembers
// consuming them, so a decoder checks ok() once per symbol rather than per
// bit; left_at_least() tells how much real input is still unread, which
// RAR 2.0 needs to see whether a file's data ends with the next file's
// tables.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

#include "engine/io/io.hpp"

namespace ombix::codec::rar {

class Rar15Bits {
public:
    Rar15Bits() : buf_(kCapacity) {}

    // Starts over on a new file's packed bytes.
    void reset(ByteSource& src) {
        src_ = &src;
        pos_ = fill_ = 0;
        bits_ = 0;
        count_ = 0;
        pad_bits_ = 0;
        ended_ = false;
        error_.reset();
    }

    // The next 16 bits, the first at the top, without consuming them.
    uint32_t peek16() {
        if (count_ < 16) refill();
        return static_cast<uint32_t>(bits_ >> 48);
    }
    void drop(unsigned n) {
        if (count_ < n) refill();
        bits_ <<= n;
        count_ -= n;
    }
    // n bits (0 to 16) as a number.
    uint32_t get(unsigned n) {
        if (n == 0) return 0;
        uint32_t v = peek16() >> (16 - n);
        drop(n);
        return v;
    }

    // False once a read failed or bits past the end were consumed.
    bool ok() const { return !error_ && count_ >= pad_bits_; }
    IoError error() const {
        if (error_) return *error_;
        return IoError::invalid_data("RAR data ends early");
    }

    // At least n whole bytes of real input are still unconsumed.
    bool left_at_least(size_t n) {
        if (!ok()) return false;
        size_t have = (count_ - pad_bits_) / 8 + (fill_ - pos_);
        while (have < n && !ended_) {
            if (pos_ > 0) {
                std::memmove(buf_.data(), buf_.data() + pos_, fill_ - pos_);
                fill_ -= pos_;
                pos_ = 0;
            }
            if (!read_more()) break;
            have = (count_ - pad_bits_) / 8 + (fill_ - pos_);
        }
        return have >= n;
    }

private:
    static constexpr size_t kCapacity = 64 * 1024;

    // Reads into the free end of the buffer; false at the end or on error.
    bool read_more() {
        if (ended_ || error_ || fill_ == buf_.size()) return false;
        IoResult<size_t> n = src_->read(std::span<uint8_t>(buf_).subspan(fill_));
        if (!n) {
            error_ = n.error();
            ended_ = true;
            return false;
        }
        if (*n == 0) {
            ended_ = true;
            return false;
        }
        fill_ += *n;
        return true;
    }

    void refill() {
        while (count_ <= 56) {
            if (pos_ == fill_) {
                pos_ = fill_ = 0;
                if (!read_more()) {
                    // Zero padding; consuming it makes ok() false.
                    count_ += 8;
                    pad_bits_ += 8;
                    continue;
                }
            }
            bits_ |= uint64_t{buf_[pos_++]} << (56 - count_);
            count_ += 8;
        }
    }

    ByteSource* src_ = nullptr;
    std::vector<uint8_t> buf_;
    size_t pos_ = 0, fill_ = 0;
    uint64_t bits_ = 0;
    unsigned count_ = 0;
    unsigned pad_bits_ = 0;
    bool ended_ = false;
    std::optional<IoError> error_;
};

}  // namespace ombix::codec::rar
