// The encode side of the codecs: streaming encoders that compress into a
// byte sink (gzip, bzip2, xz, zstd), and block functions that compress one
// whole block in memory into a self-contained piece (a gzip member, a bzip2
// stream, a raw Deflate chunk ending on a byte boundary) so that pieces made
// on different threads can simply be concatenated.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "engine/base/error.hpp"
#include "engine/codecs/codec.hpp"
#include "engine/io/io.hpp"

namespace ombix::codec {

// A compressing sink: write_all compresses into the inner sink, finish
// writes the end of the stream (trailer, index, frame end). After an error
// or after finish the encoder only fails. One thread at a time.
class Encoder : public ByteSink {
public:
    virtual IoStatus finish() = 0;
};
using EncoderPtr = std::unique_ptr<Encoder>;

// The streaming encoder of `codec` (Gzip, Bzip2, Xz or Zstd) writing into
// `inner`, which must outlive it. `level` is the codec's own level (gzip,
// bzip2 and xz 1 to 9, zstd 1 to 19). `threads` >= 2 gives xz min(threads, 4)
// block workers and zstd that many workers; gzip and bzip2 are single
// streams here (the block compressor parallelises them). Unsupported for
// other codecs; Io without a path when the library refuses to start.
Result<EncoderPtr> open_encoder(ByteSink& inner, CodecKind codec, int level, unsigned threads);

// xz: the block size of a preset: max(3 x dictionary, 1 MiB).
uint64_t xz_block_size(int level);

// A whole-block compressor. Keeps no state between calls and may run on
// any number of threads at once. The result replaces `out`'s contents.
using BlockFunction = IoStatus (*)(std::span<const uint8_t> in, int level, std::vector<uint8_t>& out);

// A block function whose work can be shared out: planning cuts the block
// into parts (quick, on one thread), the parts are coded on any threads,
// and joining gives the bytes the whole-block function would. The block
// must outlive its plan.
class PiecePlan {
public:
    virtual ~PiecePlan() = default;
    virtual size_t parts() const = 0;
    // Distinct parts may be coded at the same time.
    virtual IoStatus encode_part(size_t i) = 0;
    // After every part is coded; replaces out's contents.
    virtual IoStatus join(std::vector<uint8_t>& out) = 0;
};
using PlanFunction = IoResult<std::unique_ptr<PiecePlan>> (*)(std::span<const uint8_t> in, int level);

// One complete gzip member: 10-byte header (time 0, extra flags 2 for
// level 9 and above, 4 for level 1 and below, system 255), raw Deflate with
// a final block, CRC-32 and length trailer.
IoStatus gzip_member(std::span<const uint8_t> in, int level, std::vector<uint8_t>& out);
// One complete bzip2 stream with block size level x 100,000 (level 1 to 9).
IoStatus bzip2_stream(std::span<const uint8_t> in, int level, std::vector<uint8_t>& out);
// The same stream planned: one part per bzip2 block.
IoResult<std::unique_ptr<PiecePlan>> bzip2_plan(std::span<const uint8_t> in, int level);
// Raw Deflate of the block ended by a sync flush (00 00 FF FF) and no final
// block, with no reference into other chunks; a stream of such chunks
// becomes valid Deflate once deflate_final_block follows the last one.
IoStatus deflate_chunk(std::span<const uint8_t> in, int level, std::vector<uint8_t>& out);
// A whole buffer as one complete raw Deflate stream (ZIP entries held in
// memory).
IoStatus deflate_whole(std::span<const uint8_t> in, int level, std::vector<uint8_t>& out);
// The empty final block that ends a run of deflate chunks.
std::span<const uint8_t> deflate_final_block();

// CRC-32 (ZIP and gzip polynomial), continued from `crc`.
uint32_t crc32(uint32_t crc, std::span<const uint8_t> data);
// The CRC-32 of two pieces one after the other, from the CRC of each and
// the length of the second.
uint32_t crc32_combine(uint32_t first, uint32_t second, uint64_t second_length);

}  // namespace ombix::codec
