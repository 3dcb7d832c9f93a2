// The containers around LZMA data, on our decoder: xz streams (blocks with
// their filter chains and checks, the index, padding, concatenated
// streams), LZMA-alone (.lzma) and lzip members.
//
// xz blocks whose header states both sizes are decoded on up to `threads`
// worker threads, each into memory, and handed out in order; other blocks
// stream through one decoder. Every check (CRC-32, CRC-64, SHA-256), the
// index and the stream footer are verified; checks of kinds the format
// reserves are skipped, as xz itself does.
//
// Errors: damaged data is InvalidData, a cut stream UnexpectedEof (the
// caller words both for its format); a filter or option this decoder
// cannot run is InvalidData "unsupported {name} options: ..."; a
// dictionary beyond the memory limit is Unsupported. Nothing is read until
// the first read. Readers belong to one thread; they own and join their
// workers.
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/base/error.hpp"
#include "engine/io/io.hpp"

namespace ombix::lzma {

// Memory one decoder may need for its dictionary, in bytes.
inline constexpr uint64_t kMemoryLimit = 2ull << 30;

// Error texts: the format name ("xz", "lzma", "lzip") in messages.
IoError not_a_stream(const char* name);
IoError memory_limit(const char* name);

// One xz stream, or with `concatenated` every stream of the input with the
// zero padding the format allows between them (then anything else after
// the last stream is damaged data); without it what follows the first
// stream is not read.
ByteSourcePtr open_xz(ByteSourcePtr packed, bool concatenated, size_t threads);

// An LZMA-alone stream: 13-byte header, then LZMA data running to the
// stated size or, when the size is unknown, to its end marker.
ByteSourcePtr open_lzma_alone(ByteSourcePtr packed);

// lzip members back to back (versions 0 and 1), each checked against its
// trailer; what follows the first member and is not one is ignored.
ByteSourcePtr open_lzip(ByteSourcePtr packed);

}  // namespace ombix::lzma
