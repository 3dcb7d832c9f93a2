// The entries of raw CD images (2,352-byte sectors: a sync pattern, or a
// volume descriptor where raw sectors put it), Nero images (a footer at the
// end) and Alcohol images (a descriptor file) in the format list.
#pragma once

#include "engine/archive/registry.hpp"

namespace ombix::formats {

namespace cdimage_format {
bool bin(const ArchiveSource& s, std::span<const uint8_t> head);
ArchiveFormat refine_bin(ArchiveFormat by_name);
bool nrg(const ArchiveSource& s, std::span<const uint8_t> head);
bool mdf(std::span<const uint8_t> b);
Result<ArchiveReaderPtr> open(const OpenRequest& r);

inline constexpr std::string_view kBinSuffixes[] = {".bin", ".cue"};
inline constexpr std::string_view kNrgSuffixes[] = {".nrg"};
inline constexpr std::string_view kMdfSuffixes[] = {".mdf", ".mds"};
inline constexpr std::string_view kBinMime[] = {"application/x-cue"};
inline constexpr std::string_view kNrgMime[] = {"application/x-nrg"};
}  // namespace cdimage_format

inline constexpr FormatDescriptor kBin{
    .kind = ArchiveFormat::Bin,
    .name = "bin",
    .display_name = "raw disc image",
    .suffixes = cdimage_format::kBinSuffixes,
    .mime_types = cdimage_format::kBinMime,
    .flags = format_flags::kVolumeSets | format_flags::kAcceptedByName | format_flags::kDiscImage,
    .fuzz_target = "cdimage",
    .deep_probe = cdimage_format::bin,
    .refine = cdimage_format::refine_bin,
    .open = cdimage_format::open,
};

inline constexpr FormatDescriptor kNrg{
    .kind = ArchiveFormat::Nrg,
    .name = "nrg",
    .display_name = "Nero disc image",
    .suffixes = cdimage_format::kNrgSuffixes,
    .mime_types = cdimage_format::kNrgMime,
    .flags = format_flags::kAcceptedByName | format_flags::kLateProbe,
    .fuzz_target = "cdimage",
    .deep_probe = cdimage_format::nrg,
    .open = cdimage_format::open,
};

inline constexpr FormatDescriptor kMdf{
    .kind = ArchiveFormat::Mdf,
    .name = "mdf",
    .display_name = "Alcohol disc image",
    .suffixes = cdimage_format::kMdfSuffixes,
    .flags = format_flags::kAcceptedByName,
    .magic = cdimage_format::mdf,
    .open = cdimage_format::open,
};

}  // namespace ombix::formats
