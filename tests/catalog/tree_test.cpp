#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "engine/catalog/tree.hpp"

using namespace ombix;

namespace {

struct Item {
    std::string path;
    EntryKind kind = EntryKind::File;
};

EntryTable table_of(const std::vector<Item>& items) {
    EntryTable t;
    for (const Item& it : items) {
        NewEntry e;
        e.path = it.path;
        e.kind = it.kind;
        e.size = it.path.size();
        if (it.path.size() % 2) e.packed = 7;
        EXPECT_TRUE(t.push(e));
    }
    return t;
}

Item dir(std::string p) { return {std::move(p), EntryKind::Folder}; }

// Every node's full path, "kind:path" with d for folders, sorted.
std::vector<std::string> shown(const Tree& tree, const EntryTable& t) {
    std::vector<std::string> out;
    for (uint32_t k = 1; k < tree.nodes.size(); ++k)
        out.push_back(std::string(tree.nodes[k].is_folder ? "d:" : "f:") +
                      std::string(Tree::node_path(tree.nodes, t, k)));
    std::sort(out.begin(), out.end());
    return out;
}

std::vector<std::string> child_names(const Tree& tree, const EntryTable& t, uint32_t node) {
    std::vector<std::string> out;
    for (uint32_t c : Tree::children(tree, node)) out.emplace_back(Tree::node_name(tree.nodes, t, c));
    return out;
}

// The structural promises of any built tree.
void check_invariants(const Tree& tree, const EntryTable& t) {
    ASSERT_FALSE(tree.nodes.empty());
    const TreeNode& root = tree.nodes[0];
    EXPECT_EQ(root.entry, Tree::kNone);
    EXPECT_EQ(root.owner, Tree::kNone);
    EXPECT_EQ(root.parent, Tree::kNone);
    EXPECT_TRUE(root.is_folder);
    std::vector<int> seen(tree.nodes.size(), 0);
    std::set<std::string> folders;
    for (uint32_t k = 0; k < tree.nodes.size(); ++k) {
        const TreeNode& n = tree.nodes[k];
        for (uint32_t c : Tree::children(tree, k)) {
            ASSERT_LT(c, tree.nodes.size());
            ++seen[c];
            EXPECT_EQ(tree.nodes[c].parent, k);
        }
        if (k == 0) continue;
        ASSERT_LT(n.parent, k);
        EXPECT_TRUE(tree.nodes[n.parent].is_folder);
        if (n.entry != Tree::kNone) {
            EXPECT_EQ(n.owner, n.entry);
        }
        std::string_view parent_path = Tree::node_path(tree.nodes, t, n.parent);
        std::string want = parent_path.empty() ? "" : std::string(parent_path) + "/";
        want += Tree::node_name(tree.nodes, t, k);
        EXPECT_EQ(Tree::node_path(tree.nodes, t, k), want);
        EXPECT_EQ(t.path(n.owner).substr(0, n.name_end), want);
        if (n.is_folder) {
            EXPECT_TRUE(folders.insert(want).second) << "folder twice: " << want;
        }
    }
    EXPECT_EQ(seen[0], 0);
    for (size_t k = 1; k < seen.size(); ++k) EXPECT_EQ(seen[k], 1) << k;
    EXPECT_EQ(tree.child_array.size(), tree.nodes.size() - 1);
}

}  // namespace

TEST(Tree, EmptyTableAndRoot) {
    EntryTable t;
    Tree tree = Tree::build(t, false, false);
    ASSERT_EQ(tree.nodes.size(), 1u);
    EXPECT_TRUE(Tree::children(tree, Tree::kRoot).empty());
    EXPECT_EQ(Tree::find(tree, t, ""), Tree::kRoot);
    EXPECT_EQ(Tree::find(tree, t, "//"), Tree::kRoot);
    EXPECT_EQ(Tree::find(tree, t, "a"), std::nullopt);
    EXPECT_EQ(Tree::node_name(tree.nodes, t, 0), "");
    EXPECT_EQ(Tree::node_path(tree.nodes, t, 0), "");
    std::vector<uint32_t> out;
    Tree::collect_entries(tree, 0, out);
    EXPECT_TRUE(out.empty());
    // Entries whose paths normalise to nothing are not placed.
    EntryTable blanks = table_of({{"/"}, {"."}, dir("./")});
    EXPECT_EQ(Tree::build(blanks, false, false).nodes.size(), 1u);
}

TEST(Tree, ImpliedFoldersAndNameRanges) {
    EntryTable t = table_of({{"a/b/c"}});
    Tree tree = Tree::build(t, false, false);
    check_invariants(tree, t);
    ASSERT_EQ(tree.nodes.size(), 4u);
    auto c = Tree::find(tree, t, "a/b/c");
    ASSERT_TRUE(c);
    const TreeNode& leaf = tree.nodes[*c];
    EXPECT_EQ(leaf.name_start, 4u);
    EXPECT_EQ(leaf.name_end, 5u);
    EXPECT_EQ(leaf.entry, 0u);
    EXPECT_FALSE(leaf.is_folder);
    const TreeNode& b = tree.nodes[leaf.parent];
    const TreeNode& a = tree.nodes[b.parent];
    EXPECT_EQ(b.parent, Tree::find(tree, t, "a"));
    EXPECT_EQ(a.parent, Tree::kRoot);
    for (const TreeNode* n : {&a, &b}) {
        EXPECT_EQ(n->entry, Tree::kNone);
        EXPECT_EQ(n->owner, 0u);
        EXPECT_TRUE(n->is_folder);
    }
    EXPECT_EQ(Tree::node_name(tree.nodes, t, leaf.parent), "b");
    EXPECT_EQ(Tree::node_path(tree.nodes, t, leaf.parent), "a/b");
    EXPECT_EQ(Tree::entry_size(tree, t, *c), 5u);
    EXPECT_EQ(Tree::packed_size(tree, t, *c), 7u);
    EXPECT_EQ(Tree::entry_size(tree, t, leaf.parent), 0u);
    EXPECT_EQ(Tree::packed_size(tree, t, leaf.parent), std::nullopt);
    // Empty components and outer slashes do not matter to find.
    EXPECT_EQ(Tree::find(tree, t, "a//b"), Tree::find(tree, t, "a/b"));
    EXPECT_EQ(Tree::find(tree, t, "/a/b/c/"), c);
    EXPECT_EQ(Tree::find(tree, t, "a/c"), std::nullopt);
    EXPECT_EQ(Tree::find(tree, t, "a/b/c/d"), std::nullopt);
}

TEST(Tree, FolderEntriesAndSameNames) {
    // A folder entry after the file that implied it takes over its node; a
    // second folder entry of the same path is not recorded.
    EntryTable t = table_of({{"a/b"}, dir("a"), dir("a/"), {"x"}, dir("x"), {"x"}, {"a/b"}});
    Tree tree = Tree::build(t, false, false);
    check_invariants(tree, t);
    auto a = Tree::find(tree, t, "a");
    ASSERT_TRUE(a);
    EXPECT_EQ(tree.nodes[*a].entry, 1u);
    EXPECT_EQ(tree.nodes[*a].owner, 1u);
    // File x, folder x, file x: three children named x; the folder wins.
    EXPECT_EQ(child_names(tree, t, 0), (std::vector<std::string>{"a", "x", "x", "x"}));
    auto x = Tree::find(tree, t, "x");
    ASSERT_TRUE(x);
    EXPECT_TRUE(tree.nodes[*x].is_folder);
    EXPECT_EQ(tree.nodes[*x].entry, 4u);
    // Two files a/b: two nodes, the later one is found.
    EXPECT_EQ(child_names(tree, t, *a), (std::vector<std::string>{"b", "b"}));
    EXPECT_EQ(tree.nodes[*Tree::find(tree, t, "a/b")].entry, 6u);
    // A file under a name that is also a file: the folder is separate.
    EntryTable u = table_of({{"f"}, {"f/g"}});
    Tree tu = Tree::build(u, false, false);
    check_invariants(tu, u);
    EXPECT_EQ(shown(tu, u), (std::vector<std::string>{"d:f", "f:f", "f:f/g"}));
    EXPECT_TRUE(Tree::find(tu, u, "f/g"));
}

TEST(Tree, ChildrenKeepTheirOrderAndCollect) {
    EntryTable t = table_of({{"z/1"}, {"b"}, {"z/2"}, dir("z/sub"), {"z/sub/3"}, {"a"}, {"z/0"}});
    Tree tree = Tree::build(t, false, false);
    check_invariants(tree, t);
    EXPECT_EQ(child_names(tree, t, 0), (std::vector<std::string>{"z", "b", "a"}));
    auto z = *Tree::find(tree, t, "z");
    EXPECT_EQ(child_names(tree, t, z), (std::vector<std::string>{"1", "2", "sub", "0"}));
    std::vector<uint32_t> out = {99};
    Tree::collect_entries(tree, z, out);
    // Appends; a node before what is below it, last child's subtree first.
    EXPECT_EQ(out, (std::vector<uint32_t>{99, 6, 3, 4, 2, 0}));
    out.clear();
    Tree::collect_entries(tree, 0, out);
    std::sort(out.begin(), out.end());
    EXPECT_EQ(out, (std::vector<uint32_t>{0, 1, 2, 3, 4, 5, 6}));
}

TEST(Tree, HideHidden) {
    EntryTable t = table_of({{".DS_Store"}, {"dir/.git/config"}, {"dir/file"}, {"__MACOSX/._file"}, dir("__MACOSX"),
                             {"__MACOSX"}, {"dir/__MACOSX"}, {"x.y/.z"}, {"a/b..c"}, {"._a"}, {"a"}});
    for (bool merge : {false, true}) {
        Tree tree = Tree::build(t, true, merge);
        check_invariants(tree, t);
        EXPECT_EQ(shown(tree, t), (std::vector<std::string>{"d:a", "d:dir", "f:a", "f:a/b..c", "f:dir/file"}))
            << merge;
    }
}

TEST(Tree, MergeAppleDouble) {
    EntryTable t = table_of({
        {"._a"}, {"a"},                        // companion of a listed file: folded
        {"._b"},                               // b is not listed: stays
        {"__MACOSX/._a"},                      // mirrored companion of a: folded
        dir("__MACOSX"), dir("__MACOSX/x"),    // metadata folders: folded
        {"dir/f"}, {"._dir"},                  // dir is implied only: still folded
        {"__MACOSX/dir/._f"}, {"__MACOSX/dir/._gone"},  // the second has no item: stays
        {"._"}, {"__MACOSX/x/plain"},          // no companions: shown
        {".hidden"}, {"._.hidden"},
    });
    Tree tree = Tree::build(t, false, true);
    check_invariants(tree, t);
    EXPECT_EQ(shown(tree, t),
              (std::vector<std::string>{"d:__MACOSX", "d:__MACOSX/dir", "d:__MACOSX/x", "d:dir", "f:._", "f:._b",
                                        "f:.hidden", "f:__MACOSX/dir/._gone", "f:__MACOSX/x/plain", "f:a",
                                        "f:dir/f"}));
    // __MACOSX comes back only as an implied folder.
    EXPECT_EQ(tree.nodes[*Tree::find(tree, t, "__MACOSX")].entry, Tree::kNone);

    // Neither flag: everything is placed.
    Tree plain = Tree::build(t, false, false);
    check_invariants(plain, t);
    std::vector<uint32_t> all;
    Tree::collect_entries(plain, 0, all);
    EXPECT_EQ(all.size(), t.size());

    // Merging with no companion in the table changes nothing.
    EntryTable u = table_of({dir("__MACOSXY"), {"__MACOSXY/f"}, {"x/_.a"}});
    EXPECT_EQ(shown(Tree::build(u, false, true), u), shown(Tree::build(u, false, false), u));
}

// A larger mixed table against a plain reference model.
TEST(Tree, AgreesWithReferenceOnAMixedTable) {
    std::vector<Item> items;
    uint32_t seed = 12345;
    auto rnd = [&](uint32_t n) {
        seed = seed * 1664525u + 1013904223u;
        return (seed >> 8) % n;
    };
    for (int i = 0; i < 20000; ++i) {
        std::string p;
        int depth = 1 + rnd(5);
        for (int d = 0; d < depth; ++d) {
            if (d) p += rnd(10) == 0 ? "//" : "/";
            p += "n" + std::to_string(rnd(d == 0 ? 4 : 6));
        }
        items.push_back({p, rnd(7) == 0 ? EntryKind::Folder : EntryKind::File});
    }
    EntryTable t = table_of(items);
    Tree tree = Tree::build(t, false, false);
    check_invariants(tree, t);

    // Reference: every folder implied or named, and every file.
    std::set<std::string> folders;
    std::multiset<std::string> files;
    for (uint32_t i = 0; i < t.size(); ++i) {
        std::string p(t.path(i));
        if (t.entry(i).kind() == EntryKind::Folder) folders.insert(p);
        else files.insert(p);
        for (size_t s = p.find('/'); s != std::string::npos; s = p.find('/', s + 1)) folders.insert(p.substr(0, s));
    }
    std::set<std::string> got_folders;
    std::multiset<std::string> got_files;
    for (uint32_t k = 1; k < tree.nodes.size(); ++k) {
        std::string p(Tree::node_path(tree.nodes, t, k));
        if (tree.nodes[k].is_folder) got_folders.insert(p);
        else got_files.insert(p);
    }
    EXPECT_EQ(got_folders, folders);
    EXPECT_EQ(got_files, files);
    for (const std::string& f : folders) {
        auto n = Tree::find(tree, t, f);
        ASSERT_TRUE(n) << f;
        EXPECT_TRUE(tree.nodes[*n].is_folder) << f;
        EXPECT_EQ(Tree::node_path(tree.nodes, t, *n), f);
    }
}
