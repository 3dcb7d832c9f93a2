// The single compressed files' entries in the format list. Each stream's
// magic, refined by the name: a stream named as a tar holds one (and a
// gzip, bzip2, xz or Zstandard stream named as a cpio archive a cpio
// archive).
#pragma once

#include "engine/archive/registry.hpp"

namespace ombix::formats {

namespace single_format {
// Declared ahead of the descriptors because their constant initializers store pointers to these
// functions.
bool gz(std::span<const uint8_t> b);
bool bz2(std::span<const uint8_t> b);
bool xz(std::span<const uint8_t> b);
bool zst(std::span<const uint8_t> b);
bool z(std::span<const uint8_t> b);
bool lz4(std::span<const uint8_t> b);
bool lz(std::span<const uint8_t> b);
// Shared by every descriptor below; the format in the request, not the function, tells the reader
// which stream it has.
Result<ArchiveReaderPtr> open(const OpenRequest& r);

// Settles the final format once a stream's magic has matched, given the format its name suggests.
// The choices are template arguments, so each instance is a plain function that a descriptor can
// point to. For refine<Gz, TarGz, true>, a name meaning Cpio gives Cpio, one meaning TarGz gives
// TarGz, and one meaning Gz gives Gz.
template <ArchiveFormat Stream, ArchiveFormat Tar, bool Cpio>
ArchiveFormat refine(ArchiveFormat by_name) {
    // With Cpio false this test never holds, and a cpio name is treated like any other name.
    if (Cpio && by_name == ArchiveFormat::Cpio) return ArchiveFormat::Cpio;
    // The result is the Tar of this stream, not the format of the name: a file named .tar.xz that
    // begins with the gzip magic becomes TarGz.
    return format::is_tar_like(by_name) ? Tar : Stream;
}

// Common to all descriptors here; kLzma and kBr add kAcceptedByName to it.
inline constexpr uint32_t kFlags = format_flags::kVolumeSets;

inline constexpr std::string_view kGzSuffixes[] = {".gz"};
inline constexpr std::string_view kBz2Suffixes[] = {".bz2"};
inline constexpr std::string_view kXzSuffixes[] = {".xz"};
inline constexpr std::string_view kZstSuffixes[] = {".zst"};
// Lower case, unlike the "*.Z" open pattern below; the two lists serve different lookups and are
// not interchangeable.
inline constexpr std::string_view kZSuffixes[] = {".z"};
inline constexpr std::string_view kLz4Suffixes[] = {".lz4"};
inline constexpr std::string_view kLzmaSuffixes[] = {".lzma"};
inline constexpr std::string_view kLzSuffixes[] = {".lz"};
inline constexpr std::string_view kBrSuffixes[] = {".br"};

inline constexpr std::string_view kGzMime[] = {"application/gzip"};
// Two names are in use for bzip2 data, so both are listed.
inline constexpr std::string_view kBz2Mime[] = {"application/x-bzip2", "application/x-bzip"};
inline constexpr std::string_view kXzMime[] = {"application/x-xz"};
inline constexpr std::string_view kZstMime[] = {"application/zstd"};
inline constexpr std::string_view kZMime[] = {"application/x-compress"};
inline constexpr std::string_view kLz4Mime[] = {"application/x-lz4"};
inline constexpr std::string_view kLzmaMime[] = {"application/x-lzma"};
inline constexpr std::string_view kLzMime[] = {"application/x-lzip"};
inline constexpr std::string_view kBrMime[] = {"application/x-brotli"};

// Open dialogs match case: .Z as compress writes it.
inline constexpr std::string_view kZPatterns[] = {"*.Z"};
}  // namespace single_format

// Designated initializers must follow the order in which FormatDescriptor declares its members,
// and a member left out takes its default. A new field therefore goes in at its declared place in
// each descriptor that sets it.
inline constexpr FormatDescriptor kGz{.kind = ArchiveFormat::Gz, .name = "gz", .display_name = "gzip-compressed file",
                                      .suffixes = single_format::kGzSuffixes, .mime_types = single_format::kGzMime,
                                      .codec = CodecKind::Gzip, .flags = single_format::kFlags,
                                      .fuzz_target = "single", .magic = single_format::gz,
                                      .refine = single_format::refine<ArchiveFormat::Gz, ArchiveFormat::TarGz, true>,
                                      .open = single_format::open};
// The magic needs four bytes, "BZh" and a digit from 1 to 9, so text that merely begins with "BZh"
// is not taken for bzip2.
inline constexpr FormatDescriptor kBz2{.kind = ArchiveFormat::Bz2, .name = "bz2",
                                       .display_name = "bzip2-compressed file",
                                       .suffixes = single_format::kBz2Suffixes, .mime_types = single_format::kBz2Mime,
                                       .codec = CodecKind::Bzip2, .flags = single_format::kFlags,
                                       .fuzz_target = "single", .magic = single_format::bz2,
                                       .refine = single_format::refine<ArchiveFormat::Bz2, ArchiveFormat::TarBz2, true>,
                                       .open = single_format::open};
// Like gzip, bzip2 and Zstandard, this one passes true for Cpio, so an xz stream with a cpio name
// is opened as Cpio rather than Xz.
inline constexpr FormatDescriptor kXz{.kind = ArchiveFormat::Xz, .name = "xz", .display_name = "xz-compressed file",
                                      .suffixes = single_format::kXzSuffixes, .mime_types = single_format::kXzMime,
                                      .codec = CodecKind::Xz, .flags = single_format::kFlags,
                                      .fuzz_target = "single", .magic = single_format::xz,
                                      .refine = single_format::refine<ArchiveFormat::Xz, ArchiveFormat::TarXz, true>,
                                      .open = single_format::open};
// Skippable frames may come before the Zstandard magic. The check looks past them, so it can only
// succeed if the bytes it is given reach the first real frame.
inline constexpr FormatDescriptor kZst{.kind = ArchiveFormat::Zst, .name = "zst",
                                       .display_name = "Zstandard-compressed file",
                                       .suffixes = single_format::kZstSuffixes, .mime_types = single_format::kZstMime,
                                       .codec = CodecKind::Zstd, .flags = single_format::kFlags,
                                       .fuzz_target = "single", .magic = single_format::zst,
                                       .refine = single_format::refine<ArchiveFormat::Zst, ArchiveFormat::TarZst, true>,
                                       .open = single_format::open};
// The only descriptor here with open patterns, because its customary suffix is a capital letter.
// Cpio is false: a compress stream with a cpio name is not reported as a cpio archive.
inline constexpr FormatDescriptor kZ{.kind = ArchiveFormat::Z, .name = "Z", .display_name = "compress'd file",
                                     .suffixes = single_format::kZSuffixes, .mime_types = single_format::kZMime,
                                     .open_patterns = single_format::kZPatterns, .codec = CodecKind::Compress,
                                     .flags = single_format::kFlags, .fuzz_target = "single",
                                     .magic = single_format::z,
                                     .refine = single_format::refine<ArchiveFormat::Z, ArchiveFormat::TarZ, false>,
                                     .open = single_format::open};
// Matches both the legacy and the current LZ4 frame. A tar-like name turns it into TarLz4; cpio
// names have no effect.
inline constexpr FormatDescriptor kLz4{.kind = ArchiveFormat::Lz4, .name = "lz4", .display_name = "LZ4-compressed file",
                                       .suffixes = single_format::kLz4Suffixes, .mime_types = single_format::kLz4Mime,
                                       .codec = CodecKind::Lz4, .flags = single_format::kFlags,
                                       .fuzz_target = "single", .magic = single_format::lz4,
                                       .refine =
                                           single_format::refine<ArchiveFormat::Lz4, ArchiveFormat::TarLz4, false>,
                                       .open = single_format::open};
// An LZMA-alone file has no magic number, so there is no magic function and no refine step. The
// name brings it here and name_check then tests whether the header is plausible. The tar form is
// not derived from this entry but has its own, kTarLzma, with the same check.
inline constexpr FormatDescriptor kLzma{.kind = ArchiveFormat::Lzma, .name = "lzma",
                                        .display_name = "LZMA-compressed file",
                                        .suffixes = single_format::kLzmaSuffixes,
                                        .mime_types = single_format::kLzmaMime, .codec = CodecKind::Lzma,
                                        .flags = single_format::kFlags | format_flags::kAcceptedByName,
                                        .fuzz_target = "single", .name_check = format::is_lzma_alone_header,
                                        .open = single_format::open};
// Besides "LZIP" the magic requires version byte 1, so a member of another version is not
// recognized by content.
inline constexpr FormatDescriptor kLz{.kind = ArchiveFormat::Lz, .name = "lz", .display_name = "lzip-compressed file",
                                      .suffixes = single_format::kLzSuffixes, .mime_types = single_format::kLzMime,
                                      .codec = CodecKind::Lzip, .flags = single_format::kFlags,
                                      .fuzz_target = "single", .magic = single_format::lz,
                                      .refine = single_format::refine<ArchiveFormat::Lz, ArchiveFormat::TarLz, false>,
                                      .open = single_format::open};
// Brotli streams carry no signature. With neither magic nor name_check set, the name is all that
// selects this entry, and wrong content shows up only when it is decoded.
inline constexpr FormatDescriptor kBr{.kind = ArchiveFormat::Br, .name = "br", .display_name = "Brotli-compressed file",
                                      .suffixes = single_format::kBrSuffixes, .mime_types = single_format::kBrMime,
                                      .codec = CodecKind::Brotli,
                                      .flags = single_format::kFlags | format_flags::kAcceptedByName,
                                      .fuzz_target = "single", .open = single_format::open};

}  // namespace ombix::formats
