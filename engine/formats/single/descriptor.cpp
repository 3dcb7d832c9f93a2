/*
 * Tells compressed streams apart by their opening bytes, and hands the source to tar::open_reader,
 * which serves plain streams as well as tars.
 */
#include "engine/formats/single/descriptor.hpp"

#include "engine/formats/tar/tar.hpp"

namespace ombix::formats::single_format {

Result<ArchiveReaderPtr> open(const OpenRequest& r) { return tar::open_reader(r.source, r.detected); }

bool gz(std::span<const uint8_t> b) { return probe::starts(b, {0x1F, 0x8B}); }
bool bz2(std::span<const uint8_t> b) { return b.size() >= 4 && probe::starts(b, "BZh") && b[3] >= '1' && b[3] <= '9'; }
bool xz(std::span<const uint8_t> b) { return probe::starts(b, {0xFD, 0x37, 0x7A, 0x58, 0x5A, 0x00}); }
bool zst(std::span<const uint8_t> b) {
    return probe::starts(probe::after_skippable_frames(b), {0x28, 0xB5, 0x2F, 0xFD});
}
bool z(std::span<const uint8_t> b) {
    // The low five bits of the third byte are the largest code width: 0x90 gives 16 and passes,
    // 0x88 gives 8 and fails.
    return b.size() >= 3 && b[0] == 0x1F && b[1] == 0x9D && (b[2] & 0x60) == 0 && (b[2] & 0x1F) >= 9 &&
           (b[2] & 0x1F) <= 16;
}
bool lz4(std::span<const uint8_t> b) {
    // The first magic is the legacy LZ4 frame's, accepted only at the very start.
    return probe::starts(b, {0x02, 0x21, 0x4C, 0x18}) ||
           probe::starts(probe::after_skippable_frames(b), {0x04, 0x22, 0x4D, 0x18});
}
bool lz(std::span<const uint8_t> b) { return b.size() >= 5 && probe::starts(b, "LZIP") && b[4] == 1; }

}  // namespace ombix::formats::single_format
