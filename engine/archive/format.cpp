#include "engine/archive/format.hpp"

#include <array>
#include <cstring>
#include <string>
#include <utility>

#include "engine/base/bytes.hpp"

namespace ombix {

using F = ArchiveFormat;

namespace {

constexpr std::array<std::string_view, kFormatCount> kNames = {
    "zip", "7z",  "rar4", "rar5", "tar",     "tar.gz", "tar.bz2", "tar.xz", "tar.zst", "gz",  "bz2", "xz",
    "zst", "iso", "bin",  "tar.Z", "tar.lz4", "tar.lzma", "tar.lz", "tar.br", "Z",      "lz4", "lzma", "lz",
    "br",  "cpio", "ar",  "deb",  "rpm",     "nrg",    "mdf",     "xar",    "pkg",     "cab", "lzh", "arj",
};

bool starts(std::span<const uint8_t> b, std::string_view m, size_t at = 0) {
    return b.size() >= at + m.size() && std::memcmp(b.data() + at, m.data(), m.size()) == 0;
}
}  // namespace

std::string_view format_name(ArchiveFormat f) {
    auto i = static_cast<size_t>(f);
    return i < kNames.size() ? kNames[i] : std::string_view("none");
}

namespace format {

bool is_tar_like(ArchiveFormat f) {
    switch (f) {
    case F::Tar: case F::TarGz: case F::TarBz2: case F::TarXz: case F::TarZst:
    case F::TarZ: case F::TarLz4: case F::TarLzma: case F::TarLz: case F::TarBr:
        return true;
    default: return false;
    }
}

bool is_cpio(std::span<const uint8_t> b) {
    if (starts(b, "070707") || starts(b, "070701") || starts(b, "070702")) return true;
    if (b.size() < 26) return false;
    size_t name_size;
    if (b[0] == 0x71 && b[1] == 0xC7) name_size = size_t{b[20]} * 256 + b[21];
    else if (b[0] == 0xC7 && b[1] == 0x71) name_size = size_t{b[21]} * 256 + b[20];
    else return false;
    return name_size != 0 && b.size() >= 26 + name_size && b[26 + name_size - 1] == 0;
}

bool is_tar_header(std::span<const uint8_t> b) {
    if (b.size() < 512) return false;
    if (starts(b, "ustar", 257)) return true;
    size_t i = 148;
    while (i < 156 && b[i] == ' ') ++i;
    if (i == 156 || b[i] < '0' || b[i] > '7') return false;
    uint64_t stored = 0;
    for (; i < 156 && b[i] >= '0' && b[i] <= '7'; ++i) stored = stored * 8 + (b[i] - '0');
    if (b[0] == 0) return false;
    uint64_t sum = 0;
    for (size_t k = 0; k < 512; ++k) sum += (k >= 148 && k < 156) ? 32 : b[k];
    return stored == sum;
}

bool is_lzma_alone_header(std::span<const uint8_t> b) {
    if (b.size() < 14 || b[0] > 224 || b[13] != 0) return false;
    uint32_t d = le32(b, 1);
    if (d != 0xFFFFFFFFu) {
        uint32_t x = d == 0 ? 0 : d - 1;
        x |= x >> 2;
        x |= x >> 3;
        x |= x >> 4;
        x |= x >> 8;
        x |= x >> 16;
        if (x + 1 != d) return false;
    }
    uint64_t size = le64(b, 5);
    return size == UINT64_MAX || size < (uint64_t{1} << 38);
}

std::optional<CodecKind> stream_codec(ArchiveFormat magic) {
    switch (magic) {
    case F::Tar:
    case F::Cpio: return CodecKind::None;
    case F::Gz: return CodecKind::Gzip;
    case F::Bz2: return CodecKind::Bzip2;
    case F::Xz: return CodecKind::Xz;
    case F::Zst: return CodecKind::Zstd;
    case F::Z: return CodecKind::Compress;
    case F::Lz4: return CodecKind::Lz4;
    case F::Lz: return CodecKind::Lzip;
    default: return std::nullopt;
    }
}

}  // namespace format
}  // namespace ombix
