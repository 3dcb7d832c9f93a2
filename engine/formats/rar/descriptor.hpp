// RAR 4's and RAR 5's entries in the format list: recognised by their
// marker blocks; a set is opened from its first volume, found from any
// later one.
#pragma once

#include "engine/archive/registry.hpp"

namespace ombix::formats {

namespace rar_format {
bool magic5(std::span<const uint8_t> b);
bool magic4(std::span<const uint8_t> b);
Result<ArchiveReaderPtr> open(const OpenRequest& r);

inline constexpr std::string_view kSuffixes[] = {".rar"};
inline constexpr std::string_view kMimeTypes[] = {"application/vnd.rar", "application/x-rar"};
}  // namespace rar_format

// ".rar" names RAR 5: RAR 4 is recognised by its marker alone.
inline constexpr FormatDescriptor kRar5{
    .kind = ArchiveFormat::Rar5,
    .name = "rar5",
    .display_name = "RAR archive",
    .suffixes = rar_format::kSuffixes,
    .mime_types = rar_format::kMimeTypes,
    .flags = format_flags::kVolumeSets | format_flags::kAcceptedByName,
    .fuzz_target = "rar",
    .magic = rar_format::magic5,
    .open = rar_format::open,
};

inline constexpr FormatDescriptor kRar4{
    .kind = ArchiveFormat::Rar4,
    .name = "rar4",
    .display_name = "RAR archive (version 4)",
    .flags = format_flags::kVolumeSets | format_flags::kAcceptedByName,
    .fuzz_target = "rar",
    .magic = rar_format::magic4,
    .open = rar_format::open,
};

}  // namespace ombix::formats
