// Decoders of the early PKZIP methods: Shrink (1), Reduce (2 to 5) and
// Implode (6). None of them marks its end, so each takes the unpacked size
// and stops there.
#pragma once

#include <cstdint>

#include "engine/base/error.hpp"
#include "engine/io/io.hpp"

namespace ombix {

// Dynamic LZW, 9 to 13 bit codes, with the partial-clear code.
ByteSourcePtr make_shrink_reader(ByteSourcePtr packed, uint64_t size);
// Follower sets and a DLE-escaped sliding window; factor 1 to 4.
ByteSourcePtr make_reduce_reader(ByteSourcePtr packed, uint64_t size, unsigned factor);
// Shannon-Fano coded sliding window of 4 KiB or 8 KiB, with or without the
// literal tree.
ByteSourcePtr make_implode_reader(ByteSourcePtr packed, uint64_t size, bool large_window, bool literal_tree);

// The decoder of ZIP method 1 to 6; flags are the entry's general purpose
// bits (Implode reads bits 1 and 2). Another method is Unsupported.
Result<ByteSourcePtr> make_zip_legacy_reader(uint16_t method, uint16_t flags, ByteSourcePtr packed, uint64_t size);

}  // namespace ombix
