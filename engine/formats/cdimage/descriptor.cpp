/*
 * Recognises raw, Nero and Alcohol images by their bytes and hands their opening to the shared
 * disc image reader.
 */
#include "engine/formats/cdimage/descriptor.hpp"

#include <cstring>

#include "engine/formats/cdimage/disc_reader.hpp"

namespace ombix::formats {

ArchiveFormat refine_disc_image(ArchiveFormat found, ArchiveFormat by_name);  // iso9660/descriptor.cpp

namespace cdimage_format {

bool bin(const ArchiveSource& s, std::span<const uint8_t> head) {
    // Sector 16 starts at 16 * 2352 = 37632; the identifier follows a 16-byte header and one type
    // byte (37649), or a 24-byte header and that byte (37657).
    return probe::starts(head, {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00}) ||
           probe::source_equals(s, 37649, "CD001") || probe::source_equals(s, 37657, "CD001");
}
ArchiveFormat refine_bin(ArchiveFormat by_name) { return refine_disc_image(ArchiveFormat::Bin, by_name); }

bool nrg(const ArchiveSource& s, std::span<const uint8_t>) {
    // Keeps the subtraction below from wrapping on tiny files.
    if (s.size() < 12) return false;
    uint8_t tail[12];
    return s.read_exact_at(tail, s.size() - 12) &&
           (std::memcmp(tail, "NER5", 4) == 0 || std::memcmp(tail + 4, "NERO", 4) == 0);
}

bool mdf(std::span<const uint8_t> b) { return probe::starts(b, "MEDIA DESCRIPTOR"); }

Result<ArchiveReaderPtr> open(const OpenRequest& r) { return cdimage::open_reader(r); }

}  // namespace cdimage_format
}  // namespace ombix::formats
