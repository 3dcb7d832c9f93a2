// LHA/LZH archives: a method id such as -lh5- at offset 2 and a header
// level up to 2.
#include "engine/archive/registry.hpp"
#include "engine/formats/lha/lha.hpp"

namespace ombix::formats {
namespace {
constexpr std::string_view kSuffixes[] = {".lzh", ".lha"};
bool is_alnum(uint8_t c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool magic(std::span<const uint8_t> b) {
    return b.size() >= 22 && b[2] == '-' && b[3] == 'l' && (b[4] == 'z' || b[4] == 'h') && is_alnum(b[5]) &&
           b[6] == '-' && b[20] < 3;
}
Result<ArchiveReaderPtr> open(const OpenRequest& r) { return DosReader::open(r, std::make_unique<LhaHeaders>()); }
}  // namespace

extern const FormatDescriptor kLzh{
    .kind = ArchiveFormat::Lzh,
    .display_name = "LHA archive",
    .suffixes = kSuffixes,
    .flags = format_flags::kAcceptedByName,
    .magic = magic,
    .open = open,
};

}  // namespace ombix::formats
