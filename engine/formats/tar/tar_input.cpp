/*
 * Feeds a tar header reader from a positioned source or a forward-only stream, charging reads
 * against a header budget shared by pointer. A read goes through budgeted(), which asks how much
 * may be read, runs the windowed or buffered read, then books the result. In both inputs position_
 * is the caller's place, not how far the source has been read. Seeking costs no budget: the file
 * input just moves position_, while the stream input has to read and drop bytes.
 */
#include "engine/formats/tar/tar_input.hpp"

#include <algorithm>
#include <cstring>

#include "engine/codecs/codec.hpp"

namespace ombix::tar {

namespace {

IoError seek_back() { return IoError(IoKind::Unsupported, "cannot seek back in a stream"); }

// Runs one budgeted read: asks the budget for the length, reads, books it.
template <class F>
IoResult<size_t> budgeted(HeaderBudget* budget, std::span<uint8_t> buf, F&& read) {
    OMBIX_ASSIGN(size_t want, budget_limit(budget, buf.size()));
    if (want == 0 && !buf.empty()) return size_t{0};  // the input already ended
    OMBIX_ASSIGN(size_t got, read(buf.first(want)));
    budget_account(budget, buf.size(), got);
    return got;
}

}  // namespace

IoResult<size_t> TarFileReader::read(std::span<uint8_t> buf) {
    return budgeted(budget_, buf, [&](std::span<uint8_t> b) { return read_windowed(b); });
}

IoResult<size_t> TarFileReader::read_windowed(std::span<uint8_t> buf) {
    if (buf.empty()) return size_t{0};
    auto in_window = [&] { return position_ >= window_start_ && position_ < window_start_ + window_valid_; };
    if (!in_window()) {
        if (buf.size() >= kWindow) {
            OMBIX_ASSIGN(size_t n, source_->read_at(buf, position_));
            position_ += n;
            return n;
        }
        // The refill size follows use: when 4096 bytes or more of the window were consumed, that
        // mark is doubled, up to 64 KiB, so 4096 leads to 8192 and then 16384. When a seek leaves
        // the window early the mark stays low and the next fill is 4096 again.
        size_t size = window_high_ >= 4096 ? std::min(window_high_ * 2, kWindow) : 4096;
        window_start_ = position_;
        // Emptied before the read, so a failed read does not leave old bytes labelled with the new
        // start.
        window_valid_ = 0;
        window_high_ = 0;
        last_fill_ = size;
        OMBIX_ASSIGN(size_t n, source_->read_at(std::span(window_).first(size), position_));
        window_valid_ = n;
        if (n == 0) return size_t{0};
    }
    size_t at = static_cast<size_t>(position_ - window_start_);
    size_t n = std::min(buf.size(), window_valid_ - at);
    std::memcpy(buf.data(), window_.data() + at, n);
    window_high_ = std::max(window_high_, at + n);
    position_ += n;
    return n;
}

IoResult<uint64_t> TarFileReader::seek(Whence whence, int64_t offset) {
    uint64_t base = whence == Whence::Start ? 0 : whence == Whence::End ? source_->size() : position_;
    // Adding 1 before negating and again after keeps INT64_MIN from overflowing; for -1 it gives
    // 1, which is refused at base 0. A target past the end is accepted here.
    bool bad = offset < 0 ? static_cast<uint64_t>(-(offset + 1)) + 1 > base
                          : static_cast<uint64_t>(offset) > UINT64_MAX - base;
    if (bad) return fail(IoError(IoKind::InvalidInput, "seek before the start"));
    position_ = offset < 0 ? base - (static_cast<uint64_t>(-(offset + 1)) + 1) : base + static_cast<uint64_t>(offset);
    return position_;
}

IoResult<size_t> TarStreamReader::read(std::span<uint8_t> buf) {
    return budgeted(budget_, buf, [&](std::span<uint8_t> b) { return read_buffered(b); });
}

IoResult<size_t> TarStreamReader::read_buffered(std::span<uint8_t> buf) {
    if (buf.empty()) return size_t{0};
    if (pos_ == len_) {
        // The buffer may be passed by only while it is empty, or its unread bytes would be
        // delivered out of order.
        if (buf.size() >= buf_.size()) {
            OMBIX_ASSIGN(size_t n, inner_->read(buf));
            position_ += n;
            return n;
        }
        OMBIX_ASSIGN(size_t n, inner_->read(buf_));
        pos_ = 0;
        len_ = n;
        if (n == 0) return size_t{0};
    }
    size_t n = std::min(buf.size(), len_ - pos_);
    std::memcpy(buf.data(), buf_.data() + pos_, n);
    pos_ += n;
    position_ += n;
    return n;
}

IoResult<uint64_t> TarStreamReader::seek(Whence whence, int64_t offset) {
    uint64_t target;
    if (whence == Whence::End || offset < 0) return fail(seek_back());
    if (whence == Whence::Start) {
        target = static_cast<uint64_t>(offset);
        if (target < position_) return fail(seek_back());
    } else {
        if (static_cast<uint64_t>(offset) > UINT64_MAX - position_) return fail(seek_back());
        target = position_ + static_cast<uint64_t>(offset);
    }
    // Skipping is not header data: the budget is not applied.
    while (position_ < target) {
        if (pos_ == len_) {
            auto n = inner_->read(buf_);
            if (!n) return fail(n.error());
            pos_ = 0;
            len_ = *n;
            // A skip past the end fails here, where the file input's seek would succeed; position_
            // stays at the last byte reached.
            if (*n == 0) return fail(IoError::unexpected_eof());
        }
        size_t n = static_cast<size_t>(std::min<uint64_t>(target - position_, len_ - pos_));
        pos_ += n;
        position_ += n;
    }
    return position_;
}

}  // namespace ombix::tar
