// The decoder factory: every compressed stream a reader meets is turned
// into a byte source of its decoded bytes here, and nowhere else.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "error.hpp"
#include "io.hpp"

namespace ombix {

// The stream codec of a compressed file or member. Exactly these values.
enum class CodecKind : uint8_t {
    None = 0,
    Gzip = 1,
    Bzip2 = 2,
    Xz = 3,
    Zstd = 4,
    Compress = 5,  // .Z
    Lz4 = 6,
    Lzma = 7,  // LZMA-alone
    Lzip = 8,
    Brotli = 9,
};

namespace codec {

// Builds the decoder for `codec` over `source`. The source is consumed
// either way. Only .Z reads (its header) during the call; LZ4 starts its
// decode thread here.
Result<ByteSourcePtr> open_decoder(ByteSourcePtr source, CodecKind codec);

// Short lower-case name of the codec ("gzip", "xz", ...).
std::string_view name(CodecKind codec);

// An I/O error of kind unsupported that carries EngineError::unsupported
// with the same text, so a reader's from_io reports "unsupported: ..."
// rather than an I/O failure.
IoError unsupported_error(std::string text);

// Reads once into buf, retrying interruptions.
IoResult<size_t> read_retry(ByteSource& src, std::span<uint8_t> buf);

}  // namespace codec
}  // namespace ombix
