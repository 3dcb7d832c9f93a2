/*
 * Recognises an ARJ archive from its first bytes and opens it by giving the generic DOS reader the
 * ARJ header rules.
 */
#include "engine/formats/arj/descriptor.hpp"

#include "engine/base/bytes.hpp"
#include "engine/formats/arj/arj.hpp"

namespace ombix::formats::arj_format {

bool magic(std::span<const uint8_t> b) {
    // The length test comes first, so every index below is in range.
    if (b.size() < 12 || b[0] != 0x60 || b[1] != 0xEA) return false;
    uint16_t basic = le16(b, 2);
    return basic >= 30 && basic <= 2600 && b[10] == 2;
}
Result<ArchiveReaderPtr> open(const OpenRequest& r) { return DosReader::open(r, std::make_unique<ArjHeaders>()); }

}  // namespace ombix::formats::arj_format
