// PPMd decoders: variant I revision 1 as ZIP method 98, and variant H with
// the 7z range coder as 7z archives use it. Both stop after the unpacked
// size; damaged data fails with IoKind::InvalidData.
#pragma once

#include <cstdint>

#include "engine/base/error.hpp"
#include "engine/io/io.hpp"

namespace ombix {

// ZIP method 98: the data starts with the 2-byte parameter word (order,
// memory in MiB, restoration method). A restoration method other than
// restart or cut-off is Unsupported; a bad word or a short stream Corrupt.
Result<ByteSourcePtr> make_zip_ppmd_reader(ByteSourcePtr packed, uint64_t size);

// Variant I revision 1 with explicit parameters: order 2 to 16, memory in
// bytes, restoration method 0 (restart) or 1 (cut-off).
Result<ByteSourcePtr> make_ppmd_i_reader(ByteSourcePtr packed, uint64_t size, unsigned order, uint32_t memory,
                                         unsigned restore_method);

// Variant H with the 7z range coder (7z method 03 04 01): order 2 to 64 and
// the memory size in bytes, as the coder's 5 property bytes give them. The
// caller bounds the memory size before asking.
Result<ByteSourcePtr> make_ppmd_h_reader(ByteSourcePtr packed, uint64_t size, unsigned order, uint32_t memory);

}  // namespace ombix
