// AppleDouble companions ("._name" files and the "__MACOSX" folder): the
// parser and the records that carry companion data while an extraction runs.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/catalog/entry.hpp"
#include "engine/catalog/names.hpp"

namespace ombix {

// The parsed content of an AppleDouble file; refers into the parsed bytes.
struct AppleDoubleInfo {
    using Bytes = std::span<const uint8_t>;
    std::vector<std::pair<Bytes, Bytes>> xattrs;  // (name without its NUL, value)
    std::optional<Bytes> finder_info;             // always 32 bytes
    std::optional<Bytes> resource_fork;

    bool carries_something() const { return !xattrs.empty() || finder_info || resource_fork; }

    // Nothing when the bytes are no AppleDouble file. Every damaged part is
    // left out on its own; offsets and lengths are checked in 64 bits.
    static std::optional<AppleDoubleInfo> parse(std::span<const uint8_t> bytes);
};

// A companion entry being collected in memory instead of written.
struct PendingAppleDouble {
    std::string entry_path;
    std::vector<uint8_t> data;
    std::optional<std::string> companion_path;  // sanitized path of its item
    std::optional<uint32_t> mode;
    bool over_limit = false;
};

// Companion data waiting for its item to be finished.
struct HeldAppleDouble {
    std::vector<uint8_t> data;
    std::string entry_path;
    std::optional<uint32_t> mode;
    EntryTime time;
};

namespace appledouble {

// Data of one companion is collected up to this size; larger ones are
// dropped (or, when declared larger, written as ordinary files).
inline constexpr uint64_t kMaxCompanion = 16u << 20;
// All held companion data of one extraction together.
inline constexpr uint64_t kMaxHeld = 64u << 20;

inline constexpr std::string_view kFinderInfoName = "com.apple.FinderInfo";
inline constexpr std::string_view kResourceForkName = "com.apple.ResourceFork";

}  // namespace appledouble

namespace output {

// What putting parsed metadata onto an item gave: failed calls (EPERM not
// counted) and attribute names refused because they name another
// namespace than the user one.
struct AttrReport {
    uint64_t failures = 0;
    std::vector<std::string> refused;
};

// Sets the info's attributes through a descriptor (fd >= 0) or on a path
// without following a final link.
AttrReport apply_attributes(int fd, const char* path, const AppleDoubleInfo& info, bool with_fork);
// Puts the info onto an existing item by path, lending the owner write
// access for the call and keeping the times of a file given a fork.
AttrReport restore_metadata_at(const char* path, const AppleDoubleInfo& info);
// The same for the item name in the open folder dir, reached without
// following a link; a symbolic link takes nothing (Linux keeps no user
// attributes on links).
AttrReport restore_metadata_at(int dir, const char* name, const AppleDoubleInfo& info);
// The descriptor form used when a file being finished picks up held data.
AttrReport apply_through_fd(int fd, const AppleDoubleInfo& info);

}  // namespace output
}  // namespace ombix
