/*
 * Decodes Zstandard frames laid end to end into one byte stream. make() prepares the library
 * context before it hands out a reader; read() then refills the input, runs the decompressor and
 * returns once some bytes came out. in_frame_ carries over between reads and separates a finished
 * stream from a truncated one.
 */
#include "engine/codecs/zstd.hpp"

#include <zstd.h>
#include <zstd_errors.h>

namespace ombix {

namespace {
// A block at most (128 KiB) is what the library takes in at a time.
constexpr size_t kInputSize = 128 * 1024;
// The library's default limit: frames needing a larger window are refused.
constexpr unsigned kWindowLogLimit = 27;
}

struct ZstdReader::Context {
    ZSTD_DCtx* dctx = nullptr;
    ~Context() { ZSTD_freeDCtx(dctx); }
};

namespace zstd {

IoError zstd_error(size_t code) {
    switch (ZSTD_getErrorCode(code)) {
    case ZSTD_error_memory_allocation: return IoError(IoKind::OutOfMemory, ZSTD_getErrorName(code));
    case ZSTD_error_frameParameter_windowTooLarge:
        // 1 << 27 bytes shifted down by 20 gives 128 MiB; the constant shapes only this text, as
        // make() sets no limit on the context.
        return codec::unsupported_error("zstd: decoding needs a window larger than " +
                                        std::to_string((1ull << kWindowLogLimit) >> 20) +
                                        " MiB (frame window too large)");
    default: return IoError::other(ZSTD_getErrorName(code));
    }
}

}  // namespace zstd

ZstdReader::ZstdReader(ByteSourcePtr source)
    : StreamDecoder(std::move(source), kInputSize), ctx_(std::make_unique<Context>()) {}

ZstdReader::~ZstdReader() = default;

IoResult<std::unique_ptr<ZstdReader>> ZstdReader::make(ByteSourcePtr source) {
    std::unique_ptr<ZstdReader> r(new ZstdReader(std::move(source)));
    r->ctx_->dctx = ZSTD_createDCtx();
    if (r->ctx_->dctx == nullptr) return fail(IoError(IoKind::OutOfMemory, "zstd: out of memory"));
    size_t rc = ZSTD_initDStream(r->ctx_->dctx);
    if (!ZSTD_isError(rc)) rc = ZSTD_DCtx_loadDictionary(r->ctx_->dctx, nullptr, 0);
    if (ZSTD_isError(rc)) return fail(zstd::zstd_error(rc));
    return r;
}

IoResult<size_t> ZstdReader::read(std::span<uint8_t> buf) {
    if (auto r = start_read(buf)) return std::move(*r);
    ZSTD_outBuffer out{buf.data(), buf.size(), 0};
    for (;;) {
        OMBIX_TRY(refill());
        // Input that ends between frames is a normal end; an empty source counts as one, since
        // in_frame_ starts false.
        if (input_.used_up() && !in_frame_) {
            done_ = true;
            return 0;
        }
        ZSTD_inBuffer in{input_.next(), input_.available(), 0};
        size_t rc = ZSTD_decompressStream(ctx_->dctx, &out, &in);
        input_.pos += in.pos;
        if (ZSTD_isError(rc)) return error_.deliver(out.pos, zstd::zstd_error(rc));
        // 0: a frame has ended and is fully flushed; anything else: inside one.
        in_frame_ = rc != 0;
        if (out.pos > 0) return out.pos;
        // Checked only after a call that produced nothing: with the input gone the library may
        // still hold output, which must be handed out before the frame counts as cut short.
        if (input_.used_up() && input_.ended && in_frame_)
            return fail(IoError::unexpected_eof("incomplete frame"));
    }
}

}  // namespace ombix
