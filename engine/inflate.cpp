#include "inflate.hpp"

#include <zlib.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <string>

#include "codec.hpp"

namespace ombix {

namespace {

constexpr uint64_t kMinBuffer = 4 * 1024;
constexpr uint64_t kMaxBuffer = 1024 * 1024;

int window_bits(InflateMode mode) {
    switch (mode) {
    case InflateMode::Raw: return -15;
    case InflateMode::Zlib: return 15;
    case InflateMode::Gzip: break;
    }
    return 31;
}

}  // namespace

namespace inflate {

IoError zlib_error(int code, const char* message) {
    IoKind kind = code == Z_MEM_ERROR ? IoKind::OutOfMemory
                  : code == Z_BUF_ERROR ? IoKind::UnexpectedEof
                                        : IoKind::InvalidData;
    if (message != nullptr) return IoError(kind, std::string("deflate: ") + message);
    switch (code) {
    case Z_NEED_DICT: return IoError(kind, "deflate stream needs a preset dictionary");
    case Z_BUF_ERROR: return IoError(kind, "deflate data is truncated");
    case Z_MEM_ERROR: return IoError(kind, "zlib: out of memory");
    case Z_DATA_ERROR: return IoError(kind, "corrupt deflate stream");
    default: return IoError(kind, "zlib error " + std::to_string(code));
    }
}

}  // namespace inflate

InflateReader::InflateReader(ByteSourcePtr source, InflateMode mode, std::optional<uint64_t> size_hint)
    : owned_(std::move(source)), source_(owned_.get()), mode_(mode) {
    init(size_hint);
}

InflateReader::InflateReader(ByteSource& source, InflateMode mode, std::optional<uint64_t> size_hint)
    : source_(&source), mode_(mode) {
    init(size_hint);
}

void InflateReader::init(std::optional<uint64_t> size_hint) {
    uint64_t size = size_hint ? std::clamp(*size_hint, kMinBuffer, kMaxBuffer) : kMaxBuffer;
    input_.resize(static_cast<size_t>(size));
    stream_ = std::make_unique<z_stream_s>();
    std::memset(stream_.get(), 0, sizeof(z_stream_s));
    int rc = inflateInit2(stream_.get(), window_bits(mode_));
    if (rc != Z_OK) {
        pending_error_ = inflate::zlib_error(rc, stream_->msg);
        return;
    }
    stream_live_ = true;
}

InflateReader::~InflateReader() {
    if (stream_live_) inflateEnd(stream_.get());
}

IoResult<std::unique_ptr<InflateReader>> InflateReader::make(ByteSourcePtr source, InflateMode mode,
                                                             std::optional<uint64_t> size_hint) {
    auto r = std::make_unique<InflateReader>(std::move(source), mode, size_hint);
    if (!r->stream_live_) return fail(std::move(*r->pending_error_));
    return r;
}

IoStatus InflateReader::refill() {
    if (pos_ < fill_ || input_ended_) return {};
    OMBIX_ASSIGN(size_t n, codec::read_retry(*source_, input_));
    pos_ = 0;
    fill_ = n;
    if (n == 0) input_ended_ = true;
    return {};
}

IoResult<size_t> InflateReader::read(std::span<uint8_t> buf) {
    if (pending_error_) {
        IoError e = std::move(*pending_error_);
        pending_error_.reset();
        done_ = true;
        return fail(std::move(e));
    }
    if (buf.empty() || done_) return 0;
    // zlib counts in 32 bits.
    if (buf.size() > UINT_MAX) buf = buf.first(UINT_MAX);
    size_t produced = 0;
    for (;;) {
        OMBIX_TRY(refill());
        if (pos_ == fill_ && input_ended_) return fail(IoError::unexpected_eof("deflate data is truncated"));

        z_stream_s& z = *stream_;
        uInt avail_in = static_cast<uInt>(std::min<uint64_t>(fill_ - pos_, UINT_MAX));
        z.next_in = input_.data() + pos_;
        z.avail_in = avail_in;
        z.next_out = buf.data() + produced;
        z.avail_out = static_cast<uInt>(buf.size() - produced);
        int rc = ::inflate(&z, Z_NO_FLUSH);
        pos_ += avail_in - z.avail_in;
        produced = buf.size() - z.avail_out;

        if (rc == Z_OK || rc == Z_BUF_ERROR) {
            if (produced == 0) continue;
            return produced;
        }
        if (rc == Z_STREAM_END) {
            if (mode_ != InflateMode::Gzip) {
                done_ = true;
                return produced;
            }
            // Another gzip member may follow.
            OMBIX_TRY(refill());
            if (pos_ == fill_) {
                done_ = true;
                return produced;
            }
            if (input_[pos_] != 0x1F) {
                done_ = true;
                return produced;
            }
            if (pos_ + 1 == fill_) {
                input_[0] = 0x1F;
                OMBIX_ASSIGN(size_t n, codec::read_retry(*source_, std::span(input_).subspan(1)));
                pos_ = 0;
                fill_ = 1 + n;
                if (n == 0) {
                    input_ended_ = true;
                    done_ = true;
                    return produced;
                }
            }
            if (input_[pos_ + 1] != 0x8B) {
                done_ = true;
                return produced;
            }
            int reset = inflateReset(&z);
            if (reset != Z_OK) return fail(inflate::zlib_error(reset, z.msg));
            if (produced == 0) continue;
            return produced;
        }
        IoError e = inflate::zlib_error(rc, z.msg);
        if (produced == 0) return fail(std::move(e));
        pending_error_ = std::move(e);
        return produced;
    }
}

}  // namespace ombix
