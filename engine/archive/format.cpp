#include "engine/archive/format.hpp"

#include <array>
#include <cstring>
#include <string>
#include <utility>

#include "engine/base/bytes.hpp"
#include "engine/io/volume.hpp"

namespace ombix {

namespace fs = std::filesystem;
using F = ArchiveFormat;

namespace {

constexpr std::array<std::string_view, kFormatCount> kNames = {
    "zip", "7z",  "rar4", "rar5", "tar",     "tar.gz", "tar.bz2", "tar.xz", "tar.zst", "gz",  "bz2", "xz",
    "zst", "iso", "bin",  "tar.Z", "tar.lz4", "tar.lzma", "tar.lz", "tar.br", "Z",      "lz4", "lzma", "lz",
    "br",  "cpio", "ar",  "deb",  "rpm",     "nrg",    "mdf",     "xar",    "pkg",     "cab", "lzh", "arj",
};

// Tested in order; the first suffix the lower-cased name ends with wins.
constexpr std::pair<std::string_view, F> kSuffixes[] = {
    {".tar.gz", F::TarGz},   {".tgz", F::TarGz},      {".tar.bz2", F::TarBz2},  {".tbz2", F::TarBz2},
    {".tbz", F::TarBz2},     {".tar.xz", F::TarXz},   {".txz", F::TarXz},       {".tar.zst", F::TarZst},
    {".tzst", F::TarZst},    {".tar", F::Tar},        {".zip", F::Zip},         {".7z", F::SevenZip},
    {".rar", F::Rar5},       {".cpio.gz", F::Cpio},   {".cpio.bz2", F::Cpio},   {".cpio.xz", F::Cpio},
    {".cpio.zst", F::Cpio},  {".cpgz", F::Cpio},      {".cpio", F::Cpio},       {".deb", F::Deb},
    {".udeb", F::Deb},       {".rpm", F::Rpm},        {".ar", F::Ar},           {".a", F::Ar},
    {".gz", F::Gz},          {".bz2", F::Bz2},        {".xz", F::Xz},           {".zst", F::Zst},
    {".iso", F::Iso},        {".bin", F::Bin},        {".cue", F::Bin},         {".img", F::Iso},
    {".tar.z", F::TarZ},     {".taz", F::TarZ},       {".tar.lz4", F::TarLz4},  {".tar.lzma", F::TarLzma},
    {".tlz", F::TarLzma},    {".tar.lz", F::TarLz},   {".tar.br", F::TarBr},    {".z", F::Z},
    {".lz4", F::Lz4},        {".lzma", F::Lzma},      {".lz", F::Lz},           {".br", F::Br},
    {".nrg", F::Nrg},        {".mdf", F::Mdf},        {".mds", F::Mdf},         {".xar", F::Xar},
    {".pkg", F::Pkg},        {".cab", F::Cab},        {".lzh", F::Lzh},         {".lha", F::Lzh},
    {".arj", F::Arj},
};
static_assert(std::size(kSuffixes) == 53);

bool starts(std::span<const uint8_t> b, std::initializer_list<uint8_t> m) {
    return b.size() >= m.size() && std::memcmp(b.data(), m.begin(), m.size()) == 0;
}
bool starts(std::span<const uint8_t> b, std::string_view m, size_t at = 0) {
    return b.size() >= at + m.size() && std::memcmp(b.data() + at, m.data(), m.size()) == 0;
}
bool is_alnum(uint8_t c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// Formats accepted on their name alone when no magic was found.
bool accepted_by_name(F s) {
    switch (s) {
    case F::Zip: case F::SevenZip: case F::Rar4: case F::Rar5: case F::Tar: case F::Iso: case F::Bin:
    case F::TarBr: case F::Br: case F::Cpio: case F::Ar: case F::Deb: case F::Rpm: case F::Nrg: case F::Mdf:
    case F::Xar: case F::Pkg: case F::Cab: case F::Lzh: case F::Arj:
        return true;
    default: return false;
    }
}

// The magic refined by the name: a compressed stream named as a tar or a
// cpio archive holds one; the compression always comes from the magic.
F combine(F m, F s) {
    const bool cpio = s == F::Cpio;
    const bool tar = format::is_tar_like(s);
    switch (m) {
    case F::Gz: return cpio ? F::Cpio : tar ? F::TarGz : F::Gz;
    case F::Bz2: return cpio ? F::Cpio : tar ? F::TarBz2 : F::Bz2;
    case F::Xz: return cpio ? F::Cpio : tar ? F::TarXz : F::Xz;
    case F::Zst: return cpio ? F::Cpio : tar ? F::TarZst : F::Zst;
    case F::Z: return tar ? F::TarZ : F::Z;
    case F::Lz4: return tar ? F::TarLz4 : F::Lz4;
    case F::Lz: return tar ? F::TarLz : F::Lz;
    case F::Xar: return s == F::Pkg ? F::Pkg : F::Xar;
    default: return m;
    }
}

// Exactly n bytes at offset; a failed or short read is no match.
bool probe_equals(const ArchiveSource& src, uint64_t offset, std::string_view want) {
    uint8_t buf[16];
    if (want.size() > sizeof buf) return false;
    auto r = src.read_exact_at(std::span(buf, want.size()), offset);
    return r && std::memcmp(buf, want.data(), want.size()) == 0;
}

std::string name_of(const fs::path& p) {
    std::string n = p.filename().string();
    if (n == "." || n == "..") return {};
    return n;
}

}  // namespace

std::string_view format_name(ArchiveFormat f) {
    auto i = static_cast<size_t>(f);
    return i < kNames.size() ? kNames[i] : std::string_view("none");
}

namespace format {

ArchiveFormat from_file_name(std::string_view name) {
    std::string lower(name);
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    for (const auto& [suffix, f] : kSuffixes)
        if (lower.ends_with(suffix)) return f;
    return F::None;
}

bool is_tar_like(ArchiveFormat f) {
    auto v = static_cast<uint8_t>(f);
    return (v >= 4 && v <= 8) || (v >= 15 && v <= 19);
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

ArchiveFormat detect_magic(std::span<const uint8_t> b) {
    const size_t n = b.size();
    if (starts(b, {0x50, 0x4B, 0x03, 0x04}) || starts(b, {0x50, 0x4B, 0x05, 0x06}) ||
        starts(b, {0x50, 0x4B, 0x07, 0x08}))
        return F::Zip;
    if (starts(b, {0x37, 0x7A, 0xBC, 0xAF, 0x27, 0x1C})) return F::SevenZip;
    if (starts(b, {0x52, 0x61, 0x72, 0x21, 0x1A, 0x07, 0x01, 0x00})) return F::Rar5;
    if (starts(b, {0x52, 0x61, 0x72, 0x21, 0x1A, 0x07, 0x00})) return F::Rar4;
    if (starts(b, {0x1F, 0x8B})) return F::Gz;
    if (n >= 4 && starts(b, "BZh") && b[3] >= '1' && b[3] <= '9') return F::Bz2;
    if (starts(b, {0xFD, 0x37, 0x7A, 0x58, 0x5A, 0x00})) return F::Xz;
    if (starts(b, {0x28, 0xB5, 0x2F, 0xFD})) return F::Zst;
    if (n >= 3 && b[0] == 0x1F && b[1] == 0x9D && (b[2] & 0x60) == 0 && (b[2] & 0x1F) >= 9 && (b[2] & 0x1F) <= 16)
        return F::Z;
    if (starts(b, {0x04, 0x22, 0x4D, 0x18}) || starts(b, {0x02, 0x21, 0x4C, 0x18})) return F::Lz4;
    if (n >= 5 && starts(b, "LZIP") && b[4] == 1) return F::Lz;
    if (starts(b, {0xED, 0xAB, 0xEE, 0xDB})) return F::Rpm;
    if (starts(b, "!<arch>\n")) return starts(b, "debian-binary", 8) ? F::Deb : F::Ar;
    if (is_cpio(b)) return F::Cpio;
    if (is_tar_header(b)) return F::Tar;
    if (starts(b, "MEDIA DESCRIPTOR")) return F::Mdf;
    if (starts(b, "xar!")) return F::Xar;
    if (n >= 26 && starts(b, "MSCF") && le32(b, 4) == 0 && b[25] == 1) return F::Cab;
    if (n >= 22 && b[2] == '-' && b[3] == 'l' && (b[4] == 'z' || b[4] == 'h') && is_alnum(b[5]) && b[6] == '-' &&
        b[20] < 3)
        return F::Lzh;
    if (n >= 12 && b[0] == 0x60 && b[1] == 0xEA) {
        uint16_t basic = le16(b, 2);
        if (basic >= 30 && basic <= 2600) return b[10] == 2 ? F::Arj : F::None;
    }
    return F::None;
}

IoResult<ArchiveFormat> detect(const ArchiveSource& source) {
    std::array<uint8_t, 4096> head;
    OMBIX_ASSIGN(size_t n, source.read_full_at(head, 0));
    const std::span<const uint8_t> b(head.data(), n);

    const F m = detect_magic(b);
    const F s = from_file_name(name_of(source.path()));
    if (m != F::None) return combine(m, s);

    F result = F::None;
    if (probe_equals(source, 32769, "CD001") || probe_equals(source, 32769, "BEA01")) result = F::Iso;
    else if (starts(b, {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00})) result = F::Bin;
    else if (probe_equals(source, 37649, "CD001") || probe_equals(source, 37657, "CD001")) result = F::Bin;

    if (result != F::None) {
        if (s == F::Nrg || s == F::Mdf) result = s;
    } else if (accepted_by_name(s)) {
        result = s;
    } else if (s == F::TarLzma || s == F::Lzma) {
        result = is_lzma_alone_header(b) ? s : F::None;
    }

    if ((result == F::Iso || result == F::Bin || result == F::None) && source.size() >= 12) {
        uint8_t tail[12];
        if (source.read_exact_at(tail, source.size() - 12) &&
            (std::memcmp(tail, "NER5", 4) == 0 || std::memcmp(tail + 4, "NERO", 4) == 0))
            result = F::Nrg;
    }
    return result;
}

IoResult<ArchiveFormat> detect_path(const fs::path& path) {
    auto opened = ArchiveSource::open(path);
    if (opened) return detect(**opened);
    if (!opened.error().is(EngineError::Kind::MissingVolume)) return fail(EngineError::to_io_text(opened.error()));

    // Part of an incomplete set: look at this file alone, and fall back to
    // the whole archive's name when its own bytes say nothing.
    auto single = ArchiveFile::open(path);
    if (!single) return fail(EngineError::to_io_text(single.error()));
    OMBIX_ASSIGN(F f, detect(**single));
    if (f != F::None) return f;
    if (auto whole = volume::whole_archive_name_of(path)) return from_file_name(*whole);
    return F::None;
}

}  // namespace format
}  // namespace ombix
