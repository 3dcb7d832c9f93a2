// The Info window's contents: the rows that summarise an archive window's
// archive or its selection (name, folder, format, counts, sizes, ratio,
// encryption, the file or files on disk, modification time), and the
// discovery of a split archive's other volumes beside it (name.partN.rar,
// name.rar with name.r00 ..., ZIP split and numbered sets). Everything is
// computed once, on the main thread, when a window opens; nothing here is
// kept afterwards.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/core/l10n/message_ids.hpp"
#include "app/core/listing.hpp"

namespace ombix::app::info {

struct Row {
    l10n::MessageId label;
    std::string value;
};

// The numbers behind the rows. Sums stop at the largest value.
struct Totals {
    uint64_t files = 0;  // anything that is not a folder
    uint64_t folders = 0;
    uint64_t size = 0;
    uint64_t packed = 0;
    bool packed_complete = true;  // every file's packed size is known
    bool encrypted = false;       // some collected entry, folder or not
};
// Of the selected nodes and everything below them; with none selected, of
// the whole tree, whose folder count then includes folders only implied by
// paths. An entry reached from two selected nodes counts twice.
Totals totals(const ArchiveListing& l, std::span<const uint32_t> selected);

// "43 %": packed ÷ size × 100 as a whole number, halves to even.
std::string ratio_text(uint64_t packed, uint64_t size);

// The archive on disk: how many volume files and their total size.
struct ArchiveFiles {
    uint64_t count = 1;
    uint64_t size = 0;
};
// None when the archive path cannot be examined.
std::optional<ArchiveFiles> archive_files(const std::string& path);

// Applies `name` to first, first + 1, ... below `end` and keeps the paths
// while each names an existing regular file; the first miss ends the list.
using VolumeNaming = std::function<std::optional<std::string>(uint32_t n)>;
std::vector<std::string> existing_volumes(const VolumeNaming& name, uint32_t first, uint32_t end);
// The path with its file name replaced by prefix, n zero-padded to `digits`,
// and suffix: ("/a/Film.part02.rar", "Film.part", 2, ".rar", 3) ->
// "/a/Film.part03.rar".
std::string part_volume_name(std::string_view archive_path, std::string_view prefix, uint32_t digits,
                             std::string_view suffix, uint32_t n);
// The first volume's path with its extension replaced by r00 ... r99, s00 ...
// z99 for n = 0 ... 899 (upper case when the first volume's extension is).
std::string old_volume_name(std::string_view first_volume, uint32_t n);

// The localised text of a file's modification time (seconds and
// nanoseconds since 1970); the platform layer knows the user's formats.
using DateText = std::function<std::string(int64_t seconds, uint32_t nanos)>;

// The rows in display order; none without a complete listing or an archive.
// `selected` are the nodes of the selected rows.
std::optional<std::vector<Row>> rows(const ArchiveListing* listing, const std::optional<std::string>& archive_path,
                                     std::span<const uint32_t> selected, const DateText& date);

}  // namespace ombix::app::info
