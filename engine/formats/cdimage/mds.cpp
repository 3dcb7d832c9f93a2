// Alcohol MDS/MDF pairs: the little-endian descriptor lists sessions and
// their track blocks; the first data track whose data file holds a file
// system is the image. A data file given alone finds its descriptor beside
// it, or is read as a raw image from its start.
#include <sys/stat.h>

#include <optional>
#include <string>
#include <vector>

#include "engine/base/bytes.hpp"
#include "engine/base/utf8.hpp"
#include "engine/formats/cdimage/image_open.hpp"

namespace ombix::cdimage {

namespace fs = std::filesystem;

namespace {

// The whole descriptor is loaded into memory, so read_mds compares the file size with this 4 MiB
// limit before it allocates the buffer.
constexpr uint64_t kMaxDescriptor = 4u << 20;
constexpr std::string_view kMagic = "MEDIA DESCRIPTOR";

EngineError bad_descriptor() { return EngineError::corrupt("bad MDS descriptor"); }

fs::path with_extension(const fs::path& p, std::string_view ext) {
    fs::path r = p;
    r.replace_extension(ext);
    return r;
}

// Compares device and inode numbers, so two spellings of a path, or a link and its target, count
// as one file. If either stat fails the answer is false.
bool same_file(const fs::path& a, const fs::path& b) {
    struct stat sa, sb;
    if (::stat(a.c_str(), &sa) != 0 || ::stat(b.c_str(), &sb) != 0) return false;
    return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// Sector sizes 2352 and 2448 fit both Mode 1 and Mode 2, so the mode byte of the first raw sector
// decides: 12 sync bytes and a 3-byte address put it at index 15. A failed or short read counts as
// Mode 1. Sizes not listed are sniffed from the data.
SectorLayout layout_for_size(const ArchiveSource& file, uint32_t sector_size, uint64_t start) {
    auto mode2 = [&] {
        uint8_t head[16];
        auto n = file.read_full_at(head, start);
        return n && *n == 16 && head[15] == 2;
    };
    switch (sector_size) {
    case 2048: return SectorLayout::Plain;
    case 2336: return SectorLayout::Mode2Cooked;
    case 2352: return mode2() ? SectorLayout::Mode2Form1 : SectorLayout::Mode1;
    case 2448: return mode2() ? SectorLayout::Mode2Sub : SectorLayout::Mode1Sub;
    default:
        return sniff_layout([&](std::span<uint8_t> b, uint64_t o) { return file.read_full_at(b, o); }, start);
    }
}

}  // namespace

// The 8 bytes at name_block hold the offset of the name and a flag that is nonzero for UTF-16.
// Whatever the stored name says, the result stays in the descriptor's own directory.
fs::path mdf_path(const fs::path& descriptor, std::span<const uint8_t> d, uint32_t name_count, uint32_t name_block) {
    fs::path base = descriptor.parent_path();
    if (base.empty()) base = ".";
    const fs::path fallback = with_extension(descriptor, "mdf");
    // The sum is made in 64 bits: in 32 bits, a name_block of 0xFFFFFFFC plus 8 would wrap to 4
    // and pass the check.
    if (name_count == 0 || name_block == 0 || uint64_t{name_block} + 8 > d.size()) return fallback;
    const uint32_t at = le32(d, name_block);
    if (at > d.size()) return fallback;
    std::string name;
    if (le32(d, name_block + 4) != 0) {
        utf8::append_utf16(name, d.subspan(at), false, true);
    } else {
        std::string_view rest = as_text(d.subspan(at));
        utf8::append_lossy(name, rest.substr(0, rest.find('\0')));
    }
    // Directories of either separator style are dropped, so "C:\discs\game.mdf" becomes
    // "game.mdf".
    const size_t cut = name.find_last_of("/\\");
    const std::string part = cut == std::string::npos ? name : name.substr(cut + 1);
    // A leading star stands for the descriptor's stem: "*.mdf" in game.mds gives "game.mdf".
    if (part.starts_with('*')) return base / (descriptor.stem().string() + part.substr(1));
    if (!part.empty() && part != "." && part != "..") return base / part;
    return fallback;
}

Result<ImageSpec> read_mds(const fs::path& descriptor) {
    OMBIX_ASSIGN(ArchiveSourcePtr src, ArchiveFile::open(descriptor));
    if (src->size() > kMaxDescriptor) return fail(bad_descriptor());
    std::vector<uint8_t> d(src->size());
    if (auto r = src->read_exact_at(d, 0); !r) return fail(EngineError::io(r.error()));
    // Requiring more than 16 bytes also makes the version byte at index 16 readable below.
    if (d.size() <= 16 || as_text(std::span(d).first(16)) != kMagic) return fail(bad_descriptor());
    if (d[16] == 2)
        return fail(EngineError::unsupported("MDS version 2 descriptors (Alcohol 2.0 and later) are not supported"));
    // The session table offset is the four bytes at 80 to 83, hence 84.
    if (d.size() < 84) return fail(bad_descriptor());

    const uint64_t size = d.size();
    const uint16_t sessions = le16(d, 20);
    const uint64_t table = le32(d, 80);
    bool seen_data = false;
    for (uint64_t s = 0; s < sessions; ++s) {
        const uint64_t rec = table + s * 24;
        // Offsets are 64-bit sums of 32-bit fields and small products, so they cannot wrap before
        // being compared with the size.
        if (!(rec + 10 < size && rec + 24 <= size)) return fail(bad_descriptor());
        const uint8_t blocks = d[rec + 10];
        const uint64_t block_table = le32(d, rec + 20);
        for (uint64_t b = 0; b < blocks; ++b) {
            const uint64_t blk = block_table + b * 80;
            if (blk + 80 > size) return fail(bad_descriptor());
            const uint8_t mode = d[blk], point = d[blk + 4];
            // Points 1 to 99 are track numbers; other points describe the table of contents
            // itself.
            if (point == 0 || point > 99 || mode == 0xA9) continue;
            // Set before the data file is opened, so a missing file ends in the "no file system"
            // error and not in "no data track".
            seen_data = true;
            const uint16_t sector_size = le16(d, blk + 16);
            const uint64_t start = le64(d, blk + 40);
            const fs::path data = mdf_path(descriptor, d, le32(d, blk + 48), le32(d, blk + 52));
            auto file = ArchiveFile::open(data);
            if (!file) {
                // A data file that is there but cannot be read (a named
                // pipe, no permission) is named; a missing one is passed.
                const IoError* io = file.error().source();
                if (io && io->kind() != IoKind::NotFound) return fail(std::move(file).error());
                continue;
            }
            ImageSpec spec{data, start, layout_for_size(**file, sector_size, start), ArchiveFormat::Mdf};
            // The probe decides, not the descriptor: a track that fails it is passed over and the
            // search goes on with the next block.
            if (probe_file_system(spec)) return spec;
        }
    }
    if (!seen_data) return fail(EngineError::unsupported("no data track in the MDS descriptor (audio CD?)"));
    return fail(EngineError::unsupported("no file system found in the MDF image"));
}

// The magic, not the extension, tells a descriptor from a data file. Once it matches, an error
// from read_mds is final and there is no raw reading of the file.
Result<ImageSpec> open_mds(const fs::path& path) {
    {
        OMBIX_ASSIGN(ArchiveSourcePtr src, ArchiveFile::open(path));
        uint8_t head[16];
        auto n = src->read_full_at(head, 0);
        if (n && *n == 16 && as_text(head) == kMagic) return read_mds(path);
    }
    // The first spelling that opens settles the search. If that descriptor fails to parse, the
    // loop ends and the file is read raw.
    for (std::string_view ext : {"mds", "MDS", "Mds"}) {
        const fs::path descriptor = with_extension(path, ext);
        if (!ArchiveFile::open(descriptor)) continue;
        auto spec = read_mds(descriptor);
        // A descriptor beside the file may name other data; without this check the caller would
        // get an image of a file it did not ask for.
        if (spec && same_file(spec->path, path)) return spec;
        break;
    }
    OMBIX_ASSIGN(ArchiveSourcePtr src, ArchiveFile::open(path));
    const ArchiveSource& file = *src;
    const SectorLayout layout =
        sniff_layout([&](std::span<uint8_t> b, uint64_t o) { return file.read_full_at(b, o); }, 0);
    return ImageSpec{path, 0, layout, ArchiveFormat::Mdf};
}

}  // namespace ombix::cdimage
