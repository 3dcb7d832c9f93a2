// Row order and search: natural name order, every column both ways with
// folders first and ties by name, the inline-sort threshold, stale results,
// and search by item name with cancellation.
#include <gtest/gtest.h>

#include "app/core/rows.hpp"

namespace ombix::app::browse::app_rows_test {
namespace {

// One archive entry as a test states it. Only the path is required; packed size and time stay
// unset unless given, so a test can have files where they are unknown.
struct Spec {
    std::string path;
    uint64_t size = 0;
    bool folder = false;
    std::optional<uint64_t> packed = std::nullopt;
    std::optional<int64_t> time = std::nullopt;
};

// Builds a finished listing in memory, with entries stored in the order given. The tree is made
// from the table, so it must come after the last push.
ListingPtr make_listing(const std::vector<Spec>& specs) {
    auto l = std::make_shared<ArchiveListing>();
    for (const Spec& s : specs) {
        NewEntry e;
        e.path = s.path;
        e.size = s.size;
        e.kind = s.folder ? EntryKind::Folder : EntryKind::File;
        // The known flag goes in only with a value, which keeps an unknown packed size distinct
        // from a known zero.
        if (s.packed) {
            e.packed = *s.packed;
            e.flags |= entry_flags::kPackedKnown;
        }
        if (s.time) e.time = EntryTime::utc(*s.time);
        EXPECT_TRUE(l->table.push(e));
    }
    l->tree = Tree::build(l->table, true, true);
    l->complete = true;
    l->format = ArchiveFormat::Zip;
    return l;
}

// Turns row node indexes into names, so an expected order can be written out as text.
std::vector<std::string> names(const ArchiveListing& l, const std::vector<uint32_t>& rows) {
    std::vector<std::string> out;
    for (uint32_t n : rows) out.emplace_back(Tree::node_name(l.tree.nodes, l.table, n));
    return out;
}

TEST(NaturalOrder, DigitsCaseAndBytes) {
    struct Case {
        const char* a;
        const char* b;
        int want;
    };
    // Want is the sign of the comparison. Digit runs compare as numbers and letters without case;
    // only if all that ties do the bytes decide. So "a01" comes before "a1" because '0' is below
    // '1', yet "x1y" comes before "x01z" because y against z settles it first. Case is ignored for
    // ASCII only: "Émile" and "émile" differ by bytes, and both follow "f".
    const Case cases[] = {
        {"file2", "file10", -1}, {"file10", "file2", 1}, {"a", "A", 1},      {"A", "a", -1},
        {"a01", "a1", -1},       {"x1y", "x01z", -1},    {"abc", "ABD", -1}, {"same", "same", 0},
        {"ab", "abc", -1},       {"Émile", "émile", -1}, {"émile", "f", 1},  {"file 9", "file 10", -1},
        {"00", "0", 1},          {"Zed", "apple", 1},
    };
    for (const Case& c : cases) {
        int got = natural_compare(c.a, c.b);
        EXPECT_EQ((got > 0) - (got < 0), c.want) << c.a << " vs " << c.b;
    }
}

TEST(RowOrder, EveryColumnBothWaysFoldersFirst) {
    // "apps/x" has no entry for its folder, so the tree has to supply "apps", while "Docs/" is
    // stored as a folder itself.
    auto l = make_listing({
        {"b.txt", 30, false, 10, 300},
        {"a.png", 20, false, 25, std::nullopt},
        {"c.txt", 20, false, std::nullopt, 100},
        {"Docs/", 0, true},
        {"apps/x", 5},
        {"d.PDF", 40, false, 5, 200},
    });
    // Node 0 is the root, so x inside apps is not among the rows.
    auto rows = [&](SortColumn c, bool asc) { return names(*l, folder_rows(*l, 0, c, asc)); };
    using V = std::vector<std::string>;
    EXPECT_EQ(rows(SortColumn::Name, true), (V{"apps", "Docs", "a.png", "b.txt", "c.txt", "d.PDF"}));
    // Descending reverses folders and files each within their own group; the folders stay on top.
    EXPECT_EQ(rows(SortColumn::Name, false), (V{"Docs", "apps", "d.PDF", "c.txt", "b.txt", "a.png"}));
    // Equal sizes fall back to the name, reversed with the column.
    EXPECT_EQ(rows(SortColumn::Size, true), (V{"apps", "Docs", "a.png", "c.txt", "b.txt", "d.PDF"}));
    EXPECT_EQ(rows(SortColumn::Size, false), (V{"Docs", "apps", "d.PDF", "b.txt", "c.txt", "a.png"}));
    // No packed size is smaller than any.
    EXPECT_EQ(rows(SortColumn::Packed, true), (V{"apps", "Docs", "c.txt", "d.PDF", "b.txt", "a.png"}));
    // The sizes run 25, 10, 5, then c.txt with none.
    EXPECT_EQ(rows(SortColumn::Packed, false), (V{"Docs", "apps", "a.png", "b.txt", "d.PDF", "c.txt"}));
    // Kinds by extension: pdf < png < txt, case aside.
    EXPECT_EQ(rows(SortColumn::Kind, true), (V{"apps", "Docs", "d.PDF", "a.png", "b.txt", "c.txt"}));
    EXPECT_EQ(rows(SortColumn::Kind, false), (V{"Docs", "apps", "c.txt", "b.txt", "a.png", "d.PDF"}));
    // No time first ascending, last descending.
    EXPECT_EQ(rows(SortColumn::Modified, true)[2], "a.png");
    // Index 2 above is the first file, after the two folders.
    EXPECT_EQ(rows(SortColumn::Modified, false).back(), "a.png");
}

TEST(RowOrder, KindsThatDifferOnlyInCaseKeepNameOrderAndSortIsStable) {
    auto l = make_listing({{"c.txt"}, {"b.TXT"}, {"a.txt"}, {"y.pdf"}, {"x.png"}});
    EXPECT_EQ(names(*l, folder_rows(*l, 0, SortColumn::Kind, true)),
              (std::vector<std::string>{"y.pdf", "x.png", "a.txt", "b.TXT", "c.txt"}));
    // Identical names keep tree order.
    auto dup = make_listing({{"same", 1}, {"same", 2}});
    // The sizes 1 and 2 play no part in a sort by name, so only the starting order can separate
    // these two rows.
    std::vector<uint32_t> rows = children(*dup, 0);
    std::vector<uint32_t> sorted = rows;
    sort_rows(*dup, sorted, SortColumn::Name, true);
    EXPECT_EQ(sorted, rows);
}

// Rows equal by the column and the name: search results of one name go by
// their paths, whatever order the archive stored their folders in, and a
// descending sort is the ascending one reversed, never a scramble.
TEST(RowOrder, EqualRowsMirrorInBothDirections) {
    std::vector<Spec> specs;
    for (int i = 0; i < 200; ++i) {
        // 37 and 200 share no factor, so d takes each value from 0 to 199 once: 0, 37, 74 and so
        // on.
        int d = (i * 37) % 200;  // folders stored out of order
        specs.push_back({"dir" + std::to_string(d) + "/same.txt", 7});
    }
    // Same size but another name, so the count of 200 below also shows that it was filtered out.
    specs.push_back({"other/x.txt", 7});
    auto l = make_listing(specs);
    CancelFlag never;
    for (SortColumn c : {SortColumn::Name, SortColumn::Size, SortColumn::Kind, SortColumn::Modified}) {
        SCOPED_TRACE(static_cast<int>(c));
        auto up = search(*l, "same", never, c, true);
        auto down = search(*l, "same", never, c, false);
        ASSERT_TRUE(up && down);
        ASSERT_EQ(up->size(), 200u);
        EXPECT_EQ(Tree::node_path(l->tree.nodes, l->table, up->front()), "dir0/same.txt");
        EXPECT_EQ(Tree::node_path(l->tree.nodes, l->table, up->at(1)), "dir1/same.txt");
        // Folder numbers compare as numbers; plain byte order would end with dir99.
        EXPECT_EQ(Tree::node_path(l->tree.nodes, l->table, up->back()), "dir199/same.txt");
        std::vector<uint32_t> mirrored(up->rbegin(), up->rend());
        EXPECT_EQ(*down, mirrored);
    }
    // Identical names in one folder: tree order up, reversed down.
    auto dup = make_listing({{"same", 1}, {"same", 1}, {"same", 1}});
    std::vector<uint32_t> tree = children(*dup, 0);
    std::vector<uint32_t> down = tree;
    // All three rows tie on size and name. A stable sort with just its comparison flipped would
    // leave them in tree order, so position has to be reversed too.
    sort_rows(*dup, down, SortColumn::Size, false);
    EXPECT_EQ(down, std::vector<uint32_t>(tree.rbegin(), tree.rend()));
}

TEST(RowOrder, InlineUpTo4000RowsAndStaleResultsDropped) {
    EXPECT_TRUE(sorts_inline(4000));
    EXPECT_FALSE(sorts_inline(4001));
    RowsGeneration g;
    // Work keeps the number it started with; a later advance makes that number stale.
    uint64_t sort_started = g.advance();
    uint64_t navigated = g.advance();  // the user went elsewhere meanwhile
    EXPECT_FALSE(g.current(sort_started));
    EXPECT_TRUE(g.current(navigated));
}

TEST(Search, NamesNotPathsIgnoringCase) {
    // "Already" matches inside the word and is a folder, so folders are searched too. "re/ad.txt"
    // must not match, since neither name holds "read" by itself.
    auto l = make_listing({{"README"}, {"docs/readme.txt"}, {"Already/x"}, {"re/ad.txt"}, {"Ünïcode/ÄRGER.md"}});
    CancelFlag cancel;
    auto found = search(*l, "read", cancel, SortColumn::Name, true);
    ASSERT_TRUE(found);
    EXPECT_EQ(names(*l, *found), (std::vector<std::string>{"Already", "README", "readme.txt"}));
    // Case is ignored beyond ASCII here, unlike in the name order.
    auto unicode = search(*l, "ärg", cancel, SortColumn::Name, true);
    ASSERT_TRUE(unicode);
    EXPECT_EQ(names(*l, *unicode), std::vector<std::string>{"ÄRGER.md"});
    // A finished search without hits gives an empty list, whereas a cancelled one gives no value.
    EXPECT_TRUE(search(*l, "nothing", cancel, SortColumn::Name, true)->empty());
    EXPECT_TRUE(name_matches("ReadMe", "readme"));
    EXPECT_FALSE(name_matches("re", "read"));
}

TEST(Search, CancelledSearchReturnsNothing) {
    std::vector<Spec> many;
    for (int i = 0; i < 10000; ++i) many.push_back({"f" + std::to_string(i)});
    auto l = make_listing(many);
    CancelFlag cancel;
    // Cancelled before the search begins, so there is no result even though every name matches.
    cancel.cancel();
    EXPECT_FALSE(search(*l, "f", cancel, SortColumn::Name, true));
    CancelFlag open;
    // f1, f10 to f19, f100 to f199 and f1000 to f1999 give 1 + 10 + 100 + 1000 = 1111.
    EXPECT_EQ(search(*l, "f1", open, SortColumn::Name, true)->size(), 1111u);
}

}  // namespace
}  // namespace ombix::app::browse::app_rows_test
