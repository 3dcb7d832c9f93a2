// Raw CD images (2,352-byte sectors: a sync pattern, or a volume
// descriptor where raw sectors put it), Nero images (a footer at the end)
// and Alcohol images (a descriptor file).
#include <cstring>

#include "engine/archive/registry.hpp"
#include "engine/formats/cdimage/disc_reader.hpp"

namespace ombix::formats {

ArchiveFormat refine_disc_image(ArchiveFormat found, ArchiveFormat by_name);  // iso9660/descriptor.cpp

namespace {
constexpr std::string_view kBinSuffixes[] = {".bin", ".cue"};
constexpr std::string_view kNrgSuffixes[] = {".nrg"};
constexpr std::string_view kMdfSuffixes[] = {".mdf", ".mds"};

bool bin(const ArchiveSource& s, std::span<const uint8_t> head) {
    return probe::starts(head, {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00}) ||
           probe::source_equals(s, 37649, "CD001") || probe::source_equals(s, 37657, "CD001");
}
ArchiveFormat refine_bin(ArchiveFormat by_name) { return refine_disc_image(ArchiveFormat::Bin, by_name); }

bool nrg(const ArchiveSource& s, std::span<const uint8_t>) {
    if (s.size() < 12) return false;
    uint8_t tail[12];
    return s.read_exact_at(tail, s.size() - 12) &&
           (std::memcmp(tail, "NER5", 4) == 0 || std::memcmp(tail + 4, "NERO", 4) == 0);
}

bool mdf(std::span<const uint8_t> b) { return probe::starts(b, "MEDIA DESCRIPTOR"); }
}  // namespace

extern const FormatDescriptor kBin{
    .kind = ArchiveFormat::Bin,
    .display_name = "raw disc image",
    .suffixes = kBinSuffixes,
    .flags = format_flags::kVolumeSets | format_flags::kAcceptedByName | format_flags::kDiscImage,
    .deep_probe = bin,
    .refine = refine_bin,
    .open = cdimage::open_reader,
};

extern const FormatDescriptor kNrg{
    .kind = ArchiveFormat::Nrg,
    .display_name = "Nero disc image",
    .suffixes = kNrgSuffixes,
    .flags = format_flags::kAcceptedByName | format_flags::kLateProbe,
    .deep_probe = nrg,
    .open = cdimage::open_reader,
};

extern const FormatDescriptor kMdf{
    .kind = ArchiveFormat::Mdf,
    .display_name = "Alcohol disc image",
    .suffixes = kMdfSuffixes,
    .flags = format_flags::kAcceptedByName,
    .magic = mdf,
    .open = cdimage::open_reader,
};

}  // namespace ombix::formats
