/*
 * Hands out a file's unpacked bytes from a circular window, calling the derived class's decoder
 * whenever no decoded bytes are left to copy. begin_file must come before read, and for a solid
 * file the one before it must be decoded to its end. An error stays in error_ and makes later
 * calls to both fail.
 */
#include "engine/codecs/rar/rar15_window.hpp"

#include <algorithm>
#include <cstring>
#include <new>
#include <string>

namespace ombix::codec::rar {

IoResult<std::unique_ptr<uint8_t[]>> allocate_window(uint32_t size) {
    std::unique_ptr<uint8_t[]> w(new (std::nothrow) uint8_t[size]);
    if (!w) {
        return std::unexpected(
            IoError(IoKind::OutOfMemory, "cannot allocate a RAR window of " + std::to_string(size) + " bytes"));
    }
    return w;
}

IoStatus WindowUnpacker::begin_file(ByteSource& packed, std::optional<uint64_t> size, bool solid) {
    if (error_) return fail(*error_);
    if (solid && started_ && !complete_) {
        // The state the next file builds on is only there once the one
        // before it was decoded to its end.
        error_ = IoError(IoKind::InvalidInput, "a solid RAR file begun before the one before it was decoded");
        return fail(*error_);
    }
    in_.reset(packed);
    // A solid file that comes first has no earlier state to build on, so it starts afresh too.
    if (!solid || !started_) {
        reset_stream();
        pos_ = 0;
        total_ = 0;
    }
    // Counting starts at total_, which skips bytes the previous file decoded but never handed out.
    delivered_ = total_;
    file_start_ = total_;
    size_ = size;
    started_ = true;
    complete_ = false;
    file_begun();
    return {};
}

IoResult<size_t> WindowUnpacker::read(std::span<uint8_t> out) {
    if (error_) return fail(*error_);
    if (!started_) return fail(IoError(IoKind::InvalidInput, "no RAR file begun"));
    size_t n = 0;
    while (n < out.size()) {
        uint64_t can = pending();
        if (size_) can = std::min(can, *size_ - (delivered_ - file_start_));
        if (can > 0) {
            uint32_t at = static_cast<uint32_t>(delivered_) & mask_;
            // A copy stops at the window's end: with a mask_ of 0xFFFF and `at` 65000 it takes at
            // most 536 bytes, and the next turn goes on from place 0.
            size_t k = static_cast<size_t>(std::min<uint64_t>({can, out.size() - n, uint64_t{mask_} + 1 - at}));
            std::memcpy(out.data() + n, win_.get() + at, k);
            delivered_ += k;
            n += k;
            continue;
        }
        if (complete_) break;
        // Leave room in the window for the longest match past the chunk.
        if (!decode((uint64_t{mask_} + 1) / 2)) {
            if (!error_) error_ = IoError::invalid_data("damaged RAR data");
            // Bytes already copied are returned first; the next call reports the error.
            if (n > 0) return n;
            return fail(*error_);
        }
        if (!more()) {
            complete_ = true;
            file_complete();
        }
    }
    return n;
}

}  // namespace ombix::codec::rar
