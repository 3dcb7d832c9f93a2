// Unix ar archives, and Debian packages: an ar archive whose first member
// is debian-binary. Both are described here, beside the deb reader that
// builds on ar/, so that ar/ needs nothing of deb/.
#include "engine/archive/registry.hpp"
#include "engine/formats/ar/ar.hpp"
#include "engine/formats/deb/deb.hpp"

namespace ombix::formats {
namespace {
constexpr std::string_view kArSuffixes[] = {".ar", ".a"};
constexpr std::string_view kDebSuffixes[] = {".deb", ".udeb"};
bool ar(std::span<const uint8_t> b) { return probe::starts(b, "!<arch>\n"); }
bool deb(std::span<const uint8_t> b) { return ar(b) && probe::starts(b, "debian-binary", 8); }
Result<ArchiveReaderPtr> open_ar(const OpenRequest& r) { return ar::open_reader(r.source); }
Result<ArchiveReaderPtr> open_deb(const OpenRequest& r) { return deb::open_reader(r.source); }
}  // namespace

extern const FormatDescriptor kDeb{
    .kind = ArchiveFormat::Deb,
    .display_name = "Debian package",
    .suffixes = kDebSuffixes,
    .flags = format_flags::kAcceptedByName,
    .magic = deb,
    .open = open_deb,
};

extern const FormatDescriptor kAr{
    .kind = ArchiveFormat::Ar,
    .display_name = "ar archive",
    .suffixes = kArSuffixes,
    .flags = format_flags::kAcceptedByName,
    .magic = ar,
    .open = open_ar,
};

}  // namespace ombix::formats
