// The folder tree of an entry table: one node per placed entry plus the
// folders its paths imply, children in one flat array. The tree holds no
// text: names are ranges of the table's names buffer, so the caller keeps
// the table and its tree together.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "engine/catalog/entry.hpp"

namespace ombix {

struct TreeNode {
    static constexpr uint32_t kNone = UINT32_MAX;

    uint32_t entry;           // the entry the node stands for; kNone for the root and implied folders
    uint32_t owner;           // the entry whose path holds the name; kNone for the root
    uint32_t name_end;        // end of the name in the owner's path (= length of the node's path)
    uint32_t name_start;      // start of the name in the owner's path
    uint32_t parent;          // kNone for the root
    uint32_t children_start;  // first child in Tree::child_array
    uint32_t children_count;
    uint8_t is_folder;
};
static_assert(sizeof(TreeNode) == 32);

// A hash set of path texts that are prefixes of the table's paths. A slot
// names its text as (entry, length) and holds no text itself.
class PathTable {
public:
    PathTable(const EntryTable& table, size_t expected);

    static uint32_t hash(std::string_view text);
    // The value stored under the text, or none.
    std::optional<uint32_t> find(std::string_view text, uint32_t hash) const;
    // Stores path(owner)[0, len) with the value unless the text is present;
    // returns whether it was new.
    bool insert(uint32_t owner, uint32_t len, uint32_t hash, uint32_t value);

private:
    struct Slot {
        uint32_t hash;
        uint32_t owner;  // TreeNode::kNone: empty
        uint32_t len;
        uint32_t value;
    };
    size_t probe(std::string_view text, uint32_t hash) const;
    void grow();

    const EntryTable* table_;
    std::vector<Slot> slots_;
    size_t used_ = 0;
};

// The working state of one build: folder paths to nodes, the folder looked
// up last, and scratch space.
struct FolderIndex {
    FolderIndex(const EntryTable& table, size_t expected_folders) : map(table, expected_folders) {}

    PathTable map;
    std::string_view cached;
    uint32_t cached_node = TreeNode::kNone;
    std::vector<uint32_t> prefix_ends;
    std::vector<uint32_t> prefix_hashes;
};

class Tree {
public:
    static constexpr uint32_t kNone = TreeNode::kNone;
    static constexpr uint32_t kRoot = 0;

    std::vector<TreeNode> nodes;     // node 0 is the root
    std::vector<uint32_t> child_array;  // node indices, each node's children contiguous

    // hide_hidden leaves out dot-names and __MACOSX; merge_appledouble folds
    // ._ companions into the items they belong to.
    static Tree build(const EntryTable& table, bool hide_hidden, bool merge_appledouble);

    // The node of the folder path[0, folder_len), made with any missing
    // ancestor (owned by `entry`) when new.
    static uint32_t ensure_folder(FolderIndex& index, std::vector<TreeNode>& nodes, std::string_view path,
                                  size_t folder_len, uint32_t entry);

    // Empty components are skipped; among same-named children a folder wins,
    // then the one made last.
    static std::optional<uint32_t> find(const Tree& tree, const EntryTable& table, std::string_view path);

    static std::string_view node_name(const std::vector<TreeNode>& nodes, const EntryTable& table, uint32_t node);
    static std::string_view node_path(const std::vector<TreeNode>& nodes, const EntryTable& table, uint32_t node);
    static std::span<const uint32_t> children(const Tree& tree, uint32_t node);

    // Appends the entries of the node and of everything below it (parents
    // before their contents; callers that need order sort).
    static void collect_entries(const Tree& tree, uint32_t node, std::vector<uint32_t>& out);

    // Size and packed size of the node's entry; 0 and none for an implied folder.
    static uint64_t entry_size(const Tree& tree, const EntryTable& table, uint32_t node);
    static std::optional<uint64_t> packed_size(const Tree& tree, const EntryTable& table, uint32_t node);
};

}  // namespace ombix
