// RAR 4 and RAR 5: recognised by their marker blocks; a set is opened from
// its first volume, found from any later one.
#include <sys/stat.h>

#include <cerrno>

#include "engine/archive/registry.hpp"
#include "engine/formats/rar/rar.hpp"

namespace ombix::formats {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kSuffixes[] = {".rar"};

bool magic5(std::span<const uint8_t> b) { return probe::starts(b, {0x52, 0x61, 0x72, 0x21, 0x1A, 0x07, 0x01, 0x00}); }
bool magic4(std::span<const uint8_t> b) { return probe::starts(b, {0x52, 0x61, 0x72, 0x21, 0x1A, 0x07, 0x00}); }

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
    return rar::open_reader(first);
}

}  // namespace

extern const FormatDescriptor kRar5{
    .kind = ArchiveFormat::Rar5,
    .display_name = "RAR archive",
    .suffixes = kSuffixes,
    .flags = format_flags::kVolumeSets | format_flags::kAcceptedByName,
    .magic = magic5,
    .open = open,
};

extern const FormatDescriptor kRar4{
    .kind = ArchiveFormat::Rar4,
    .display_name = "RAR archive (version 4)",
    .flags = format_flags::kVolumeSets | format_flags::kAcceptedByName,
    .magic = magic4,
    .open = open,
};

}  // namespace ombix::formats
