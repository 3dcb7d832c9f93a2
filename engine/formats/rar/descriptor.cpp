/*
 * Recognises the two RAR signatures and opens an archive by going from whichever volume was picked
 * to the first one of its set, which is then handed to the reader.
 */
#include "engine/formats/rar/descriptor.hpp"

#include <sys/stat.h>

#include <cerrno>

#include "engine/formats/rar/rar.hpp"

namespace ombix::formats::rar_format {

namespace fs = std::filesystem;

bool magic5(std::span<const uint8_t> b) { return probe::starts(b, {0x52, 0x61, 0x72, 0x21, 0x1A, 0x07, 0x01, 0x00}); }
bool magic4(std::span<const uint8_t> b) { return probe::starts(b, {0x52, 0x61, 0x72, 0x21, 0x1A, 0x07, 0x00}); }

namespace {

Result<fs::path> first_volume(const fs::path& path) {
    struct stat st;
    // Checked before a name is worked out, so a bad path gives its own I/O error and not a missing
    // volume.
    if (::stat(path.c_str(), &st) != 0) return fail(EngineError::io(IoError::from_errno(errno), path.string()));
    fs::path first = path.parent_path() / volume::rar_first_volume_name(path.filename().string());
    if (path.parent_path().empty()) first = first.filename();
    if (first == path) return path;
    auto found = volume::find_sibling(first);
    if (!found) return fail(EngineError::missing_volume(first.string()));
    return *found;
}

}  // namespace

Result<ArchiveReaderPtr> open(const OpenRequest& r) {
    OMBIX_ASSIGN(fs::path first, first_volume(r.path));
    return rar::open_reader(first);
}

}  // namespace ombix::formats::rar_format
