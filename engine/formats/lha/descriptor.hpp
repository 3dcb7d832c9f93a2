// The entry of LHA/LZH archives in the format list: a method id such as
// -lh5- at offset 2 and a header level up to 2.
#pragma once

#include "engine/archive/registry.hpp"

namespace ombix::formats {

namespace lha_format {
bool magic(std::span<const uint8_t> b);
Result<ArchiveReaderPtr> open(const OpenRequest& r);

inline constexpr std::string_view kSuffixes[] = {".lzh", ".lha"};
inline constexpr std::string_view kMimeTypes[] = {"application/x-lha", "application/x-lzh-compressed"};
}  // namespace lha_format

inline constexpr FormatDescriptor kLzh{
    .kind = ArchiveFormat::Lzh,
    .name = "lzh",
    .display_name = "LHA archive",
    .suffixes = lha_format::kSuffixes,
    .mime_types = lha_format::kMimeTypes,
    .flags = format_flags::kAcceptedByName,
    .fuzz_target = "lha",
    .magic = lha_format::magic,
    .open = lha_format::open,
};

}  // namespace ombix::formats
