// Browsing a listing: row order, row checks, status and path-bar texts,
// history, selection memory, cell texts and the entries of chosen nodes.
#include <gtest/gtest.h>

#include "app/core/browse.hpp"

namespace ombix::app::browse {
namespace {

// Small listings are built from lists of Spec, and the browsing functions are checked against them
// without a window. make_listing() pushes the specs in order, so the position of a spec is its
// entry number, and then builds the tree from the finished table; node() turns a path into a
// number in that tree, where 0 is the root. Entry numbers hold while a listing grows at its end,
// but node numbers belong to one tree, which is what the row and selection tests rely on.
struct Spec {
    std::string path;
    uint64_t size = 0;
    bool folder = false;
    uint8_t flags = 0;
};

// Flags are gathered over all entries as well as stored on each, so a single encrypted spec marks
// the whole listing. Pass complete = false for a listing that is still being read.
ListingPtr make_listing(const std::vector<Spec>& specs, bool complete = true, bool merge = true) {
    auto l = std::make_shared<ArchiveListing>();
    for (const Spec& s : specs) {
        NewEntry e;
        e.path = s.path;
        e.size = s.size;
        e.kind = s.folder ? EntryKind::Folder : EntryKind::File;
        e.flags = s.flags;
        EXPECT_TRUE(l->table.push(e));
        l->entry_flags |= s.flags;
    }
    l->tree = Tree::build(l->table, true, merge);
    l->complete = complete;
    l->format = ArchiveFormat::Zip;
    return l;
}

// The result of find is dereferenced unchecked, so the path must exist in the tree.
uint32_t node(const ArchiveListing& l, std::string_view path) { return *Tree::find(l.tree, l.table, path); }

std::vector<std::string> names(const ArchiveListing& l, const std::vector<uint32_t>& rows) {
    std::vector<std::string> out;
    for (uint32_t n : rows) out.emplace_back(Tree::node_name(l.tree.nodes, l.table, n));
    return out;
}

TEST(Rows, FoldersFirstInNaturalOrder) {
    // "docs" has no entry of its own and exists only through docs/x, while "Zed/" is an entry;
    // both must appear as folders. Sorted by size, docs does not count its 7 bytes: the two
    // folders rank as equal and only their names decide.
    auto l = make_listing({{"b.txt", 5}, {"a10.txt", 1}, {"a9.txt", 3}, {"Zed/", 0, true}, {"docs/x", 7}, {"A2.txt", 9}});
    EXPECT_EQ(names(*l, folder_rows(*l, 0, SortColumn::Name, true)),
              (std::vector<std::string>{"docs", "Zed", "A2.txt", "a9.txt", "a10.txt", "b.txt"}));
    // Descending reverses the name order of equal sizes too; folders stay first.
    EXPECT_EQ(names(*l, folder_rows(*l, 0, SortColumn::Size, false)),
              (std::vector<std::string>{"Zed", "docs", "A2.txt", "b.txt", "a9.txt", "a10.txt"}));
    // Runs of digits compare as numbers, 2 before 10, and letters without regard to case: byte by
    // byte, "abc" would come after "ABD".
    EXPECT_LT(natural_compare("file2", "file10"), 0);
    EXPECT_LT(natural_compare("abc", "ABD"), 0);
    EXPECT_EQ(natural_compare("x", "x"), 0);
}

TEST(Rows, RowNumbersAreCheckedAgainstTheCurrentTree) {
    auto l = make_listing({{"a", 1}, {"b", 2}});
    std::vector<uint32_t> rows = folder_rows(*l, 0, SortColumn::Name, true);
    EXPECT_TRUE(node_of_row(*l, rows, 1));
    // With two rows, 2 is one past the end, and -1 must be refused as well before it is used as an
    // index.
    EXPECT_FALSE(node_of_row(*l, rows, 2));
    EXPECT_FALSE(node_of_row(*l, rows, -1));
    std::vector<uint32_t> stale = {1, 99};  // rows of an older, larger tree
    // Row 1 is inside the list, but node 99 is not in a tree of a root and two files, so the node
    // has to be checked too, not just the row.
    EXPECT_FALSE(node_of_row(*l, stale, 1));
}

TEST(Texts, SizesAndStatusLine) {
    // Units step by 1000, not 1024. MB carries one decimal and GB two, and a zero decimal is
    // dropped: 3'000'000 is "3 MB".
    EXPECT_EQ(size_text(0), "Zero KB");
    EXPECT_EQ(size_text(1), "1 byte");
    EXPECT_EQ(size_text(999), "999 bytes");
    EXPECT_EQ(size_text(2000), "2 KB");
    EXPECT_EQ(size_text(3'400'000), "3.4 MB");
    EXPECT_EQ(size_text(3'000'000), "3 MB");
    EXPECT_EQ(size_text(1'234'000'000), "1.23 GB");

    auto l = make_listing({{"a", 1000}, {"b", 1000}, {"c", 1'400'000}});
    // The count and byte total come from the caller and are not worked out from the listing. A
    // selection of 0 leaves its part out of the text.
    StatusLine whole = status_line(*l, 3, 1'402'000, 0, 0);
    EXPECT_EQ(whole.text, "3 items, 1.4 MB  \u2014  ZIP");
    EXPECT_FALSE(whole.locked);
    EXPECT_EQ(whole.tail, "");
    EXPECT_EQ(status_line(*l, 3, 1'402'000, 2, 2000).text, "3 items, 1.4 MB  \u2014  2 selected, 2 KB  \u2014  ZIP");
    // The lock is the window's to draw, between the format and the count
    // of a running listing: no character of the text stands for it.
    auto partial = make_listing({{"a", 1, false, entry_flags::kEncrypted}}, false);
    StatusLine running = status_line(*partial, 1, 1, 0, 0);
    EXPECT_EQ(running.text, "1 item, 1 byte  \u2014  ZIP");
    EXPECT_TRUE(running.locked);
    EXPECT_EQ(running.tail, "  \u2014  1 entry read \u2026");
}

// Sizes in the language shown: its decimal separator, unit words and the
// plural of "byte".
TEST(Texts, SizesInEachLanguage) {
    using L = l10n::Language;
    const struct {
        L language;
        uint64_t bytes;
        const char* text;
    } cases[] = {
        {L::English, 1'500'000, "1.5 MB"},        {L::English, 2, "2 bytes"},
        {L::German, 0, "Null KB"},                {L::German, 1'500'000, "1,5 MB"},
        {L::German, 6, "6 Byte"},                 {L::French, 1, "1\u00A0octet"},
        {L::French, 1'234'000'000, "1,23\u00A0Go"}, {L::French, 0, "Zéro\u00A0Ko"},
        {L::Russian, 1, "1\u00A0байт"},           {L::Russian, 3, "3\u00A0байта"},
        {L::Russian, 5, "5\u00A0байт"},           {L::Russian, 22, "22\u00A0байта"},
        {L::Russian, 11, "11\u00A0байт"},         {L::Russian, 2'500'000, "2,5\u00A0МБ"},
        {L::Polish, 1, "1 bajt"},                 {L::Polish, 4, "4 bajty"},
        {L::Polish, 12, "12 bajtów"},             {L::Japanese, 6, "6 バイト"},
        {L::Japanese, 1'500'000, "1.5 MB"},       {L::Japanese, 0, "0 KB"},
        {L::Finnish, 1, "1 tavu"},                {L::Finnish, 7'000, "7 kt"},
        {L::Swedish, 1'500'000, "1,5 MB"},        {L::ChineseTraditional, 9, "9 位元組"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(size_text(c.bytes, c.language), c.text) << l10n::language_code(c.language) << " " << c.bytes;
}

TEST(Texts, PathBarTitlesAndTypeKeys) {
    auto l = make_listing({{"docs/sub/readme.txt", 1}});
    EXPECT_EQ(path_titles(*l, "/x/a.zip", 0, false), std::vector<std::string>{"a.zip"});
    EXPECT_EQ(path_titles(*l, "/x/a.zip", node(*l, "docs/sub"), false),
              (std::vector<std::string>{"a.zip", "docs", "sub"}));
    // While search results are shown, the folder passed in is ignored and a single title stands in
    // its place.
    EXPECT_EQ(path_titles(*l, "/x/a.zip", node(*l, "docs/sub"), true),
              (std::vector<std::string>{"a.zip", "Search results"}));
    EXPECT_EQ(type_key("photo.JPG", false), "jpg");
    EXPECT_EQ(type_key("photo.jpg", false), "jpg");
    EXPECT_EQ(type_key("Makefile", false), "");
    EXPECT_EQ(type_key("archive.", false), "");
    // A folder's key is "/" whatever its name ends in. A file extension cannot contain a slash, so
    // the two never share a key.
    EXPECT_EQ(type_key("docs.d", true), "/");
}

TEST(History, BackAndForward) {
    History h;
    h.record(0);  // into folder 5 from the root
    // Going back hands in the current place, 5, which is kept for going forward again.
    EXPECT_EQ(h.go_back(5), 0u);
    EXPECT_EQ(h.go_forward(0), 5u);
    h.record(5);  // somewhere new: forward is gone
    EXPECT_FALSE(h.go_forward(7));
    // The refused go_forward(7) left no trace: had it stored the current place first, 7 would be
    // at the end here.
    EXPECT_EQ(h.back, (std::vector<uint32_t>{0, 5}));
    EXPECT_FALSE(History().go_back(0));
}

TEST(Selection, FilesByEntryFoldersByPathAcrossNewTrees) {
    auto first = make_listing({{"b.txt", 1}, {"docs/x", 1}}, false);
    std::vector<uint32_t> chosen = {node(*first, "b.txt"), node(*first, "docs")};
    // b.txt is remembered as entry 0. docs has no entry of its own, so only its path can find it
    // again in another tree.
    SelectionMemo memo = remember(*first, chosen);
    EXPECT_EQ(memo.entries, std::vector<uint32_t>{0});
    EXPECT_EQ(memo.folders, std::vector<std::string>{"docs"});
    // A later tree of the same listing sorts "a.txt" before them.
    auto second = make_listing({{"b.txt", 1}, {"docs/x", 1}, {"a.txt", 1}, {"aaa/y", 1}});
    std::vector<uint32_t> rows = folder_rows(*second, 0, SortColumn::Name, true);
    EXPECT_EQ(names(*second, rows), (std::vector<std::string>{"aaa", "docs", "a.txt", "b.txt"}));
    // These are positions in `rows`, not node numbers: docs is at 1 and b.txt, still entry 0, at
    // 3.
    EXPECT_EQ(restore(*second, rows, memo), (std::vector<size_t>{1, 3}));
    EXPECT_TRUE(restore(*second, rows, SelectionMemo{}).empty());
}

TEST(Entries, FoldersExpandAndCompanionsFollow) {
    auto l = make_listing({{"docs/", 0, true}, {"docs/a.txt", 1}, {"docs/sub/b.txt", 1}, {"docs2/c.txt", 1},
                           {"report.pdf", 1}, {"._report.pdf", 1}});
    // Neither the order of the entries nor repeats matter to these checks, so both are removed
    // before comparing.
    auto sorted = [](std::vector<uint32_t> v) {
        std::sort(v.begin(), v.end());
        v.erase(std::unique(v.begin(), v.end()), v.end());
        return v;
    };
    // Entry 3, docs2/c.txt, must stay out: its path starts with "docs" but is not below that
    // folder.
    EXPECT_EQ(sorted(entries_for_nodes(*l, std::vector<uint32_t>{node(*l, "docs")}, true)),
              (std::vector<uint32_t>{0, 1, 2}));
    // The root takes in every entry, ._report.pdf too, even with companions off. The flag matters
    // when report.pdf is chosen alone: 4 and 5 with it, 4 without.
    EXPECT_EQ(sorted(entries_for_nodes(*l, std::vector<uint32_t>{0}, false)),
              (std::vector<uint32_t>{0, 1, 2, 3, 4, 5}));
    EXPECT_EQ(sorted(entries_for_nodes(*l, std::vector<uint32_t>{node(*l, "report.pdf")}, true)),
              (std::vector<uint32_t>{4, 5}));
    EXPECT_EQ(sorted(entries_for_nodes(*l, std::vector<uint32_t>{node(*l, "report.pdf")}, false)),
              (std::vector<uint32_t>{4}));
    // A node number outside the tree gives no entries instead of being used as an index.
    EXPECT_TRUE(entries_for_nodes(*l, std::vector<uint32_t>{4242}, true).empty());
}

}  // namespace
}  // namespace ombix::app::browse
