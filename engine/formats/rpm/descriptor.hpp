// RPM's entry in the format list: recognised by the lead's magic.
#pragma once

#include "engine/archive/registry.hpp"

namespace ombix::formats {

namespace rpm_format {
bool magic(std::span<const uint8_t> b);
Result<ArchiveReaderPtr> open(const OpenRequest& r);

inline constexpr std::string_view kSuffixes[] = {".rpm"};
inline constexpr std::string_view kMimeTypes[] = {"application/x-rpm"};
}  // namespace rpm_format

inline constexpr FormatDescriptor kRpm{
    .kind = ArchiveFormat::Rpm,
    .name = "rpm",
    .display_name = "RPM package",
    .suffixes = rpm_format::kSuffixes,
    .mime_types = rpm_format::kMimeTypes,
    .flags = format_flags::kAcceptedByName,
    .fuzz_target = "rpm",
    .magic = rpm_format::magic,
    .open = rpm_format::open,
};

}  // namespace ombix::formats
