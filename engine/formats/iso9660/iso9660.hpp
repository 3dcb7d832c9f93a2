// The ISO 9660 catalogue: the primary folder tree with its Rock Ridge
// extensions (names, POSIX modes, symbolic links, times, relocated deep
// folders, continuation areas), or the Joliet tree with its UCS-2 names when
// the primary tree has no Rock Ridge names. Multi-extent files become one
// entry with several extents. Hostile images end within fixed budgets: a
// visited set for folder loops, 256 folder levels, folder data bounded by
// the image's size and paths bounded in total.
//
// Only listing happens here; file data is read later through the entries'
// extents.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/base/error.hpp"
#include "engine/base/progress.hpp"
#include "engine/io/io.hpp"
#include "engine/formats/disc_common/sector.hpp"

namespace ombix::iso9660 {

using cdimage::ImageEntry;
using cdimage::ImageSource;

inline constexpr uint32_t kMaxDepth = 256;
inline constexpr uint64_t kMaxFolder = 64u << 20;
inline constexpr uint64_t kPathBudget = 64u << 20;
inline constexpr size_t kMaxRockRidgeText = 4096;

// Volume descriptors are one 2048-byte sector each.
using Descriptor = std::span<const uint8_t>;

// Lists the image from its primary descriptor, and from the Joliet
// descriptor when there is one and the primary tree has no Rock Ridge names.
Result<std::vector<ImageEntry>> build_catalogue(const ImageSource& source, Descriptor primary,
                                                std::optional<Descriptor> joliet, Progress& progress);

// What the system use area of one record says.
struct RockRidgeInfo {
    std::optional<std::string> name;
    std::optional<std::string> link_target;
    std::optional<uint32_t> mode;
    std::optional<int64_t> time;
    std::optional<uint32_t> child_link;
    bool relocated = false;
    // "ZF" of zisofs ("pz"): the decoded size and log2 of the block size.
    std::optional<std::pair<uint32_t, uint8_t>> zisofs;
};

// "README.TXT;1" -> "README.TXT", "FILE.;1" -> "FILE".
std::string strip_version(std::string_view name);
// The seven-byte recording date as UTC seconds; none for month or day 0.
std::optional<int64_t> record_time(const uint8_t* b);

// The decoded data of a zisofs file: its 16-byte header, the table of
// block offsets and one zlib stream per block (a zero-length block is all
// zeros). `raw` is the file's stored data.
ByteSourcePtr zisofs_reader(ByteSourcePtr raw, uint64_t stored, uint64_t size, uint8_t log2_block);

// Parses one record's system use area (after the skip length) with its
// continuation areas, read through `read` (sector, offset, length -> bytes).
using ContinuationRead = std::function<Result<std::vector<uint8_t>>(uint32_t, uint32_t, uint32_t)>;
Result<RockRidgeInfo> parse_rock_ridge(std::span<const uint8_t> area, const ContinuationRead& read);

}  // namespace ombix::iso9660
