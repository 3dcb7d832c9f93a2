// The one list of formats. Probes run in this order and the first match
// wins, so a format whose signature is a prefix of another's (ar, deb)
// comes after it. A new format adds its descriptor's line here; the check
// below refuses a kind of `ArchiveFormat` without exactly one descriptor.
#include "engine/archive/registry.hpp"

#include <array>

#include "engine/formats/ar/descriptor.hpp"
#include "engine/formats/arj/descriptor.hpp"
#include "engine/formats/cab/descriptor.hpp"
#include "engine/formats/cdimage/descriptor.hpp"
#include "engine/formats/cpio/descriptor.hpp"
#include "engine/formats/iso9660/descriptor.hpp"
#include "engine/formats/lha/descriptor.hpp"
#include "engine/formats/rar/descriptor.hpp"
#include "engine/formats/rpm/descriptor.hpp"
#include "engine/formats/sevenzip/descriptor.hpp"
#include "engine/formats/single/descriptor.hpp"
#include "engine/formats/tar/descriptor.hpp"
#include "engine/formats/xar/descriptor.hpp"
#include "engine/formats/zip/descriptor.hpp"

namespace ombix {
namespace formats {

namespace {
constexpr const FormatDescriptor* kAll[] = {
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

// Every kind below kFormatCount has exactly one descriptor, with a name.
consteval bool one_descriptor_per_kind() {
    std::array<int, kFormatCount> seen{};
    for (const FormatDescriptor* d : kAll) {
        const auto i = static_cast<size_t>(d->kind);
        if (i >= seen.size() || d->name.empty()) return false;
        ++seen[i];
    }
    for (int n : seen)
        if (n != 1) return false;
    return true;
}
static_assert(one_descriptor_per_kind(), "every ArchiveFormat needs exactly one named descriptor in kAll");

// The same list by kind, for the lookups below.
consteval std::array<const FormatDescriptor*, kFormatCount> by_kind() {
    std::array<const FormatDescriptor*, kFormatCount> out{};
    for (const FormatDescriptor* d : kAll) out[static_cast<size_t>(d->kind)] = d;
    return out;
}
constexpr std::array<const FormatDescriptor*, kFormatCount> kByKind = by_kind();

const FormatDescriptor* descriptor(ArchiveFormat f) {
    const auto i = static_cast<size_t>(f);
    return i < kByKind.size() ? kByKind[i] : nullptr;
}
}  // namespace
}  // namespace formats

FormatTable registry::builtin() { return formats::kAll; }

// The entry points that work on every built-in format.

std::string_view format_name(ArchiveFormat f) {
    const FormatDescriptor* d = formats::descriptor(f);
    return d ? d->name : std::string_view("none");
}

namespace archive {
Result<ArchiveReaderPtr> open(const std::filesystem::path& path, const OpenOptions& options) {
    return registry::open(registry::builtin(), path, options);
}
}  // namespace archive

namespace format {

ArchiveFormat from_file_name(std::string_view name) { return registry::from_file_name(registry::builtin(), name); }

bool is_archive_name(std::string_view name) { return from_file_name(name) != ArchiveFormat::None; }

bool is_tar_like(ArchiveFormat f) {
    const FormatDescriptor* d = formats::descriptor(f);
    return d && (d->flags & format_flags::kTarLike);
}

std::optional<CodecKind> stream_codec(ArchiveFormat magic) {
    const FormatDescriptor* d = formats::descriptor(magic);
    return d && d->magic ? d->codec : std::nullopt;
}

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
