// The tar family's entries in the format list: tar, plain and inside every
// compressed stream. A compressed tar has no magic of its own: the stream's
// magic and a tar-like name make it one (the content decides again when it
// is opened).
#pragma once

#include "engine/archive/registry.hpp"

namespace ombix::formats {

namespace tar_format {
// Used by kTar alone; the compressed forms begin with their stream's bytes, where a tar header
// cannot be seen before decoding.
bool magic(std::span<const uint8_t> b);
// One opener for the whole family; the detected format in the request carries the difference
// between the members.
Result<ArchiveReaderPtr> open(const OpenRequest& r);

// Every descriptor below includes these flags. A new tar form needs kTarLike too, to be marked as
// one of the family.
inline constexpr uint32_t kFlags = format_flags::kTarLike | format_flags::kVolumeSets;

inline constexpr std::string_view kTarSuffixes[] = {".tar"};
// A name ending in .tar.gz also ends in .gz, which the single-file list claims. The longer suffix
// has to win: if the name were taken as Gz, refine would see no tar-like name and return Gz. The
// same holds for the other two-part suffixes.
inline constexpr std::string_view kGzSuffixes[] = {".tar.gz", ".tgz"};
inline constexpr std::string_view kBz2Suffixes[] = {".tar.bz2", ".tbz2", ".tbz"};
inline constexpr std::string_view kXzSuffixes[] = {".tar.xz", ".txz"};
inline constexpr std::string_view kZstSuffixes[] = {".tar.zst", ".tzst"};
// Lower case here, while the open pattern below keeps the capital letter.
inline constexpr std::string_view kZSuffixes[] = {".tar.z", ".taz"};
inline constexpr std::string_view kLz4Suffixes[] = {".tar.lz4"};
// The short form .tlz is counted as LZMA, not lzip. A .tlz file that really holds lzip data still
// comes out right: the "LZIP" magic selects kLz, whose refine sees a tar-like name and returns
// TarLz.
inline constexpr std::string_view kLzmaSuffixes[] = {".tar.lzma", ".tlz"};
inline constexpr std::string_view kLzSuffixes[] = {".tar.lz"};
inline constexpr std::string_view kBrSuffixes[] = {".tar.br"};

inline constexpr std::string_view kTarMime[] = {"application/x-tar"};
inline constexpr std::string_view kGzMime[] = {"application/x-compressed-tar"};
// One name for each of the two bzip2 MIME types in the single-file list.
inline constexpr std::string_view kBz2Mime[] = {"application/x-bzip2-compressed-tar",
                                                "application/x-bzip-compressed-tar"};
inline constexpr std::string_view kXzMime[] = {"application/x-xz-compressed-tar"};
inline constexpr std::string_view kZstMime[] = {"application/x-zstd-compressed-tar"};
inline constexpr std::string_view kZMime[] = {"application/x-tarz"};
inline constexpr std::string_view kLz4Mime[] = {"application/x-lz4-compressed-tar"};
inline constexpr std::string_view kLzmaMime[] = {"application/x-lzma-compressed-tar"};
inline constexpr std::string_view kLzMime[] = {"application/x-lzip-compressed-tar"};

// Open dialogs match case: .tar.Z as compress writes it.
inline constexpr std::string_view kZPatterns[] = {"*.Z"};
}  // namespace tar_format

// The one member with a magic of its own and no codec. It is also accepted by name, so a file
// called .tar can be chosen even when the header test does not recognize its first bytes.
inline constexpr FormatDescriptor kTar{.kind = ArchiveFormat::Tar, .name = "tar", .display_name = "tar archive",
                                       .suffixes = tar_format::kTarSuffixes, .mime_types = tar_format::kTarMime,
                                       .codec = CodecKind::None,
                                       .flags = tar_format::kFlags | format_flags::kAcceptedByName,
                                       .fuzz_target = "tar", .magic = tar_format::magic, .open = tar_format::open};
// Has no magic or refine function. Content detection arrives here through kGz: the gzip magic
// matches, and its refine turns a tar-like name such as a.tgz into TarGz. The codec must agree
// with kGz's, since both describe the same stream.
inline constexpr FormatDescriptor kTarGz{.kind = ArchiveFormat::TarGz, .name = "tar.gz",
                                         .display_name = "gzip-compressed tar archive",
                                         .suffixes = tar_format::kGzSuffixes, .mime_types = tar_format::kGzMime,
                                         .codec = CodecKind::Gzip, .flags = tar_format::kFlags,
                                         .fuzz_target = "tar_compressed", .open = tar_format::open};
// Reached from kBz2's refine in the same way, for any tar-like name, even one whose suffix belongs
// to another compression.
inline constexpr FormatDescriptor kTarBz2{.kind = ArchiveFormat::TarBz2, .name = "tar.bz2",
                                          .display_name = "bzip2-compressed tar archive",
                                          .suffixes = tar_format::kBz2Suffixes, .mime_types = tar_format::kBz2Mime,
                                          .codec = CodecKind::Bzip2, .flags = tar_format::kFlags,
                                          .fuzz_target = "tar_compressed", .open = tar_format::open};
// Paired with kXz, whose refine names TarXz as its tar form.
inline constexpr FormatDescriptor kTarXz{.kind = ArchiveFormat::TarXz, .name = "tar.xz",
                                         .display_name = "xz-compressed tar archive",
                                         .suffixes = tar_format::kXzSuffixes, .mime_types = tar_format::kXzMime,
                                         .codec = CodecKind::Xz, .flags = tar_format::kFlags,
                                         .fuzz_target = "tar_compressed", .open = tar_format::open};
// Paired with kZst, so skippable frames ahead of the data do not hinder detection here either.
inline constexpr FormatDescriptor kTarZst{.kind = ArchiveFormat::TarZst, .name = "tar.zst",
                                          .display_name = "Zstandard-compressed tar archive",
                                          .suffixes = tar_format::kZstSuffixes, .mime_types = tar_format::kZstMime,
                                          .codec = CodecKind::Zstd, .flags = tar_format::kFlags,
                                          .fuzz_target = "tar_compressed", .open = tar_format::open};
// Shares the pattern "*.Z" with kZ, so a dialog filter alone does not tell a compressed tar from a
// compressed single file; the rest of the name does.
inline constexpr FormatDescriptor kTarZ{.kind = ArchiveFormat::TarZ, .name = "tar.Z",
                                        .display_name = "compress'd tar archive", .suffixes = tar_format::kZSuffixes,
                                        .mime_types = tar_format::kZMime, .open_patterns = tar_format::kZPatterns,
                                        .codec = CodecKind::Compress, .flags = tar_format::kFlags,
                                        .fuzz_target = "tar_compressed", .open = tar_format::open};
// Paired with kLz4. There is no short suffix for it, so only .tar.lz4 leads here by name.
inline constexpr FormatDescriptor kTarLz4{.kind = ArchiveFormat::TarLz4, .name = "tar.lz4",
                                          .display_name = "LZ4-compressed tar archive",
                                          .suffixes = tar_format::kLz4Suffixes, .mime_types = tar_format::kLz4Mime,
                                          .codec = CodecKind::Lz4, .flags = tar_format::kFlags,
                                          .fuzz_target = "tar_compressed", .open = tar_format::open};
// No refine function yields TarLzma, because kLzma has no magic to start from. The entry therefore
// has to be accepted by name, and name_check guards that choice by testing the LZMA header.
// Without kAcceptedByName there would be no signature to fall back on.
inline constexpr FormatDescriptor kTarLzma{.kind = ArchiveFormat::TarLzma, .name = "tar.lzma",
                                           .display_name = "LZMA-compressed tar archive",
                                           .suffixes = tar_format::kLzmaSuffixes,
                                           .mime_types = tar_format::kLzmaMime, .codec = CodecKind::Lzma,
                                           .flags = tar_format::kFlags | format_flags::kAcceptedByName,
                                           .fuzz_target = "tar_compressed",
                                           .name_check = format::is_lzma_alone_header, .open = tar_format::open};
// Paired with kLz through its magic, which is why it needs no kAcceptedByName, unlike the LZMA
// form above.
inline constexpr FormatDescriptor kTarLz{.kind = ArchiveFormat::TarLz, .name = "tar.lz",
                                         .display_name = "lzip-compressed tar archive",
                                         .suffixes = tar_format::kLzSuffixes, .mime_types = tar_format::kLzMime,
                                         .codec = CodecKind::Lzip, .flags = tar_format::kFlags,
                                         .fuzz_target = "tar_compressed", .open = tar_format::open};
// Sets no MIME types, so the member keeps its default and a lookup by MIME type cannot lead here.
// As with kBr, there is no magic and no header check, which leaves the name as the only evidence.
inline constexpr FormatDescriptor kTarBr{.kind = ArchiveFormat::TarBr, .name = "tar.br",
                                         .display_name = "Brotli-compressed tar archive",
                                         .suffixes = tar_format::kBrSuffixes, .codec = CodecKind::Brotli,
                                         .flags = tar_format::kFlags | format_flags::kAcceptedByName,
                                         .fuzz_target = "tar_compressed", .open = tar_format::open};

}  // namespace ombix::formats
