// ZIP's entry in the format list: recognised by a local header, an end
// record or a spanning marker at the start, or else (self-extracting and
// prefixed archives, whatever their name) by an end record pointing at a
// central directory.
#pragma once

#include "engine/archive/registry.hpp"

namespace ombix::formats {

namespace zip_format {
bool magic(std::span<const uint8_t> b);
bool deep(const ArchiveSource& source, std::span<const uint8_t> head);
Result<ArchiveReaderPtr> open(const OpenRequest& r);

inline constexpr std::string_view kSuffixes[] = {".zip"};
// Java, Android and iOS packages, comic books and e-books are ZIP archives.
inline constexpr std::string_view kMimeTypes[] = {
    "application/zip",         "application/java-archive", "application/vnd.android.package-archive",
    "application/x-ios-app",   "application/vnd.comicbook+zip", "application/epub+zip",
};
// The same by name, and the first part of a split set.
inline constexpr std::string_view kOpenPatterns[] = {"*.jar", "*.apk", "*.ipa", "*.cbz", "*.epub", "*.z01"};
}  // namespace zip_format

inline constexpr FormatDescriptor kZip{
    .kind = ArchiveFormat::Zip,
    .name = "zip",
    .display_name = "ZIP archive",
    .suffixes = zip_format::kSuffixes,
    .mime_types = zip_format::kMimeTypes,
    .open_patterns = zip_format::kOpenPatterns,
    .flags = format_flags::kVolumeSets | format_flags::kAcceptedByName,
    .fuzz_target = "zip",
    .magic = zip_format::magic,
    .deep_probe = zip_format::deep,
    .open = zip_format::open,
};

}  // namespace ombix::formats
