// The entry of ISO 9660 and UDF images in the format list: a volume
// descriptor at sector 16. A name of a Nero or Alcohol image names the
// container the image sits in.
#pragma once

#include "engine/archive/registry.hpp"

namespace ombix::formats {

// The found disc image, or the container its name gives (shared with the
// raw CD images).
ArchiveFormat refine_disc_image(ArchiveFormat found, ArchiveFormat by_name);

namespace iso_format {
bool deep(const ArchiveSource& s, std::span<const uint8_t> head);
ArchiveFormat refine(ArchiveFormat by_name);
Result<ArchiveReaderPtr> open(const OpenRequest& r);

inline constexpr std::string_view kSuffixes[] = {".iso", ".img"};
// Disk images a Mac makes are often plain UDF or hybrid images.
inline constexpr std::string_view kMimeTypes[] = {"application/x-cd-image", "application/x-raw-disk-image",
                                                  "application/x-apple-diskimage"};
}  // namespace iso_format

inline constexpr FormatDescriptor kIso{
    .kind = ArchiveFormat::Iso,
    .name = "iso",
    .display_name = "disc image",
    .suffixes = iso_format::kSuffixes,
    .mime_types = iso_format::kMimeTypes,
    .flags = format_flags::kVolumeSets | format_flags::kAcceptedByName | format_flags::kDiscImage,
    .fuzz_target = "iso9660",
    .deep_probe = iso_format::deep,
    .refine = iso_format::refine,
    .open = iso_format::open,
};

}  // namespace ombix::formats
