// cpio's entry in the format list: the portable, new ASCII (with or
// without CRC) and binary forms, plain or inside a gzip, bzip2, xz or
// Zstandard stream named as cpio.
#pragma once

#include "engine/archive/registry.hpp"

namespace ombix::formats {

namespace cpio_format {
Result<ArchiveReaderPtr> open(const OpenRequest& r);

inline constexpr std::string_view kSuffixes[] = {".cpio.gz", ".cpio.bz2", ".cpio.xz", ".cpio.zst", ".cpgz", ".cpio"};
inline constexpr std::string_view kMimeTypes[] = {"application/x-cpio"};
}  // namespace cpio_format

inline constexpr FormatDescriptor kCpio{
    .kind = ArchiveFormat::Cpio,
    .name = "cpio",
    .display_name = "cpio archive",
    .suffixes = cpio_format::kSuffixes,
    .mime_types = cpio_format::kMimeTypes,
    // Plain at its start; a stream around it is found when it is opened.
    .codec = CodecKind::None,
    .flags = format_flags::kAcceptedByName,
    .fuzz_target = "cpio",
    .magic = format::is_cpio,
    .open = cpio_format::open,
};

}  // namespace ombix::formats
