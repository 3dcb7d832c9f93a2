// Single compressed files. Each stream's magic, refined by the name: a
// stream named as a tar holds one (and a gzip, bzip2, xz or Zstandard
// stream named as a cpio archive a cpio archive).
#include "engine/archive/registry.hpp"
#include "engine/formats/tar/tar.hpp"

namespace ombix::formats {
namespace {

using F = ArchiveFormat;

Result<ArchiveReaderPtr> open(const OpenRequest& r) { return tar::open_reader(r.source, r.detected); }

template <F Stream, F Tar, bool Cpio>
F refine(F by_name) {
    if (Cpio && by_name == F::Cpio) return F::Cpio;
    return format::is_tar_like(by_name) ? Tar : Stream;
}

bool gz(std::span<const uint8_t> b) { return probe::starts(b, {0x1F, 0x8B}); }
bool bz2(std::span<const uint8_t> b) { return b.size() >= 4 && probe::starts(b, "BZh") && b[3] >= '1' && b[3] <= '9'; }
bool xz(std::span<const uint8_t> b) { return probe::starts(b, {0xFD, 0x37, 0x7A, 0x58, 0x5A, 0x00}); }
bool zst(std::span<const uint8_t> b) {
    return probe::starts(probe::after_skippable_frames(b), {0x28, 0xB5, 0x2F, 0xFD});
}
bool z(std::span<const uint8_t> b) {
    return b.size() >= 3 && b[0] == 0x1F && b[1] == 0x9D && (b[2] & 0x60) == 0 && (b[2] & 0x1F) >= 9 &&
           (b[2] & 0x1F) <= 16;
}
bool lz4(std::span<const uint8_t> b) {
    return probe::starts(b, {0x02, 0x21, 0x4C, 0x18}) ||
           probe::starts(probe::after_skippable_frames(b), {0x04, 0x22, 0x4D, 0x18});
}
bool lz(std::span<const uint8_t> b) { return b.size() >= 5 && probe::starts(b, "LZIP") && b[4] == 1; }

constexpr uint32_t kStream = format_flags::kVolumeSets;

constexpr std::string_view kGzSuffixes[] = {".gz"};
constexpr std::string_view kBz2Suffixes[] = {".bz2"};
constexpr std::string_view kXzSuffixes[] = {".xz"};
constexpr std::string_view kZstSuffixes[] = {".zst"};
constexpr std::string_view kZSuffixes[] = {".z"};
constexpr std::string_view kLz4Suffixes[] = {".lz4"};
constexpr std::string_view kLzmaSuffixes[] = {".lzma"};
constexpr std::string_view kLzSuffixes[] = {".lz"};
constexpr std::string_view kBrSuffixes[] = {".br"};

}  // namespace

extern const FormatDescriptor kGz{.kind = F::Gz, .display_name = "gzip-compressed file", .suffixes = kGzSuffixes,
                                  .flags = kStream, .magic = gz, .refine = refine<F::Gz, F::TarGz, true>,
                                  .open = open};
extern const FormatDescriptor kBz2{.kind = F::Bz2, .display_name = "bzip2-compressed file",
                                   .suffixes = kBz2Suffixes, .flags = kStream, .magic = bz2,
                                   .refine = refine<F::Bz2, F::TarBz2, true>, .open = open};
extern const FormatDescriptor kXz{.kind = F::Xz, .display_name = "xz-compressed file", .suffixes = kXzSuffixes,
                                  .flags = kStream, .magic = xz, .refine = refine<F::Xz, F::TarXz, true>,
                                  .open = open};
extern const FormatDescriptor kZst{.kind = F::Zst, .display_name = "Zstandard-compressed file",
                                   .suffixes = kZstSuffixes, .flags = kStream, .magic = zst,
                                   .refine = refine<F::Zst, F::TarZst, true>, .open = open};
extern const FormatDescriptor kZ{.kind = F::Z, .display_name = "compress'd file", .suffixes = kZSuffixes,
                                 .flags = kStream, .magic = z, .refine = refine<F::Z, F::TarZ, false>, .open = open};
extern const FormatDescriptor kLz4{.kind = F::Lz4, .display_name = "LZ4-compressed file", .suffixes = kLz4Suffixes,
                                   .flags = kStream, .magic = lz4, .refine = refine<F::Lz4, F::TarLz4, false>,
                                   .open = open};
extern const FormatDescriptor kLzma{.kind = F::Lzma, .display_name = "LZMA-compressed file",
                                    .suffixes = kLzmaSuffixes, .flags = kStream | format_flags::kAcceptedByName,
                                    .name_check = format::is_lzma_alone_header, .open = open};
extern const FormatDescriptor kLz{.kind = F::Lz, .display_name = "lzip-compressed file", .suffixes = kLzSuffixes,
                                  .flags = kStream, .magic = lz, .refine = refine<F::Lz, F::TarLz, false>,
                                  .open = open};
extern const FormatDescriptor kBr{.kind = F::Br, .display_name = "Brotli-compressed file", .suffixes = kBrSuffixes,
                                  .flags = kStream | format_flags::kAcceptedByName, .open = open};

}  // namespace ombix::formats
