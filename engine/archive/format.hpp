// Format recognition: which of the 36 kinds of archive, compressed stream
// or disc image a file is, by content and by file name.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>

#include "engine/base/error.hpp"
#include "engine/codecs/codec.hpp"

namespace ombix {

class ArchiveSource;

// The value order is fixed; 255 is "not recognised".
enum class ArchiveFormat : uint8_t {
    Zip = 0,
    SevenZip = 1,
    Rar4 = 2,
    Rar5 = 3,
    Tar = 4,
    TarGz = 5,
    TarBz2 = 6,
    TarXz = 7,
    TarZst = 8,
    Gz = 9,
    Bz2 = 10,
    Xz = 11,
    Zst = 12,
    Iso = 13,
    Bin = 14,
    TarZ = 15,
    TarLz4 = 16,
    TarLzma = 17,
    TarLz = 18,
    TarBr = 19,
    Z = 20,
    Lz4 = 21,
    Lzma = 22,
    Lz = 23,
    Br = 24,
    Cpio = 25,
    Ar = 26,
    Deb = 27,
    Rpm = 28,
    Nrg = 29,
    Mdf = 30,
    Xar = 31,
    Pkg = 32,
    Cab = 33,
    Lzh = 34,
    Arj = 35,
    None = 255,
};

inline constexpr int kFormatCount = 36;

// The functions below that walk the formats use the built-in registry
// (engine/archive/registry.hpp); they are defined with its list, in the
// formats layer, and code of this layer does not call them.

// "zip", "7z", "tar.gz", "Z", ...; "none" for None.
std::string_view format_name(ArchiveFormat f);

namespace format {

// The format named by the file name's suffix (None when no suffix matches).
ArchiveFormat from_file_name(std::string_view name);
// Whether the name ends in a suffix of a known format (volume naming).
bool is_archive_name(std::string_view name);
// tar, tar.gz, ..., tar.br.
bool is_tar_like(ArchiveFormat f);

// From leading bytes alone (up to 4,096 of them), not refined by a name.
ArchiveFormat detect_magic(std::span<const uint8_t> b);
bool is_cpio(std::span<const uint8_t> b);
bool is_tar_header(std::span<const uint8_t> b);
bool is_lzma_alone_header(std::span<const uint8_t> b);

// The stream codec of what detect_magic found at the start of a member or
// payload: None for a plain tar or cpio, the codec for a compressed stream
// with a magic (gzip, bzip2, xz, zstd, .Z, LZ4, lzip); none otherwise.
std::optional<CodecKind> stream_codec(ArchiveFormat magic);

// By content, refined by the source's name; only read errors fail.
IoResult<ArchiveFormat> detect(const ArchiveSource& source);
// Opens the path (volume sets included) and detects.
IoResult<ArchiveFormat> detect_path(const std::filesystem::path& path);

}  // namespace format
}  // namespace ombix
