/*
 * Recognises a disc image by its identifier in sector 16, lets an Nrg or Mdf name override the
 * found format, and leaves opening to cdimage.
 */
#include "engine/formats/iso9660/descriptor.hpp"

#include "engine/formats/cdimage/disc_reader.hpp"

namespace ombix::formats {

ArchiveFormat refine_disc_image(ArchiveFormat found, ArchiveFormat by_name) {
    return by_name == ArchiveFormat::Nrg || by_name == ArchiveFormat::Mdf ? by_name : found;
}

namespace iso_format {

bool deep(const ArchiveSource& s, std::span<const uint8_t>) {
    // 32769 is 16 * 2048 + 1: the identifier follows the descriptor's type byte.
    return probe::source_equals(s, 32769, "CD001") || probe::source_equals(s, 32769, "BEA01");
}
ArchiveFormat refine(ArchiveFormat by_name) { return refine_disc_image(ArchiveFormat::Iso, by_name); }
Result<ArchiveReaderPtr> open(const OpenRequest& r) { return cdimage::open_reader(r); }

}  // namespace iso_format
}  // namespace ombix::formats
