#include "engine/formats/sevenzip/descriptor.hpp"

#include <array>

#include "engine/base/bytes.hpp"
#include "engine/formats/sevenzip/sevenzip.hpp"

namespace ombix::formats::sevenzip_format {

bool magic(std::span<const uint8_t> b) { return probe::starts(b, {0x37, 0x7A, 0xBC, 0xAF, 0x27, 0x1C}); }

namespace {

// A numbered 7z set whose start header puts the end of the archive past the
// last volume present lacks its later volumes.
Status check_volumes(const ArchiveSource& source) {
    const VolumeSet* set = source.volume_set();
    if (!set || !set->next_volume()) return {};
    std::array<uint8_t, 32> head;
    if (!source.read_exact_at(head, 0) || !magic(head)) return {};
    uint64_t end = add_saturating(add_saturating(32, le64(head, 12)), le64(head, 20));
    if (end > set->total_size()) return fail(EngineError::missing_volume(set->next_volume()->string()));
    return {};
}

}  // namespace

Result<ArchiveReaderPtr> open(const OpenRequest& r) {
    OMBIX_TRY(check_volumes(*r.source));
    return ArchiveReaderPtr(std::make_unique<SevenZipReader>(r.source));
}

}  // namespace ombix::formats::sevenzip_format
