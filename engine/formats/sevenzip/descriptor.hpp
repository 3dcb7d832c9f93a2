// 7z's entry in the format list: recognised by its signature header.
#pragma once

#include "engine/archive/registry.hpp"

namespace ombix::formats {

namespace sevenzip_format {
// Compares the six signature bytes alone; version and checksums are left to read_archive().
bool magic(std::span<const uint8_t> b);
// Reports a missing volume when the start header points past the volumes present; otherwise it
// just builds the reader, and the header is parsed later, in catalogue().
Result<ArchiveReaderPtr> open(const OpenRequest& r);

inline constexpr std::string_view kSuffixes[] = {".7z"};
inline constexpr std::string_view kMimeTypes[] = {"application/x-7z-compressed"};
}  // namespace sevenzip_format

inline constexpr FormatDescriptor kSevenZip{
    .kind = ArchiveFormat::SevenZip,
    .name = "7z",
    .display_name = "7-Zip archive",
    .suffixes = sevenzip_format::kSuffixes,
    .mime_types = sevenzip_format::kMimeTypes,
    .flags = format_flags::kVolumeSets | format_flags::kAcceptedByName,
    .fuzz_target = "sevenzip",
    .magic = sevenzip_format::magic,
    .open = sevenzip_format::open,
};

}  // namespace ombix::formats
