/*
 * Turns three LZMA-family formats into one kind of byte source: make() opens the decoder for the
 * format and wraps it, and later reads go straight to that inner source. ChunkDecoder runs the
 * same xz decoder over chunks whose decoded size is known. lzma_error() only translates codes and
 * takes no part in decoding here.
 */
#include "engine/codecs/xz.hpp"

#include <algorithm>

#include "engine/base/pool.hpp"
#include "engine/codecs/codec.hpp"
#include "engine/codecs/libs.hpp"
#include "engine/codecs/lzma/containers.hpp"

namespace ombix {

namespace xz {

// A string_view need not end in a null byte, so the copy supplies the C string that two helpers
// take.
IoError lzma_error(int code, std::string_view name) {
    std::string n(name);
    switch (code) {
    case LZMA_MEM_ERROR: return IoError(IoKind::OutOfMemory, "liblzma: out of memory");
    case LZMA_MEMLIMIT_ERROR: return lzma::memory_limit(n.c_str());
    case LZMA_FORMAT_ERROR: return lzma::not_a_stream(n.c_str());
    case LZMA_OPTIONS_ERROR: return IoError::invalid_data("unsupported " + n + " options");
    case LZMA_DATA_ERROR: return IoError::invalid_data(n + " data is corrupt");
    case LZMA_BUF_ERROR: return IoError::unexpected_eof(n + " data is truncated");
    default: return IoError::other("liblzma error");
    }
}

uint32_t decoder_threads() {
    // With 16 processors online this gives 8.
    return static_cast<uint32_t>(std::clamp<size_t>(pool::online_processors(1), 1, 8));
}

IoStatus ChunkDecoder::decode(std::span<const uint8_t> chunk, std::span<uint8_t> out) {
    ByteSourcePtr src = lzma::open_xz(std::make_unique<io::SpanSource>(chunk), false, 1);
    OMBIX_ASSIGN(size_t got, io::read_full(*src, out));
    if (got < out.size()) return fail(IoError::invalid_data("xz stream is shorter than stated"));
    // A full buffer does not prove that the stream has ended, so one more byte is asked for;
    // getting it means the stream is too long.
    uint8_t extra;
    OMBIX_ASSIGN(size_t more, src->read(std::span(&extra, 1)));
    if (more) return fail(IoError::invalid_data("xz stream is longer than stated"));
    return {};
}

}  // namespace xz

IoResult<std::unique_ptr<XzReader>> XzReader::make(ByteSourcePtr source, XzFormat format, bool concatenated,
                                                   size_t threads) {
    ByteSourcePtr inner;
    switch (format) {
    case XzFormat::Xz:
        inner = lzma::open_xz(std::move(source), concatenated, threads ? threads : xz::decoder_threads());
        break;
    case XzFormat::LzmaAlone: inner = lzma::open_lzma_alone(std::move(source)); break;
    case XzFormat::Lzip: inner = lzma::open_lzip(std::move(source)); break;
    }
    return std::unique_ptr<XzReader>(new XzReader(std::move(inner)));
}

}  // namespace ombix
