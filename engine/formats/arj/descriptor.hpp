// The entry of ARJ archives in the format list: the 0x60 0xEA header id, a
// plausible basic header size and the main header's file type 2.
#pragma once

#include "engine/archive/registry.hpp"

namespace ombix::formats {

namespace arj_format {
bool magic(std::span<const uint8_t> b);
Result<ArchiveReaderPtr> open(const OpenRequest& r);

inline constexpr std::string_view kSuffixes[] = {".arj"};
inline constexpr std::string_view kMimeTypes[] = {"application/x-arj"};
}  // namespace arj_format

inline constexpr FormatDescriptor kArj{
    .kind = ArchiveFormat::Arj,
    .name = "arj",
    .display_name = "ARJ archive",
    .suffixes = arj_format::kSuffixes,
    .mime_types = arj_format::kMimeTypes,
    .flags = format_flags::kAcceptedByName,
    .fuzz_target = "arj",
    .magic = arj_format::magic,
    .open = arj_format::open,
};

}  // namespace ombix::formats
