// Deflate64 ("enhanced deflate"): deflate with a 64 KiB window, length code
// 285 carrying 16 extra bits and distance codes 30 and 31. ZIP method 9;
// 7z archives use it too. The stream ends with its final block.
#pragma once

#include "engine/io/io.hpp"

namespace ombix {

// A decoder over the compressed bytes; reads yield the decoded data, and
// damaged input fails with IoKind::InvalidData.
ByteSourcePtr make_deflate64_reader(ByteSourcePtr packed);

}  // namespace ombix
