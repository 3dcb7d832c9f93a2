// tar, plain and inside every compressed stream. A compressed tar has no
// magic of its own: the stream's magic and a tar-like name make it one
// (the content decides again when it is opened).
#include "engine/archive/registry.hpp"
#include "engine/formats/tar/tar.hpp"

namespace ombix::formats {
namespace {

using F = ArchiveFormat;

Result<ArchiveReaderPtr> open(const OpenRequest& r) { return tar::open_reader(r.source, r.detected); }

bool magic(std::span<const uint8_t> b) { return format::is_tar_header(b); }

constexpr uint32_t kTarFlags = format_flags::kTarLike | format_flags::kVolumeSets;

constexpr std::string_view kTarSuffixes[] = {".tar"};
constexpr std::string_view kGzSuffixes[] = {".tar.gz", ".tgz"};
constexpr std::string_view kBz2Suffixes[] = {".tar.bz2", ".tbz2", ".tbz"};
constexpr std::string_view kXzSuffixes[] = {".tar.xz", ".txz"};
constexpr std::string_view kZstSuffixes[] = {".tar.zst", ".tzst"};
constexpr std::string_view kZSuffixes[] = {".tar.z", ".taz"};
constexpr std::string_view kLz4Suffixes[] = {".tar.lz4"};
constexpr std::string_view kLzmaSuffixes[] = {".tar.lzma", ".tlz"};
constexpr std::string_view kLzSuffixes[] = {".tar.lz"};
constexpr std::string_view kBrSuffixes[] = {".tar.br"};

}  // namespace

extern const FormatDescriptor kTar{.kind = F::Tar, .display_name = "tar archive", .suffixes = kTarSuffixes,
                                   .flags = kTarFlags | format_flags::kAcceptedByName, .magic = magic, .open = open};
extern const FormatDescriptor kTarGz{.kind = F::TarGz, .display_name = "gzip-compressed tar archive",
                                     .suffixes = kGzSuffixes, .flags = kTarFlags, .open = open};
extern const FormatDescriptor kTarBz2{.kind = F::TarBz2, .display_name = "bzip2-compressed tar archive",
                                      .suffixes = kBz2Suffixes, .flags = kTarFlags, .open = open};
extern const FormatDescriptor kTarXz{.kind = F::TarXz, .display_name = "xz-compressed tar archive",
                                     .suffixes = kXzSuffixes, .flags = kTarFlags, .open = open};
extern const FormatDescriptor kTarZst{.kind = F::TarZst, .display_name = "Zstandard-compressed tar archive",
                                      .suffixes = kZstSuffixes, .flags = kTarFlags, .open = open};
extern const FormatDescriptor kTarZ{.kind = F::TarZ, .display_name = "compress'd tar archive",
                                    .suffixes = kZSuffixes, .flags = kTarFlags, .open = open};
extern const FormatDescriptor kTarLz4{.kind = F::TarLz4, .display_name = "LZ4-compressed tar archive",
                                      .suffixes = kLz4Suffixes, .flags = kTarFlags, .open = open};
extern const FormatDescriptor kTarLzma{.kind = F::TarLzma, .display_name = "LZMA-compressed tar archive",
                                       .suffixes = kLzmaSuffixes, .flags = kTarFlags | format_flags::kAcceptedByName,
                                       .name_check = format::is_lzma_alone_header, .open = open};
extern const FormatDescriptor kTarLz{.kind = F::TarLz, .display_name = "lzip-compressed tar archive",
                                     .suffixes = kLzSuffixes, .flags = kTarFlags, .open = open};
extern const FormatDescriptor kTarBr{.kind = F::TarBr, .display_name = "Brotli-compressed tar archive",
                                     .suffixes = kBrSuffixes, .flags = kTarFlags | format_flags::kAcceptedByName,
                                     .open = open};

}  // namespace ombix::formats
