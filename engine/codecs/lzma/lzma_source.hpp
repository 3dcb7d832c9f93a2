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
#include "engine/codecs/codec.hpp"
#include "engine/codecs/lzma/lzma_decoder.hpp"
#include "engine/io/io.hpp"

namespace ombix::lzma {

// An LZMA or LZMA2 stream inside a container (an lzip member, an xz
// block): it runs to its own end (LZMA's end marker, LZMA2's end chunk)
// and then tells how many packed bytes it took and gives back those it
// read beyond them, for the container to go on with.
class MemberSource : public codec::DecoderBase {
public:
    // Packed bytes the stream took up to its end.
    virtual uint64_t packed_used() const = 0;
    // Bytes read past the stream's end; valid once it has ended, until the
    // source is destroyed.
    virtual std::span<const uint8_t> unused() const = 0;
};
using MemberSourcePtr = std::unique_ptr<MemberSource>;

// LZMA with its properties and dictionary given, ending at its end marker.
IoResult<MemberSourcePtr> open_lzma_member(ByteSourcePtr packed, const Props& props, uint64_t dictionary);
// LZMA2 ending at its end chunk, the dictionary byte given; with `size`
// the stream must yield exactly that many bytes before its end chunk.
IoResult<MemberSourcePtr> open_lzma2_member(ByteSourcePtr packed, uint8_t dictionary,
                                            std::optional<uint64_t> size);

// Raw LZMA; `props` its 5 property bytes (lc/lp/pb, dictionary size).
IoResult<ByteSourcePtr> open_lzma(ByteSourcePtr packed, std::span<const uint8_t> props,
                                  std::optional<uint64_t> size);
// Raw LZMA2; `props` its dictionary byte.
IoResult<ByteSourcePtr> open_lzma2(ByteSourcePtr packed, std::span<const uint8_t> props,
                                   std::optional<uint64_t> size);

// Decodes a whole LZMA2 stream held in memory into exactly out.size()
// bytes, `out` serving as the window (the stream must not reach back
// before its start); its end chunk must be its last byte.
IoStatus decode_lzma2(std::span<const uint8_t> packed, std::span<uint8_t> out);

}  // namespace ombix::lzma
