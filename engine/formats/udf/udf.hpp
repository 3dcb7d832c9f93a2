// The UDF catalogue (ECMA-167 with the UDF profile): the anchor, the main
// volume descriptor sequence, plain and metadata partitions (the metadata
// mirror as fallback), file entries with short and long allocation
// descriptors, embedded data and allocation chains, unrecorded extents as
// holes, folders, dstrings, symbolic links, permissions and zoned times.
// Packet-written media (virtual and sparable partitions) and block sizes
// other than 2048 are refused. Hostile volumes end within fixed budgets:
// 64 descriptors in the main sequence, 16 chained allocation extents, 64
// MiB per folder or link, 256 folder levels, folder data bounded by the
// image's size, extents bounded by its sector count (many names may share
// one file entry) and paths bounded in total. A volume of 512-, 1024- or
// 4096-byte blocks is recognised by its anchor and refused for its block
// size.
//
// Only listing happens here; file data is read later through the entries'
// extents.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "engine/base/error.hpp"
#include "engine/base/progress.hpp"
#include "engine/formats/disc_common/sector.hpp"

namespace ombix::udf {

Result<std::vector<cdimage::ImageEntry>> build_catalogue(const cdimage::ImageSource& source, Progress& progress);

// A dstring's characters: compression 8 (Latin-1) or 16 (UTF-16BE); any
// other compression gives the empty text.
std::string decode_dstring(std::span<const uint8_t> bytes);
// A symbolic link's path components as text; bytes that are no component
// sequence are taken as UTF-8.
std::string decode_symlink(std::span<const uint8_t> bytes);

}  // namespace ombix::udf
