// The part the RAR 1.5 and 2.0 decoders share: the sliding window, the
// bytes of one file handed out of it, and the solid-stream bookkeeping.
// A decoder derived from it writes literals and matches into the window
// through put() and copy() and decodes in chunks on demand; read() hands
// out exactly the file's size, and whatever a last match wrote past it
// stays in the window for the next solid file, as the format has it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "engine/codecs/rar/rar15_bits.hpp"
#include "engine/codecs/rar/unpack.hpp"

namespace ombix::codec::rar {

class WindowUnpacker : public Unpacker {
public:
    IoStatus begin_file(ByteSource& packed, std::optional<uint64_t> size, bool solid) final;
    IoResult<size_t> read(std::span<uint8_t> out) final;

protected:
    // `window` holds `window_size` bytes, a power of two.
    WindowUnpacker(std::unique_ptr<uint8_t[]> window, uint32_t window_size)
        : win_(std::move(window)), mask_(window_size - 1) {}

    // Forgets every state of the stream (a file that is not solid).
    virtual void reset_stream() = 0;
    // Called as every file begins, after reset_stream() where it is not
    // solid.
    virtual void file_begun() {}
    // Decodes until at least `want` bytes wait to be read or the file is
    // complete (more() false); false on damage, with damage() called.
    virtual bool decode(uint64_t want) = 0;
    // Called once the file's bytes are all made, before the next file.
    virtual void file_complete() {}

    // Bytes made and not yet read.
    uint64_t pending() const { return total_ - delivered_; }
    // Whether the file still needs bytes: its size is not reached, or, when
    // the size is unknown, packed input remains.
    bool more() {
        if (size_) return total_ - file_start_ < *size_;
        return in_.left_at_least(1);
    }
    void put(uint8_t b) {
        win_[pos_] = b;
        pos_ = (pos_ + 1) & mask_;
        ++total_;
    }
    // A match; false (after damage()) when it reaches before the first byte
    // of the stream.
    bool copy(uint32_t distance, uint32_t length) {
        if (length == 0) return true;
        if (distance == 0 || distance > total_) return damage("RAR match reaches before the start of the data");
        uint8_t* w = win_.get();
        uint32_t from = (pos_ - distance) & mask_;
        if (from + length <= mask_ && pos_ + length <= mask_ && distance >= length) {
            // No wrap and no overlap: the common case in one go.
            std::copy_n(w + from, length, w + pos_);
            pos_ += length;
        } else {
            for (uint32_t i = 0; i < length; ++i) {
                w[pos_] = w[from];
                pos_ = (pos_ + 1) & mask_;
                from = (from + 1) & mask_;
            }
        }
        total_ += length;
        return true;
    }
    // Records damage; always false.
    bool damage(const char* text) {
        if (!error_) error_ = IoError::invalid_data(text);
        return false;
    }
    bool damage(IoError e) {
        if (!error_) error_ = std::move(e);
        return false;
    }

    Rar15Bits in_;

private:
    std::unique_ptr<uint8_t[]> win_;
    uint32_t mask_;
    uint32_t pos_ = 0;
    uint64_t total_ = 0;       // bytes made since the stream began
    uint64_t delivered_ = 0;   // of those, read or passed over
    uint64_t file_start_ = 0;  // total_ when the current file began
    std::optional<uint64_t> size_;
    bool started_ = false;
    bool complete_ = false;
    std::optional<IoError> error_;
};

// The window of `size` bytes, or an error naming the size.
IoResult<std::unique_ptr<uint8_t[]>> allocate_window(uint32_t size);

}  // namespace ombix::codec::rar
