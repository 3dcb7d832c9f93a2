#include "engine/codecs/inflate.hpp"

#include <zlib.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <string>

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
    input_ = codec::InputBuffer(static_cast<size_t>(size));
    stream_ = std::make_unique<z_stream_s>();
    std::memset(stream_.get(), 0, sizeof(z_stream_s));
    int rc = inflateInit2(stream_.get(), window_bits(mode_));
    if (rc != Z_OK) {
        error_.keep(inflate::zlib_error(rc, stream_->msg));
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
    if (!r->stream_live_) return fail(r->error_.take());
    return r;
}

// After a gzip member: another one follows when the next bytes are 1F 8B;
// anything else after the last member is ignored unread. Returns the count
// to hand back now, or SIZE_MAX to go on decoding in this call.
IoResult<size_t> InflateReader::next_member(size_t produced) {
    OMBIX_TRY(input_.refill(*source_));
    if (input_.used_up() || input_.data[input_.pos] != 0x1F) {
        done_ = true;
        return produced;
    }
    if (input_.available() == 1) {
        // The 1F ends the buffer: keep it and read on behind it.
        input_.data[0] = 0x1F;
        OMBIX_ASSIGN(size_t n, codec::read_retry(*source_, std::span(input_.data).subspan(1)));
        input_.pos = 0;
        input_.fill = 1 + n;
        if (n == 0) {
            input_.ended = true;
            done_ = true;
            return produced;
        }
    }
    if (input_.data[input_.pos + 1] != 0x8B) {
        done_ = true;
        return produced;
    }
    int rc = inflateReset(stream_.get());
    if (rc != Z_OK) return fail(inflate::zlib_error(rc, stream_->msg));
    return produced == 0 ? SIZE_MAX : produced;
}

IoResult<size_t> InflateReader::read(std::span<uint8_t> buf) {
    if (auto r = error_.start_read(done_, buf.empty())) return std::move(*r);
    // zlib counts in 32 bits.
    if (buf.size() > UINT_MAX) buf = buf.first(UINT_MAX);
    z_stream_s& z = *stream_;
    for (;;) {
        OMBIX_TRY(input_.refill(*source_));
        if (input_.used_up()) return fail(IoError::unexpected_eof("deflate data is truncated"));

        uInt avail_in = static_cast<uInt>(std::min<size_t>(input_.available(), UINT_MAX));
        z.next_in = input_.data.data() + input_.pos;
        z.avail_in = avail_in;
        z.next_out = buf.data();
        z.avail_out = static_cast<uInt>(buf.size());
        int rc = ::inflate(&z, Z_NO_FLUSH);
        input_.pos += avail_in - z.avail_in;
        size_t produced = buf.size() - z.avail_out;

        if (rc == Z_OK || rc == Z_BUF_ERROR) {
            if (produced == 0) continue;
            return produced;
        }
        if (rc == Z_STREAM_END) {
            if (mode_ != InflateMode::Gzip) {
                done_ = true;
                return produced;
            }
            OMBIX_ASSIGN(size_t n, next_member(produced));
            if (n == SIZE_MAX) continue;
            return n;
        }
        return error_.deliver(produced, inflate::zlib_error(rc, z.msg));
    }
}

}  // namespace ombix
