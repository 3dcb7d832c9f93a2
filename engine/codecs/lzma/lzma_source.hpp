// Byte sources over our LZMA decoder: raw LZMA and LZMA2 as archive coders
// store them (7z, ZIP), and whole LZMA2 segments decoded from memory into
// memory (the parallel LZMA2 reader's segments).
//
// Every source yields exactly the declared size when one is given: a
// stream that ends earlier fails with UnexpectedEof, damaged data with
// InvalidData; what follows the declared size is not read. Without a size
// an LZMA stream runs to its end marker and an LZMA2 stream to its end
// chunk. Windows are min(dictionary, size) bytes; one that cannot be had is
// an error naming its size.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "engine/base/error.hpp"
#include "engine/io/io.hpp"

namespace ombix::lzma {

// Raw LZMA; `props` its 5 property bytes (lc/lp/pb, dictionary size).
IoResult<ByteSourcePtr> open_lzma(ByteSourcePtr packed, std::span<const uint8_t> props,
                                  std::optional<uint64_t> size);
// Raw LZMA2; `props` its dictionary byte.
IoResult<ByteSourcePtr> open_lzma2(ByteSourcePtr packed, std::span<const uint8_t> props,
                                   std::optional<uint64_t> size);

// Decodes a whole LZMA2 stream held in memory into exactly out.size()
// bytes, `out` serving as the window (the stream must not reach back
// before its start).
IoStatus decode_lzma2(std::span<const uint8_t> packed, std::span<uint8_t> out);

}  // namespace ombix::lzma
