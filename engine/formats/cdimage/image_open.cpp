/*
 * Decides which file holds the image data and which opener works that out, going by the format
 * code and then by the file name. Sector layouts of plain images are left Unknown here, to be
 * settled when the source is opened.
 */
#include "engine/formats/cdimage/image_open.hpp"

#include <sys/stat.h>

#include <array>
#include <cerrno>

namespace ombix::cdimage {

namespace fs = std::filesystem;

std::string extension_of(const fs::path& path) {
    const std::string name = path.filename().string();
    const size_t dot = name.rfind('.');
    // A file named just ".cue" therefore has no extension and is not opened as a cue sheet.
    if (dot == std::string::npos || dot == 0) return {};
    std::string ext = name.substr(dot + 1);
    for (char& c : ext)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return ext;
}

ArchiveFormat open_code(const fs::path& path, ArchiveFormat detected) {
    if (detected == ArchiveFormat::Nrg || detected == ArchiveFormat::Mdf) return detected;
    const std::string ext = extension_of(path);
    if (ext == "nrg") return ArchiveFormat::Nrg;
    if (ext == "mdf" || ext == "mds") return ArchiveFormat::Mdf;
    return ArchiveFormat::Iso;
}

bool probe_file_system(const ImageSpec& spec) {
    auto source = ImageSource::open(spec);
    // Sector 16 exists only if there are at least 17 sectors.
    if (!source || source->sector_count() < 17) return false;
    std::array<uint8_t, 6> head;
    std::vector<uint8_t> scratch;
    if (!source->read(16, 0, head, scratch)) return false;
    // Byte 0 is the descriptor's type; the identifier takes bytes 1 to 5.
    std::string_view id = as_text(std::span(head).subspan(1, 5));
    return id == "CD001" || id == "BEA01";
}

Result<ImageSpec> open_image(const fs::path& path, ArchiveFormat code) {
    Result<ImageSpec> spec = [&]() -> Result<ImageSpec> {
        if (code == ArchiveFormat::Mdf) return open_mds(path);
        if (code == ArchiveFormat::Nrg) return open_nero(path);
        if (extension_of(path) == "cue") return open_cue(path);
        return ImageSpec{path, 0, SectorLayout::Unknown, ArchiveFormat::None};
    }();
    if (!spec) return spec;
    struct stat st;
    // A sheet or descriptor can name a data file that is absent; checking now makes the error
    // carry that file's path.
    if (::stat(spec->path.c_str(), &st) != 0)
        return fail(EngineError::io(IoError::from_errno(errno), spec->path.string()));
    return spec;
}

}  // namespace ombix::cdimage
