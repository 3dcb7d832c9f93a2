// Browsing a listing: the rows of a folder in display order (folders
// first, natural name order), the texts of the status line, path bar and
// cells, the back and forward history, the selection memo that survives
// new trees, and turning chosen nodes into entry indices. Every row number
// from the view is checked against the current rows and tree before use.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/core/l10n.hpp"
#include "app/core/listing.hpp"
#include "app/core/rows.hpp"

namespace ombix::app::browse {

// The type key of a name: "/" for a folder, else the lower-cased text after
// the last "." ("" when there is none or it ends the name).
std::string type_key(std::string_view name, bool folder);

// The node of a view row, when the row is one of `rows` and its node lies in
// the listing's tree.
std::optional<uint32_t> node_of_row(const ArchiveListing& l, std::span<const uint32_t> rows, int64_t row);

bool is_folder(const ArchiveListing& l, uint32_t node);
std::optional<uint32_t> entry_of(const ArchiveListing& l, uint32_t node);
uint64_t rows_size(const ArchiveListing& l, std::span<const uint32_t> rows);

// 0 -> "Zero KB", 1 -> "1 byte", 999 -> "999 bytes", 3,400,000 -> "3.4 MB"
// (decimal units, as file managers count), in the language shown: its
// decimal separator, unit words and plural of "byte" ("3,4 МБ", "2 байта").
std::string size_text(uint64_t bytes);
std::string size_text(uint64_t bytes, l10n::Language language);

// "12 items, 3.4 MB  —  2 selected, 2 KB  —  ZIP", then the lock sign of an
// encrypted archive (drawn by the window: no font is sure to have one), then
// "  —  5120 entries read …" while the listing runs.
struct StatusLine {
    std::string text;
    bool locked = false;
    std::string tail;
};
StatusLine status_line(const ArchiveListing& l, uint64_t row_count, uint64_t rows_size, uint64_t selected,
                       uint64_t selected_size);

// The archive's file name, then "Search results" or the folders from the
// top down to `folder`.
std::vector<std::string> path_titles(const ArchiveListing& l, std::string_view archive_path, uint32_t folder,
                                     bool searching);

// The folders visited; node numbers of one tree, emptied with a new one.
struct History {
    std::vector<uint32_t> back;
    std::vector<uint32_t> forward;

    // Going from `current` somewhere new.
    void record(uint32_t current) {
        back.push_back(current);
        forward.clear();
    }
    std::optional<uint32_t> go_back(uint32_t current);
    std::optional<uint32_t> go_forward(uint32_t current);
    void clear() {
        back.clear();
        forward.clear();
    }
};

// A selection that outlives a change of rows and trees: files by entry,
// folders by path.
struct SelectionMemo {
    std::vector<uint32_t> entries;
    std::vector<std::string> folders;
    bool empty() const { return entries.empty() && folders.empty(); }
};
SelectionMemo remember(const ArchiveListing& l, std::span<const uint32_t> selected_nodes);
// The rows (ascending) of `rows` that the memo names.
std::vector<size_t> restore(const ArchiveListing& l, std::span<const uint32_t> rows, const SelectionMemo& memo);

// The entries a job takes for chosen nodes: folders with everything below
// them, files themselves, AppleDouble companions of chosen items when
// merging. Unsorted; may repeat.
std::vector<uint32_t> entries_for_nodes(const ArchiveListing& l, std::span<const uint32_t> nodes, bool merge);

}  // namespace ombix::app::browse
