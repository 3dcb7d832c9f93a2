// Opening a disc image: which file holds the data, where the data track
// begins in it and how its sectors are laid out, for plain ISO and BIN
// images, cue sheets, Nero images (NERO and NER5 footers) and Alcohol
// MDS/MDF pairs. Nothing of the file system is read here beyond the probe
// that picks a data track.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "engine/archive/format.hpp"
#include "engine/base/error.hpp"
#include "engine/formats/disc_common/sector.hpp"

namespace ombix::cdimage {

// Format code: Nrg and Mdf pick those openers; anything else opens a cue
// sheet (by its ".cue" name) or a plain image.
Result<ImageSpec> open_image(const std::filesystem::path& path, ArchiveFormat code);

// The code the opener is called with for a recognised file: by the name's
// extension for Iso and Bin ("nrg" -> Nrg, "mdf"/"mds" -> Mdf, else Iso),
// the format itself for Nrg and Mdf.
ArchiveFormat open_code(const std::filesystem::path& path, ArchiveFormat detected);

// Whether user-data sector 16 of the spec's image holds "CD001" or "BEA01".
bool probe_file_system(const ImageSpec& spec);

// The file's extension lower-cased in ASCII: the text after the last '.',
// which must not be the name's first character; empty when there is none.
std::string extension_of(const std::filesystem::path& path);

// Cue sheets: the text (at most 1 MiB) parsed into a spec; the data path is
// resolved against the cue sheet's folder.
Result<ImageSpec> open_cue(const std::filesystem::path& cue_path);
Result<ImageSpec> parse_cue(const std::filesystem::path& cue_path, std::span<const uint8_t> bytes);

// Nero images: the footer, the chunk list and the first data track that
// holds a file system.
Result<ImageSpec> open_nero(const std::filesystem::path& path);

// MDS/MDF: from the descriptor or from the data file beside it.
Result<ImageSpec> open_mds(const std::filesystem::path& path);
Result<ImageSpec> read_mds(const std::filesystem::path& descriptor);
// The data file a descriptor names (the name at the file-name block, "*"
// standing for the descriptor's own stem).
std::filesystem::path mdf_path(const std::filesystem::path& descriptor, std::span<const uint8_t> bytes,
                               uint32_t name_count, uint32_t name_block);

}  // namespace ombix::cdimage
