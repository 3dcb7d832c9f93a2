// The entry of Microsoft cabinets in the format list: the MSCF header of
// version 1.3.
#pragma once

#include "engine/archive/registry.hpp"

namespace ombix::formats {

namespace cab_format {
bool magic(std::span<const uint8_t> b);
Result<ArchiveReaderPtr> open(const OpenRequest& r);

inline constexpr std::string_view kSuffixes[] = {".cab"};
inline constexpr std::string_view kMimeTypes[] = {"application/x-cab", "application/vnd.ms-cab-compressed"};
}  // namespace cab_format

inline constexpr FormatDescriptor kCab{
    .kind = ArchiveFormat::Cab,
    .name = "cab",
    .display_name = "cabinet",
    .suffixes = cab_format::kSuffixes,
    .mime_types = cab_format::kMimeTypes,
    .flags = format_flags::kAcceptedByName,
    .fuzz_target = "cab",
    .magic = cab_format::magic,
    .open = cab_format::open,
};

}  // namespace ombix::formats
