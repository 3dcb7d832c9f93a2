// ISO 9660 and UDF images: a volume descriptor at sector 16. A name of a
// Nero or Alcohol image names the container the image sits in. Kept with
// the disc image reader that opens it, above iso9660/ and udf/.
#include "engine/archive/registry.hpp"
#include "engine/formats/cdimage/disc_reader.hpp"

namespace ombix::formats {
namespace {
constexpr std::string_view kSuffixes[] = {".iso", ".img"};
bool deep(const ArchiveSource& s, std::span<const uint8_t>) {
    return probe::source_equals(s, 32769, "CD001") || probe::source_equals(s, 32769, "BEA01");
}
}  // namespace

ArchiveFormat refine_disc_image(ArchiveFormat found, ArchiveFormat by_name) {
    return by_name == ArchiveFormat::Nrg || by_name == ArchiveFormat::Mdf ? by_name : found;
}

namespace {
ArchiveFormat refine(ArchiveFormat by_name) { return refine_disc_image(ArchiveFormat::Iso, by_name); }
}  // namespace

extern const FormatDescriptor kIso{
    .kind = ArchiveFormat::Iso,
    .display_name = "disc image",
    .suffixes = kSuffixes,
    .flags = format_flags::kVolumeSets | format_flags::kAcceptedByName | format_flags::kDiscImage,
    .deep_probe = deep,
    .refine = refine,
    .open = cdimage::open_reader,
};

}  // namespace ombix::formats
