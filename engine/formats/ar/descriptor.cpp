// Unix ar archives, and Debian packages: an ar archive whose first member
// is debian-binary.
#include "engine/archive/registry.hpp"

namespace ombix::formats {
namespace {
constexpr std::string_view kArSuffixes[] = {".ar", ".a"};
constexpr std::string_view kDebSuffixes[] = {".deb", ".udeb"};
bool ar(std::span<const uint8_t> b) { return probe::starts(b, "!<arch>\n"); }
bool deb(std::span<const uint8_t> b) { return ar(b) && probe::starts(b, "debian-binary", 8); }
}  // namespace

extern const FormatDescriptor kDeb{
    .kind = ArchiveFormat::Deb,
    .display_name = "Debian package",
    .suffixes = kDebSuffixes,
    .flags = format_flags::kAcceptedByName,
    .magic = deb,
};

extern const FormatDescriptor kAr{
    .kind = ArchiveFormat::Ar,
    .display_name = "ar archive",
    .suffixes = kArSuffixes,
    .flags = format_flags::kAcceptedByName,
    .magic = ar,
};

}  // namespace ombix::formats
