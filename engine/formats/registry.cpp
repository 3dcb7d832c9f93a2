// The one list of formats. Probes run in this order and the first match
// wins, so a format whose signature is a prefix of another's (ar, deb)
// comes after it. A new format adds its descriptor's line here.
#include "engine/archive/registry.hpp"

namespace ombix {
namespace formats {

extern const FormatDescriptor kZip, kSevenZip, kRar5, kRar4, kGz, kBz2, kXz, kZst, kZ, kLz4, kLz, kRpm, kDeb, kAr,
    kCpio, kTar, kMdf, kXar, kCab, kLzh, kArj, kTarGz, kTarBz2, kTarXz, kTarZst, kTarZ, kTarLz4, kTarLzma, kTarLz,
    kTarBr, kLzma, kBr, kPkg, kIso, kBin, kNrg;

namespace {
const FormatDescriptor* const kAll[] = {
    // Leading magic, in probe order.
    &kZip,
    &kSevenZip,
    &kRar5,
    &kRar4,
    &kGz,
    &kBz2,
    &kXz,
    &kZst,
    &kZ,
    &kLz4,
    &kLz,
    &kRpm,
    &kDeb,
    &kAr,
    &kCpio,
    &kTar,
    &kMdf,
    &kXar,
    &kCab,
    &kLzh,
    &kArj,
    // Found through another format's magic and the name, or by name.
    &kTarGz,
    &kTarBz2,
    &kTarXz,
    &kTarZst,
    &kTarZ,
    &kTarLz4,
    &kTarLzma,
    &kTarLz,
    &kTarBr,
    &kLzma,
    &kBr,
    &kPkg,
    // Deep probes, in order, then the late one.
    &kIso,
    &kBin,
    &kNrg,
};
}  // namespace
}  // namespace formats

FormatTable registry::builtin() { return formats::kAll; }

// The entry points that work on every built-in format.

namespace archive {
Result<ArchiveReaderPtr> open(const std::filesystem::path& path, const OpenOptions& options) {
    return registry::open(registry::builtin(), path, options);
}
}  // namespace archive

namespace format {

ArchiveFormat from_file_name(std::string_view name) { return registry::from_file_name(registry::builtin(), name); }

bool is_archive_name(std::string_view name) { return from_file_name(name) != ArchiveFormat::None; }

IoResult<ArchiveFormat> detect(const ArchiveSource& source) { return registry::detect(registry::builtin(), source); }

IoResult<ArchiveFormat> detect_path(const std::filesystem::path& path) {
    return registry::detect_path(registry::builtin(), path);
}

ArchiveFormat detect_magic(std::span<const uint8_t> head) {
    for (const FormatDescriptor* d : registry::builtin())
        if (d->magic && d->magic(head)) return d->kind;
    return ArchiveFormat::None;
}

}  // namespace format
}  // namespace ombix
