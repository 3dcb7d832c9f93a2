#include "engine/archive/archive.hpp"

#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <string>

#include "engine/base/bytes.hpp"
#include "engine/archive/format.hpp"
#include "engine/formats/tar/tar.hpp"
#include "engine/formats/zip/zip.hpp"
#include "engine/extract/output.hpp"
#include "engine/io/volume.hpp"

namespace ombix {

namespace fs = std::filesystem;
using F = ArchiveFormat;

Status GuardedReader::list(EntrySink& sink, Progress& progress) {
    return ListGuard::run([this](EntrySink& s, Progress& p) { return inner_->list(s, p); }, sink, progress);
}

Result<ExtractOutcome> GuardedReader::extract(const fs::path& dest, const ExtractOptions& options, Progress& progress) {
    return inner_->extract(dest, options, progress);
}

Status GuardedReader::test(const ExtractOptions& options, Progress& progress) { return inner_->test(options, progress); }

namespace {

EngineError no_reader(F f) { return EngineError::unsupported("no reader for " + std::string(format_name(f)) + " archives"); }

// A numbered 7z set whose start header puts the end of the archive past the
// last volume present lacks its later volumes.
Status check_7z_volumes(const ArchiveSource& source) {
    const VolumeSet* set = source.volume_set();
    if (!set || !set->next_volume()) return {};
    std::array<uint8_t, 32> head;
    if (!source.read_exact_at(head, 0)) return {};
    static constexpr uint8_t kSig[] = {0x37, 0x7A, 0xBC, 0xAF, 0x27, 0x1C};
    if (!std::equal(std::begin(kSig), std::end(kSig), head.begin())) return {};
    uint64_t end = add_saturating(add_saturating(32, le64(head, 12)), le64(head, 20));
    if (end > set->total_size()) return fail(EngineError::missing_volume(set->next_volume()->string()));
    return {};
}

Result<ArchiveReaderPtr> open_7z(const fs::path& path) {
    OMBIX_ASSIGN(ArchiveSourcePtr source, ArchiveSource::open(path));
    OMBIX_TRY(check_7z_volumes(*source));
    return fail(no_reader(F::SevenZip));
}

// RAR sets are opened from their first volume, found from any later one.
Result<fs::path> rar_first_volume(const fs::path& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return fail(EngineError::io(IoError::from_errno(errno), path.string()));
    fs::path first = path.parent_path() / volume::rar_first_volume_name(path.filename().string());
    if (path.parent_path().empty()) first = first.filename();
    if (first == path) return path;
    auto found = volume::find_sibling(first);
    if (!found) return fail(EngineError::missing_volume(first.string()));
    return *found;
}

Result<ArchiveReaderPtr> open_rar(const fs::path& path, F detected) {
    OMBIX_ASSIGN(fs::path first, rar_first_volume(path));
    (void)first;
    return fail(no_reader(detected));
}

template <class R>
Result<ArchiveReaderPtr> boxed(Result<std::unique_ptr<R>> r) {
    if (!r) return fail(std::move(r).error());
    return ArchiveReaderPtr(std::move(*r));
}

}  // namespace

namespace archive {

Result<ArchiveReaderPtr> open_reader(const fs::path& path, ArchiveFormat format, const OpenOptions& options) {
    switch (format) {
    case F::Zip: return boxed(zip::open(path, options.code_page));
    case F::SevenZip: return open_7z(path);
    case F::Rar4:
    case F::Rar5: return open_rar(path, format);
    case F::Tar: case F::TarGz: case F::TarBz2: case F::TarXz: case F::TarZst: case F::Gz: case F::Bz2:
    case F::Xz: case F::Zst: case F::TarZ: case F::TarLz4: case F::TarLzma: case F::TarLz: case F::TarBr:
    case F::Z: case F::Lz4: case F::Lzma: case F::Lz: case F::Br:
        return tar::open_reader(path, format);
    case F::Iso: case F::Bin: case F::Nrg: case F::Mdf:
    case F::Cpio: case F::Rpm:
    case F::Ar:
    case F::Deb:
    case F::Xar: case F::Pkg:
    case F::Cab:
    case F::Lzh: case F::Arj:
        return fail(no_reader(format));
    case F::None: break;
    }
    return fail(EngineError::unsupported("not a recognised archive"));
}

Result<ArchiveReaderPtr> open(const fs::path& path, const OpenOptions& options) {
    auto detected = format::detect_path(path);
    if (!detected) return fail(EngineError::io(detected.error(), path.string()));
    const F f = *detected;
    if (f == F::None) return fail(EngineError::unsupported("not a recognised archive"));

    // Formats from cpio on are read from one file only.
    if (static_cast<uint8_t>(f) >= static_cast<uint8_t>(F::Cpio)) {
        if (volume::whole_archive_name_of(path))
            return fail(EngineError::unsupported(std::string(format_name(f)) + " cut into pieces (.001, .002, …)"));
    }
    OMBIX_ASSIGN(ArchiveReaderPtr reader, open_reader(path, f, options));
    return ArchiveReaderPtr(std::make_unique<GuardedReader>(std::move(reader)));
}

}  // namespace archive
}  // namespace ombix
