#include "engine/codecs/xz.hpp"

#include <algorithm>

#include "engine/codecs/codec.hpp"
#include "engine/base/pool.hpp"
#include "engine/codecs/libs.hpp"

namespace ombix {

namespace {

constexpr size_t kInputSize = 1024 * 1024;
constexpr uint64_t kThreadingLimit = 512ull << 20;

using LzipDecoderFn = lzma_ret (*)(lzma_stream*, uint64_t, uint32_t);

// Older liblzma versions lack the lzip decoder, so it is found at run time.
LzipDecoderFn find_lzip_decoder() {
    static const auto fn =
        reinterpret_cast<LzipDecoderFn>(dynlib::optional_symbol("liblzma.so.5", "lzma_lzip_decoder"));
    return fn;
}

}  // namespace

struct XzReader::Stream {
    lzma_stream s = LZMA_STREAM_INIT;
    ~Stream() { codec::lzma().lzma_end(&s); }
};

struct xz::ChunkDecoder::Stream {
    lzma_stream s = LZMA_STREAM_INIT;
    ~Stream() { codec::lzma().lzma_end(&s); }
};

namespace xz {

IoError lzma_error(int code, std::string_view name) {
    std::string n(name);
    switch (code) {
    case LZMA_MEM_ERROR: return IoError(IoKind::OutOfMemory, "liblzma: out of memory");
    case LZMA_MEMLIMIT_ERROR:
        return codec::unsupported_error(n + ": decoding needs more than " + std::to_string(kMemoryLimit >> 30) +
                                        " GiB of memory (dictionary too large)");
    case LZMA_FORMAT_ERROR: return IoError::invalid_data("not an " + n + " stream");
    case LZMA_OPTIONS_ERROR: return IoError::invalid_data("unsupported " + n + " options");
    case LZMA_DATA_ERROR: return IoError::invalid_data(n + " data is corrupt");
    case LZMA_BUF_ERROR: return IoError::unexpected_eof(n + " data is truncated");
    default: return IoError::other("liblzma error");
    }
}

uint32_t decoder_threads() {
    return static_cast<uint32_t>(std::clamp<size_t>(pool::online_processors(1), 1, 8));
}

ChunkDecoder::ChunkDecoder() : stream_(std::make_unique<Stream>()) {}
ChunkDecoder::~ChunkDecoder() = default;

IoStatus ChunkDecoder::decode(std::span<const uint8_t> chunk, std::span<uint8_t> out) {
    lzma_stream& s = stream_->s;
    lzma_ret rc = codec::lzma().lzma_stream_decoder(&s, kMemoryLimit, 0);
    if (rc != LZMA_OK) return fail(lzma_error(rc, "xz"));
    s.next_in = chunk.data();
    s.avail_in = chunk.size();
    s.next_out = out.data();
    s.avail_out = out.size();
    rc = codec::lzma().lzma_code(&s, LZMA_FINISH);
    bool room_left = s.avail_out > 0;
    switch (rc) {
    case LZMA_STREAM_END:
        if (room_left) return fail(IoError::invalid_data("xz stream is shorter than stated"));
        return {};
    case LZMA_OK:
    case LZMA_BUF_ERROR:
        if (!room_left) return fail(IoError::invalid_data("xz stream is longer than stated"));
        return fail(lzma_error(LZMA_BUF_ERROR, "xz"));
    default: return fail(lzma_error(rc, "xz"));
    }
}

}  // namespace xz

XzReader::XzReader(ByteSourcePtr source, std::string name)
    : StreamDecoder(std::move(source), kInputSize), name_(std::move(name)), stream_(std::make_unique<Stream>()) {}

XzReader::~XzReader() = default;

IoResult<std::unique_ptr<XzReader>> XzReader::make(ByteSourcePtr source, XzFormat format, bool concatenated) {
    LzipDecoderFn lzip = nullptr;
    if (format == XzFormat::Lzip) {
        lzip = find_lzip_decoder();
        if (lzip == nullptr) return fail(codec::unsupported_error("this system's liblzma cannot read lzip"));
    }
    const char* name = format == XzFormat::Xz ? "xz" : format == XzFormat::LzmaAlone ? "lzma" : "lzip";
    std::unique_ptr<XzReader> r(new XzReader(std::move(source), name));
    lzma_ret rc = LZMA_OK;
    switch (format) {
    case XzFormat::Xz: {
        lzma_mt mt{};
        mt.flags = concatenated ? LZMA_CONCATENATED : 0;
        mt.threads = xz::decoder_threads();
        mt.timeout = 0;
        mt.memlimit_threading = kThreadingLimit;
        mt.memlimit_stop = xz::kMemoryLimit;
        rc = codec::lzma().lzma_stream_decoder_mt(&r->stream_->s, &mt);
        break;
    }
    case XzFormat::LzmaAlone: rc = codec::lzma().lzma_alone_decoder(&r->stream_->s, xz::kMemoryLimit); break;
    case XzFormat::Lzip: rc = lzip(&r->stream_->s, xz::kMemoryLimit, LZMA_CONCATENATED); break;
    }
    if (rc != LZMA_OK) return fail(xz::lzma_error(rc, r->name_));
    return r;
}

IoResult<size_t> XzReader::read(std::span<uint8_t> buf) {
    if (auto r = start_read(buf)) return std::move(*r);
    lzma_stream& s = stream_->s;
    for (;;) {
        OMBIX_TRY(refill());
        s.next_in = input_.next();
        s.avail_in = input_.available();
        s.next_out = buf.data();
        s.avail_out = buf.size();
        lzma_ret rc = codec::lzma().lzma_code(&s, input_.ended ? LZMA_FINISH : LZMA_RUN);
        input_.pos = input_.fill - s.avail_in;
        size_t produced = buf.size() - s.avail_out;
        if (rc == LZMA_OK) {
            if (produced != 0) return produced;
            continue;
        }
        if (rc == LZMA_STREAM_END) {
            done_ = true;
            return produced;
        }
        return error_.deliver(produced, xz::lzma_error(rc, name_));
    }
}

}  // namespace ombix
