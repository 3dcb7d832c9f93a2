// Decoders of the early PKZIP methods: Shrink, Reduce and Implode. None
// of them marks its end, so each takes the unpacked size and stops there.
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

}  // namespace ombix
