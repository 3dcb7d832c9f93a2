// xar archives, and installer packages: a xar named .pkg.
#include "engine/archive/registry.hpp"
#include "engine/formats/xar/xar.hpp"

namespace ombix::formats {
namespace {
constexpr std::string_view kXarSuffixes[] = {".xar"};
constexpr std::string_view kPkgSuffixes[] = {".pkg"};
bool magic(std::span<const uint8_t> b) { return probe::starts(b, "xar!"); }
ArchiveFormat refine(ArchiveFormat by_name) {
    return by_name == ArchiveFormat::Pkg ? ArchiveFormat::Pkg : ArchiveFormat::Xar;
}
Result<ArchiveReaderPtr> open(const OpenRequest& r) { return xar::open_reader(r.source, r.detected); }
}  // namespace

extern const FormatDescriptor kXar{
    .kind = ArchiveFormat::Xar,
    .display_name = "xar archive",
    .suffixes = kXarSuffixes,
    .flags = format_flags::kAcceptedByName,
    .magic = magic,
    .refine = refine,
    .open = open,
};

extern const FormatDescriptor kPkg{
    .kind = ArchiveFormat::Pkg,
    .display_name = "installer package",
    .suffixes = kPkgSuffixes,
    .flags = format_flags::kAcceptedByName,
    .open = open,
};

}  // namespace ombix::formats
