/*
 * Tells a cabinet from its first 26 bytes, enough to reach the version byte at 25, and opens it
 * through CabReader.
 */
#include "engine/formats/cab/descriptor.hpp"

#include "engine/base/bytes.hpp"
#include "engine/formats/cab/cab.hpp"

namespace ombix::formats::cab_format {

bool magic(std::span<const uint8_t> b) { return b.size() >= 26 && probe::starts(b, "MSCF") && le32(b, 4) == 0 && b[25] == 1; }
Result<ArchiveReaderPtr> open(const OpenRequest& r) { return CabReader::open(r); }

}  // namespace ombix::formats::cab_format
