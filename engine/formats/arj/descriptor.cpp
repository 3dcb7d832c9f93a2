// ARJ archives: the 0x60 0xEA header id, a plausible basic header size and
// the main header's file type 2.
#include "engine/archive/registry.hpp"
#include "engine/formats/arj/arj.hpp"
#include "engine/base/bytes.hpp"

namespace ombix::formats {
namespace {
constexpr std::string_view kSuffixes[] = {".arj"};
bool magic(std::span<const uint8_t> b) {
    if (b.size() < 12 || b[0] != 0x60 || b[1] != 0xEA) return false;
    uint16_t basic = le16(b, 2);
    return basic >= 30 && basic <= 2600 && b[10] == 2;
}
Result<ArchiveReaderPtr> open(const OpenRequest& r) { return DosReader::open(r, std::make_unique<ArjHeaders>()); }
}  // namespace

extern const FormatDescriptor kArj{
    .kind = ArchiveFormat::Arj,
    .display_name = "ARJ archive",
    .suffixes = kSuffixes,
    .flags = format_flags::kAcceptedByName,
    .magic = magic,
    .open = open,
};

}  // namespace ombix::formats
