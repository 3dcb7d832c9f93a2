// The rows of a file list: their order (folders first, then the column,
// ties by natural name order, stable), the split between sorting inline and
// on a sort thread, and the archive-wide search by item name. Everything
// here reads a shared, immutable listing and may run on any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/core/listing.hpp"
#include "engine/base/progress.hpp"

namespace ombix::app::browse {

enum class SortColumn : uint8_t { Name = 0, Size = 1, Packed = 2, Kind = 3, Modified = 4 };

// The column a header identifier names; anything else sorts by name.
SortColumn column_for(std::string_view identifier);

// Compares names as people count: digit runs by value (leading zeros
// aside), other characters by their lower-case forms; names equal so far
// are ordered by their bytes. Negative, zero or positive.
int natural_compare(std::string_view a, std::string_view b);

// The order of two nodes of the listing's tree: folders first in either
// direction, then the column, then the name; descending reverses the column
// and the name, never the folder rule.
struct RowOrder {
    const ArchiveListing* listing;
    SortColumn column = SortColumn::Name;
    bool ascending = true;
    bool operator()(uint32_t a, uint32_t b) const;
};

// Sorts in place. Rows of one name in different folders (search results)
// go by their paths; rows equal even so keep their relative order
// ascending and take it reversed descending.
void sort_rows(const ArchiveListing& l, std::vector<uint32_t>& rows, SortColumn column, bool ascending);

// Folders up to this many rows are sorted on the main thread; larger ones on
// a sort thread, so the main thread never sorts a big folder.
inline constexpr size_t kInlineSortLimit = 4000;
inline bool sorts_inline(size_t rows) { return rows <= kInlineSortLimit; }

// The children of `folder`, in tree order (unsorted).
std::vector<uint32_t> children(const ArchiveListing& l, uint32_t folder);
// The children of `folder`, sorted.
std::vector<uint32_t> folder_rows(const ArchiveListing& l, uint32_t folder, SortColumn column, bool ascending);

// Every node whose own name (not its path) contains `text`, ignoring case,
// sorted like rows; the root never matches. Nothing when the flag was set
// (it is read once every 4,096 nodes).
std::optional<std::vector<uint32_t>> search(const ArchiveListing& l, std::string_view text, const CancelFlag& cancel,
                                            SortColumn column, bool ascending);
// Whether `name` contains `needle` ignoring case (`needle` already lower-case).
bool name_matches(std::string_view name, std::string_view lower_needle);
// The Unicode lower-case form of a UTF-8 text (invalid bytes kept).
std::string lower(std::string_view s);

// Results of sorting and search threads carry the generation of the rows
// they were made for; only a result of the current generation is shown.
struct RowsGeneration {
    uint64_t value = 0;
    uint64_t advance() { return ++value; }
    bool current(uint64_t g) const { return g == value; }
};

}  // namespace ombix::app::browse
