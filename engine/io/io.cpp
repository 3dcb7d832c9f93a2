/*
 * Builds whole-buffer, whole-stream and skipping operations on a source's partial reads, and
 * implements the in-memory and buffered sources. The loops take a count of 0 as the end, so they
 * must never pass an empty buffer to read.
 */
#include "engine/io/io.hpp"

#include <algorithm>
#include <cstring>

namespace ombix::io {

IoResult<size_t> read_full(ByteSource& src, std::span<uint8_t> buf) {
    return fill(buf, [&](std::span<uint8_t> rest, size_t) { return src.read(rest); });
}

IoStatus read_exact(ByteSource& src, std::span<uint8_t> buf) {
    OMBIX_ASSIGN(size_t got, read_full(src, buf));
    if (got < buf.size()) return fail(IoError::unexpected_eof());
    return {};
}

IoResult<uint64_t> read_to_end(ByteSource& src, std::vector<uint8_t>& out) {
    // The room grows geometrically and is kept between reads, so a source
    // that hands out a few bytes per read costs no zero-filling per read.
    const size_t start = out.size();
    size_t filled = start;
    for (;;) {
        // Growing whenever the room is full keeps the span below non-empty. An empty out first
        // gets 64 KiB, then 128 KiB.
        if (filled == out.size()) out.resize(std::max<size_t>(64 * 1024, out.size() * 2));
        auto n = src.read(std::span(out).subspan(filled));
        if (!n) {
            // Drops the unused room but keeps the bytes read before the error.
            out.resize(filled);
            return fail(n.error());
        }
        if (*n == 0) {
            out.resize(filled);
            return filled - start;
        }
        filled += *n;
    }
}

IoStatus skip(ByteSource& src, uint64_t n) {
    uint8_t buf[64 * 1024];
    while (n > 0) {
        // For n = 100000 the first read asks for 65536 bytes; if it gets them, the next asks for
        // 34464.
        size_t want = static_cast<size_t>(std::min<uint64_t>(n, sizeof buf));
        auto got = src.read(std::span(buf, want));
        if (!got) return fail(got.error());
        if (*got == 0) return fail(IoError::unexpected_eof());
        n -= *got;
    }
    return {};
}

IoResult<uint64_t> copy(ByteSource& src, ByteSink& dst) {
    std::vector<uint8_t> buf(256 * 1024);
    uint64_t total = 0;
    for (;;) {
        auto n = src.read(buf);
        if (!n) return fail(n.error());
        if (*n == 0) return total;
        OMBIX_TRY(dst.write_all(std::span(buf.data(), *n)));
        total += *n;
    }
}

IoResult<size_t> MemorySource::read(std::span<uint8_t> buf) {
    // pos_ never passes data_.size(), so the subtraction cannot wrap; at the end n is 0, which
    // reports the end.
    size_t n = std::min(buf.size(), data_.size() - pos_);
    if (n) std::memcpy(buf.data(), data_.data() + pos_, n);
    pos_ += n;
    return n;
}

IoResult<size_t> SpanSource::read(std::span<uint8_t> buf) {
    size_t n = std::min(buf.size(), data_.size() - pos_);
    if (n) std::memcpy(buf.data(), data_.data() + pos_, n);
    pos_ += n;
    return n;
}

IoResult<size_t> BufferedReader::read(std::span<uint8_t> out) {
    if (out.empty()) return 0;
    // The buffer must be used up before a read may bypass it, or bytes would come out of order.
    // With 10 bytes left, a large read gets those 10 and the next one goes straight to inner_. The
    // bypass leaves pos_ and len_ equal, so the buffer still counts as empty.
    if (pos_ == len_) {
        // Large reads bypass the buffer.
        if (out.size() >= buf_.size()) return inner_->read(out);
        OMBIX_ASSIGN(size_t n, inner_->read(buf_));
        pos_ = 0;
        len_ = n;
        if (n == 0) return 0;
    }
    size_t n = std::min(out.size(), len_ - pos_);
    std::memcpy(out.data(), buf_.data() + pos_, n);
    pos_ += n;
    return n;
}

}  // namespace ombix::io
