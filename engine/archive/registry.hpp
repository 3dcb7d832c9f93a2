// The format registry: one descriptor per kind of archive, the only place
// that describes a format (its names, suffixes, MIME types, open-dialog
// patterns, stream codec, probes and opener), and one list of them that
// recognition, opening, the application's lists, the desktop file and the
// fuzz targets all walk.
//
// Layering: this header and its functions sit in the archive layer, below
// the formats. Each descriptor is constexpr data in its format's folder
// (engine/formats/<fmt>/descriptor.hpp), and the built-in list is in
// engine/formats/registry.cpp, where a compile-time check ties the
// `ArchiveFormat` enum to it (every kind exactly one descriptor). The
// functions here take the table as an argument and never reach up for it;
// the lookups by kind over the built-in list (`format_name`,
// `format::stream_codec`, `format::is_tar_like`, ...) are declared in
// format.hpp and defined with the list. Adding a format: see the README.
#pragma once

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/archive/archive.hpp"
#include "engine/archive/format.hpp"
#include "engine/base/error.hpp"
#include "engine/io/volume.hpp"

namespace ombix {

namespace format_flags {
// A tar inside, plain or in a compressed stream (tar, tar.gz, ..., tar.br).
inline constexpr uint32_t kTarLike = 1u << 0;
// May be read from numbered pieces (name.001, name.002, ...).
inline constexpr uint32_t kVolumeSets = 1u << 1;
// Taken on its name alone when no content probe matched.
inline constexpr uint32_t kAcceptedByName = 1u << 2;
// Its deep probe runs last and replaces a disc image or nothing (a
// signature in the file's tail: Nero images).
inline constexpr uint32_t kLateProbe = 1u << 3;
// A plain disc image (ISO, BIN), which a late probe may replace.
inline constexpr uint32_t kDiscImage = 1u << 4;
}  // namespace format_flags

// What an opener gets: the source recognition already opened (a volume set
// when the path is one of numbered pieces), never a path to reopen.
struct OpenRequest {
    ArchiveSourcePtr source;
    std::filesystem::path path;  // as the caller named it
    ArchiveFormat detected = ArchiveFormat::None;
    const OpenOptions* options = nullptr;
    std::span<const uint8_t> head;  // the source's first bytes (up to 4,096)
};

using Opener = Result<ArchiveReaderPtr> (*)(const OpenRequest& request);

// One kind of archive. Probes see untrusted bytes and must not read past
// the span they are given; all function members may be null.
struct FormatDescriptor {
    ArchiveFormat kind = ArchiveFormat::None;
    // The short name of messages, listings and the driver: "zip", "tar.gz", "Z".
    std::string_view name;
    std::string_view display_name;  // "ZIP archive", "gzip-compressed file"
    // Lower-case file name suffixes with their dot; the longest suffix a
    // name ends with names its format.
    std::span<const std::string_view> suffixes;
    // The MIME types a desktop offers to open with the application.
    std::span<const std::string_view> mime_types;
    // Open-dialog patterns besides those the suffixes give ("*.gz" for
    // ".tar.gz"): "*.jar" for a ZIP by another name, "*.Z" for case.
    std::span<const std::string_view> open_patterns;
    // The stream the format is, or holds its content in: Gzip for gz and
    // tar.gz, None for a plain tar or cpio; unset for everything else.
    std::optional<CodecKind> codec;
    uint32_t flags = 0;
    // The reader fuzz target that covers it (fuzz/); empty for none.
    std::string_view fuzz_target;
    // True when the leading bytes are this format's. Probes run in the
    // list's order and the first match wins.
    bool (*magic)(std::span<const uint8_t> head) = nullptr;
    // A probe reading the source itself (signatures far from the start);
    // runs, in list order, only when no magic matched.
    bool (*deep_probe)(const ArchiveSource& source, std::span<const uint8_t> head) = nullptr;
    // The format once the file name is known: a gzip stream named .tar.gz is
    // a tar.gz, a xar named .pkg a pkg. Gets the kind the name gives alone.
    ArchiveFormat (*refine)(ArchiveFormat by_name) = nullptr;
    // Accepted on its name when no probe matched (for formats with a weak
    // or no signature); null with kAcceptedByName means always.
    bool (*name_check)(std::span<const uint8_t> head) = nullptr;
    // Builds the reader; null while the format has no reader (recognised,
    // then refused with "no reader for ... archives").
    Opener open = nullptr;
};

using FormatTable = std::span<const FormatDescriptor* const>;

// Small helpers for probes.
namespace probe {
inline bool starts(std::span<const uint8_t> b, std::initializer_list<uint8_t> m) {
    return b.size() >= m.size() && std::equal(m.begin(), m.end(), b.begin());
}
inline bool starts(std::span<const uint8_t> b, std::string_view m, size_t at = 0) {
    return b.size() >= at + m.size() && std::equal(m.begin(), m.end(), b.begin() + static_cast<ptrdiff_t>(at),
                                                    [](char c, uint8_t x) { return static_cast<uint8_t>(c) == x; });
}
// What follows the zstd/LZ4 skippable frames (magic 0x184D2A50 to 5F, a
// 32-bit length, that many bytes) at the start of the bytes; pzstd writes
// one before its first frame.
inline std::span<const uint8_t> after_skippable_frames(std::span<const uint8_t> b) {
    while (b.size() >= 8 && (b[0] & 0xF0) == 0x50 && b[1] == 0x2A && b[2] == 0x4D && b[3] == 0x18) {
        const uint64_t len = b[4] | (uint32_t{b[5]} << 8) | (uint32_t{b[6]} << 16) | (uint64_t{b[7]} << 24);
        if (len > b.size() - 8) return {};
        b = b.subspan(8 + len);
    }
    return b;
}
// Exactly the text at offset; a failed or short read is no match.
bool source_equals(const ArchiveSource& source, uint64_t offset, std::string_view want);
}  // namespace probe

namespace registry {

// Every built-in format, in probe order (engine/formats/registry.cpp).
FormatTable builtin();

// The descriptor of a kind, or null.
const FormatDescriptor* find(FormatTable table, ArchiveFormat kind);
// The short name of a kind; "none" for one the table does not hold.
std::string_view name_of(FormatTable table, ArchiveFormat kind);
// The table's MIME types, each once, in table order.
std::vector<std::string_view> mime_types(FormatTable table);
// The open-dialog patterns of the table: "*" and the last part of each
// suffix ("*.gz" for ".tar.gz"), then each format's own, each once.
std::vector<std::string> open_patterns(FormatTable table);
// The format the name's longest matching suffix gives (None without one).
ArchiveFormat from_file_name(FormatTable table, std::string_view name);
// Recognition of an opened source: leading magic refined by the name, then
// deep probes, then the name alone. Only read errors fail.
IoResult<ArchiveFormat> detect(FormatTable table, const ArchiveSource& source);
// The same over leading bytes already read.
ArchiveFormat detect(FormatTable table, const ArchiveSource& source, std::span<const uint8_t> head);
// Opens the path (volume sets included) and detects; a part of an
// incomplete set is recognised alone, or else by the whole archive's name.
IoResult<ArchiveFormat> detect_path(FormatTable table, const std::filesystem::path& path);
// Opens the path (volume sets included), recognises it and hands the same
// source to the format's opener; the reader comes back behind ListGuard.
Result<ArchiveReaderPtr> open(FormatTable table, const std::filesystem::path& path, const OpenOptions& options);

}  // namespace registry
}  // namespace ombix
