// LZMA2 decoding on several threads. A multi-threaded LZMA2 encoder cuts
// its input into blocks, each starting with a chunk that resets the
// dictionary and sets new properties (control byte 0xE0 and above); such a
// segment decodes without anything before it. The reader cuts the packed
// stream at those chunks, decodes up to `threads` segments at once into
// memory and hands out their output in order. A segment too large to hold
// (a stream from a single-threaded encoder) makes the reader decode the
// rest of the stream sequentially, as one ordinary decoder would.
// The reader itself belongs to one thread; it owns and joins its workers.
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/io/io.hpp"

namespace ombix::lzma2_parallel {

// Streams smaller than this are not worth cutting.
inline constexpr uint64_t kMinSize = 8ull << 20;
// The largest decoded segment held in memory.
inline constexpr uint64_t kMaxSegment = 256ull << 20;
// Decoded bytes in flight at most (at least two segments run).
inline constexpr uint64_t kInFlight = 768ull << 20;

// Memory of one reader, given that of one sequential decoder.
uint64_t memory(uint64_t one_decoder, size_t threads);

// Yields exactly `size` bytes of the LZMA2 stream in `packed`; damaged data
// fails with InvalidData, a short stream with UnexpectedEof.
// `max_segment`: segments larger than this switch to sequential decoding.
ByteSourcePtr open(ByteSourcePtr packed, uint64_t dict_size, uint64_t size, size_t threads,
                   uint64_t max_segment = kMaxSegment);

}  // namespace ombix::lzma2_parallel
