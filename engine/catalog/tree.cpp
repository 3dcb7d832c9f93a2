#include "engine/catalog/tree.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <functional>
#include <string>

#include "engine/catalog/names.hpp"

namespace ombix {

// Node and entry indices fit 32 bits: the table holds fewer than 2^32 - 1
// entries and at most 1 GiB of names, and every implied folder takes at
// least two bytes of some path.

PathTable::PathTable(const EntryTable& table, size_t expected) : table_(&table) {
    size_t cap = std::bit_ceil(std::max<size_t>(16, expected * 2));
    slots_.assign(cap, Slot{0, TreeNode::kNone, 0, 0});
}

uint32_t PathTable::hash(std::string_view text) {
    size_t h = std::hash<std::string_view>{}(text);
    return static_cast<uint32_t>(h ^ (h >> 32));
}

size_t PathTable::probe(std::string_view text, uint32_t hash) const {
    size_t mask = slots_.size() - 1;
    const std::string& names = table_->names();
    for (size_t i = hash & mask;; i = (i + 1) & mask) {
        const Slot& s = slots_[i];
        if (s.owner == TreeNode::kNone) return i;
        if (s.hash == hash && s.len == text.size() &&
            std::memcmp(names.data() + table_->entry(s.owner).name_offset, text.data(), text.size()) == 0)
            return i;
    }
}

std::optional<uint32_t> PathTable::find(std::string_view text, uint32_t hash) const {
    const Slot& s = slots_[probe(text, hash)];
    if (s.owner == TreeNode::kNone) return std::nullopt;
    return s.value;
}

bool PathTable::insert(uint32_t owner, uint32_t len, uint32_t hash, uint32_t value) {
    std::string_view text = table_->path(owner).substr(0, len);
    size_t i = probe(text, hash);
    if (slots_[i].owner != TreeNode::kNone) return false;
    slots_[i] = Slot{hash, owner, len, value};
    if (++used_ * 2 > slots_.size()) grow();
    return true;
}

void PathTable::grow() {
    std::vector<Slot> old = std::move(slots_);
    slots_.assign(old.size() * 2, Slot{0, TreeNode::kNone, 0, 0});
    size_t mask = slots_.size() - 1;
    for (const Slot& s : old) {
        if (s.owner == TreeNode::kNone) continue;
        size_t i = s.hash & mask;
        while (slots_[i].owner != TreeNode::kNone) i = (i + 1) & mask;
        slots_[i] = s;
    }
}

namespace {

TreeNode make_node(uint32_t entry, uint32_t owner, size_t start, size_t end, uint32_t parent, bool folder) {
    return TreeNode{entry, owner, static_cast<uint32_t>(end), static_cast<uint32_t>(start), parent, 0, 0,
                    static_cast<uint8_t>(folder)};
}

// Whether some component begins with '.' or is "__MACOSX".
bool has_hidden_component(std::string_view path) {
    return !names::each_component(path, [](std::string_view c) { return !c.starts_with('.') && c != "__MACOSX"; });
}

// Which entries the companion folding hides: a ._ companion whose item is
// listed (as an entry or as an implied folder), and the __MACOSX folder
// entries themselves.
std::vector<bool> folded_companions(const EntryTable& table) {
    size_t n = table.size();
    PathTable items(table, n + 16);
    std::string companion;
    for (uint32_t i = 0; i < n; ++i) {
        std::string_view p = table.path(i);
        companion.clear();
        if (p.empty() || appledouble::companion_path(p, companion) || appledouble::is_macosx_path(p)) continue;
        // The path and its ancestors, stopping at the first already known.
        for (size_t len = p.size();;) {
            if (!items.insert(i, static_cast<uint32_t>(len), PathTable::hash(p.substr(0, len)), 0)) break;
            size_t slash = p.rfind('/', len - 1);
            if (slash == std::string_view::npos || slash == 0) break;
            len = slash;
        }
    }
    std::vector<bool> hidden(n, false);
    for (uint32_t i = 0; i < n; ++i) {
        std::string_view p = table.path(i);
        if (!appledouble::is_companion_path(p)) continue;
        companion.clear();
        if (appledouble::companion_path(p, companion))
            hidden[i] = items.find(companion, PathTable::hash(companion)).has_value();
        else
            hidden[i] = table.entry(i).kind() == EntryKind::Folder && appledouble::is_macosx_path(p);
    }
    return hidden;
}

}  // namespace

uint32_t Tree::ensure_folder(FolderIndex& index, std::vector<TreeNode>& nodes, std::string_view path,
                             size_t folder_len, uint32_t entry) {
    std::string_view folder = path.substr(0, folder_len);
    if (folder.empty()) return kRoot;
    if (index.cached_node != kNone && folder == index.cached) return index.cached_node;
    uint32_t h = PathTable::hash(folder);
    if (auto n = index.map.find(folder, h)) {
        index.cached = folder;
        index.cached_node = *n;
        return *n;
    }
    // The folder is new. Find its longest known ancestor, then make the
    // missing ones shortest first.
    std::vector<uint32_t>& ends = index.prefix_ends;
    ends.clear();
    for (size_t i = 0; i < folder.size(); ++i)
        if (folder[i] == '/') ends.push_back(static_cast<uint32_t>(i));
    ends.push_back(static_cast<uint32_t>(folder.size()));
    std::vector<uint32_t>& hashes = index.prefix_hashes;
    hashes.resize(ends.size());
    hashes.back() = h;
    uint32_t parent = kRoot;
    size_t first_missing = 0;
    for (size_t k = ends.size() - 1; k-- > 0;) {
        hashes[k] = PathTable::hash(folder.substr(0, ends[k]));
        if (auto n = index.map.find(folder.substr(0, ends[k]), hashes[k])) {
            parent = *n;
            first_missing = k + 1;
            break;
        }
    }
    for (size_t k = first_missing; k < ends.size(); ++k) {
        size_t start = k == 0 ? 0 : ends[k - 1] + 1;
        uint32_t node = static_cast<uint32_t>(nodes.size());
        nodes.push_back(make_node(kNone, entry, start, ends[k], parent, true));
        index.map.insert(entry, ends[k], hashes[k], node);
        parent = node;
    }
    index.cached = folder;
    index.cached_node = parent;
    return parent;
}

Tree Tree::build(const EntryTable& table, bool hide_hidden, bool merge_appledouble) {
    size_t n = table.size();
    Tree tree;
    tree.nodes.reserve(n + n / 8 + 1);
    tree.nodes.push_back(make_node(kNone, kNone, 0, 0, kNone, true));
    FolderIndex index(table, n / 4 + 16);

    std::vector<bool> hidden;
    if (!hide_hidden && merge_appledouble) {
        bool any = false;
        for (size_t i = 0; i < n && !any; ++i) any = appledouble::is_companion_path(table.path(i));
        if (any) hidden = folded_companions(table);
    }

    for (uint32_t i = 0; i < n; ++i) {
        std::string_view p = table.path(i);
        if (p.empty()) continue;
        if (hide_hidden ? has_hidden_component(p) : !hidden.empty() && hidden[i]) continue;
        if (table.entry(i).kind() == EntryKind::Folder) {
            uint32_t node = ensure_folder(index, tree.nodes, p, p.size(), i);
            if (tree.nodes[node].entry == kNone) {
                tree.nodes[node].entry = i;
                tree.nodes[node].owner = i;  // the same text, now its own entry's
            }
            continue;
        }
        size_t slash = p.rfind('/');
        uint32_t parent = slash == std::string_view::npos ? kRoot : ensure_folder(index, tree.nodes, p, slash, i);
        size_t start = slash == std::string_view::npos ? 0 : slash + 1;
        tree.nodes.push_back(make_node(i, i, start, p.size(), parent, false));
    }

    // Children: count, give each node its range, then fill in node order so
    // every node's children keep the order they were made in.
    std::vector<TreeNode>& nodes = tree.nodes;
    for (size_t k = 1; k < nodes.size(); ++k) ++nodes[nodes[k].parent].children_count;
    uint32_t sum = 0;
    for (TreeNode& node : nodes) {
        node.children_start = sum;
        sum += node.children_count;
        node.children_count = 0;
    }
    tree.child_array.resize(sum);
    for (size_t k = 1; k < nodes.size(); ++k) {
        TreeNode& parent = nodes[nodes[k].parent];
        tree.child_array[parent.children_start + parent.children_count++] = static_cast<uint32_t>(k);
    }
    nodes.shrink_to_fit();
    return tree;
}

std::span<const uint32_t> Tree::children(const Tree& tree, uint32_t node) {
    const TreeNode& n = tree.nodes.at(node);
    return std::span(tree.child_array).subspan(n.children_start, n.children_count);
}

std::string_view Tree::node_name(const std::vector<TreeNode>& nodes, const EntryTable& table, uint32_t node) {
    const TreeNode& n = nodes.at(node);
    if (n.owner == kNone) return {};
    return table.path(n.owner).substr(n.name_start, n.name_end - n.name_start);
}

std::string_view Tree::node_path(const std::vector<TreeNode>& nodes, const EntryTable& table, uint32_t node) {
    const TreeNode& n = nodes.at(node);
    if (n.owner == kNone) return {};
    return table.path(n.owner).substr(0, n.name_end);
}

std::optional<uint32_t> Tree::find(const Tree& tree, const EntryTable& table, std::string_view path) {
    uint32_t current = kRoot;
    bool found = names::each_component(path, [&](std::string_view component) {
        if (component.empty()) return true;
        std::optional<uint32_t> choice;
        for (uint32_t c : children(tree, current)) {
            if (node_name(tree.nodes, table, c) != component) continue;
            if (!choice || !tree.nodes[*choice].is_folder || tree.nodes[c].is_folder) choice = c;
        }
        if (choice) current = *choice;
        return choice.has_value();
    });
    if (!found) return std::nullopt;
    return current;
}

void Tree::collect_entries(const Tree& tree, uint32_t node, std::vector<uint32_t>& out) {
    std::vector<uint32_t> stack{node};
    while (!stack.empty()) {
        uint32_t k = stack.back();
        stack.pop_back();
        const TreeNode& n = tree.nodes.at(k);
        if (n.entry != kNone) out.push_back(n.entry);
        auto kids = children(tree, k);
        stack.insert(stack.end(), kids.begin(), kids.end());
    }
}

uint64_t Tree::entry_size(const Tree& tree, const EntryTable& table, uint32_t node) {
    uint32_t e = tree.nodes.at(node).entry;
    return e == kNone ? 0 : table.entry(e).size;
}

std::optional<uint64_t> Tree::packed_size(const Tree& tree, const EntryTable& table, uint32_t node) {
    uint32_t e = tree.nodes.at(node).entry;
    return e == kNone ? std::nullopt : table.entry(e).packed_size();
}

}  // namespace ombix
