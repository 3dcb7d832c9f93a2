// RAR 4 and RAR 5: recognised by their marker blocks, at the start or, in a
// self-extracting program, after its stub; a set is opened from its first
// volume, found from any later one.
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "engine/archive/registry.hpp"
#include "engine/formats/rar/rar.hpp"

namespace ombix::formats {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kSuffixes[] = {".rar"};

bool magic5(std::span<const uint8_t> b) { return probe::starts(b, {0x52, 0x61, 0x72, 0x21, 0x1A, 0x07, 0x01, 0x00}); }
bool magic4(std::span<const uint8_t> b) { return probe::starts(b, {0x52, 0x61, 0x72, 0x21, 0x1A, 0x07, 0x00}); }

// The version of a RAR archive after a self-extractor's program stub (a
// Windows or ELF program), looked for in the first MiB as the walker does.
ArchiveFormat sfx_version(const ArchiveSource& source, std::span<const uint8_t> head) {
    if (!probe::starts(head, {'M', 'Z'}) && !probe::starts(head, {0x7F, 'E', 'L', 'F'})) return ArchiveFormat::None;
    constexpr size_t kChunk = 64 * 1024, kLimit = 1u << 20;
    std::vector<uint8_t> buf(kChunk + 8);
    for (uint64_t at = 0; at < kLimit; at += kChunk) {
        auto n = source.read_full_at(buf, at);
        if (!n || *n < 8) break;
        for (size_t i = 0; i + 8 <= *n && i < kChunk; ++i) {
            if (buf[i] != 0x52 || std::memcmp(&buf[i], "Rar!\x1a\x07", 6) != 0) continue;
            if (buf[i + 6] == 0x00) return ArchiveFormat::Rar4;
            if (buf[i + 6] == 0x01 && buf[i + 7] == 0x00) return ArchiveFormat::Rar5;
        }
        if (*n < buf.size()) break;
    }
    return ArchiveFormat::None;
}

bool deep5(const ArchiveSource& source, std::span<const uint8_t> head) {
    return sfx_version(source, head) == ArchiveFormat::Rar5;
}
bool deep4(const ArchiveSource& source, std::span<const uint8_t> head) {
    return sfx_version(source, head) == ArchiveFormat::Rar4;
}

Result<fs::path> first_volume(const fs::path& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return fail(EngineError::io(IoError::from_errno(errno), path.string()));
    fs::path first = path.parent_path() / volume::rar_first_volume_name(path.filename().string());
    if (path.parent_path().empty()) first = first.filename();
    if (first == path) return path;
    auto found = volume::find_sibling(first);
    if (!found) return fail(EngineError::missing_volume(first.string()));
    return *found;
}

Result<ArchiveReaderPtr> open(const OpenRequest& r) {
    OMBIX_ASSIGN(fs::path first, first_volume(r.path));
    return rar::open_reader(first, r.options ? *r.options : OpenOptions{});
}

}  // namespace

extern const FormatDescriptor kRar5{
    .kind = ArchiveFormat::Rar5,
    .display_name = "RAR archive",
    .suffixes = kSuffixes,
    .flags = format_flags::kVolumeSets | format_flags::kAcceptedByName | format_flags::kLateProbe,
    .magic = magic5,
    .deep_probe = deep5,
    .open = open,
};

extern const FormatDescriptor kRar4{
    .kind = ArchiveFormat::Rar4,
    .display_name = "RAR archive (version 4)",
    .flags = format_flags::kVolumeSets | format_flags::kAcceptedByName | format_flags::kLateProbe,
    .magic = magic4,
    .deep_probe = deep4,
    .open = open,
};

}  // namespace ombix::formats
