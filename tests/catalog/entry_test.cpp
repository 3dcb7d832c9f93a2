#include <gtest/gtest.h>

#include "engine/catalog/entry.hpp"

using namespace ombix;

namespace {

NewEntry file(std::string_view path, EntryKind kind = EntryKind::File) {
    NewEntry e;
    e.path = path;
    e.kind = kind;
    return e;
}

// Collects what passes the guard.
struct Collect final : EntrySink {
    std::vector<std::string> paths;
    void add_entry(const NewEntry& e) override { paths.emplace_back(e.path); }
};

}  // namespace

TEST(EntryPath, Normalisation) {
    struct Case { const char* in; const char* out; };
    const Case cases[] = {
        {"./a//b/./c/", "a/b/c"}, {"/", ""}, {".", ""}, {"a/../b", "a/../b"}, {"a\\b", "a\\b"}, {"//x//", "x"},
    };
    for (const auto& c : cases) {
        std::string buf = "pre";
        entry::append_path(buf, c.in);
        EXPECT_EQ(buf, std::string("pre") + c.out) << c.in;
    }
    EXPECT_EQ(entry::trim_slashes("//a/b//"), "a/b");
    EXPECT_EQ(entry::trim_slashes("///"), "");
}

TEST(EntryTable, RecordFields) {
    EntryTable t;
    NewEntry e = file("d/f.txt");
    e.size = 123;
    e.packed = 45;
    e.mode = 0644;
    e.time = EntryTime::utc(1700000000, 1'500'000'000);  // nanoseconds clamp
    e.offset = 99;
    e.flags = entry_flags::kEncrypted;
    ASSERT_EQ(*t.push(e), 0u);
    NewEntry bare = file("x/", EntryKind::Folder);
    ASSERT_EQ(*t.push(bare), 1u);

    const Entry& r = t.entry(0);
    EXPECT_EQ(t.path(0), "d/f.txt");
    EXPECT_EQ(r.size, 123u);
    EXPECT_EQ(r.packed_size(), 45u);
    EXPECT_EQ(r.mode_bits(), 0644u);
    EXPECT_EQ(r.offset, 99u);
    EXPECT_TRUE(r.encrypted());
    EXPECT_EQ(r.nanos(), 999'999'999u);
    EXPECT_EQ(r.time(), EntryTime::utc(1700000000, 999'999'999));
    EXPECT_EQ(r.kind(), EntryKind::File);

    const Entry& f = t.entry(1);
    EXPECT_EQ(t.path(1), "x");
    EXPECT_EQ(f.kind(), EntryKind::Folder);
    EXPECT_FALSE(f.packed_size());
    EXPECT_FALSE(f.mode_bits());
    EXPECT_EQ(f.seconds, 0);
    EXPECT_EQ(f.nanos(), 0u);
    EXPECT_EQ(f.flags(), 0);
    EXPECT_TRUE(f.time().is_none());

    NewEntry local = file("l");
    local.time = EntryTime::local(86400);
    ASSERT_TRUE(t.push(local));
    EXPECT_EQ(t.entry(2).time(), EntryTime::local(86400));

    std::vector<uint32_t> sel = {1, 2, 0};
    auto it = sel.begin();
    EXPECT_EQ(t.first_encrypted(it, sel.end()), 0u);
}

TEST(EntryTable, LongNameCutOnCharacterBoundary) {
    std::string name;
    while (name.size() < 70000) name += "\xe2\x82\xac";  // 3-byte euro sign
    EntryTable t;
    ASSERT_TRUE(t.push(file(name)));
    EXPECT_EQ(t.path(0).size(), 65535u);
    EXPECT_EQ(t.path(0), name.substr(0, 65535));
}

TEST(EntryTable, NameBudgetRefusesAndRestores) {
    EntryTable t;
    t.set_name_budget_for_test(10);
    ASSERT_TRUE(t.push(file("abcdef")));
    auto r = t.push(file("ghijk"));  // 11 bytes in all
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "unsupported: the entry names take more than 1024 MiB, more than Ombix can list");
    EXPECT_EQ(t.names().size(), 6u);
    EXPECT_EQ(t.size(), 1u);
    ASSERT_TRUE(t.push(file("ghij")));  // exactly the budget
}

TEST(ListGuard, NoveltyOfSharedFolders) {
    CancelFlag c;
    Progress p(c);
    Collect sink;
    ListGuard g(sink, p);
    // With a tiny allowance the folder budget shows the novelty: entries that
    // share folders cost nothing.
    for (int i = 0; i < 100000; ++i) g.add_entry(file("a/b/c/f"));
    g.add_entry(file("a/b", EntryKind::Folder));
    EXPECT_FALSE(g.error());
    EXPECT_EQ(sink.paths.size(), 100001u);
}

TEST(ListGuard, NestingLimit) {
    CancelFlag c;
    Progress p(c);
    Collect sink;
    ListGuard g(sink, p);
    // Every entry brings 20 new folders.
    std::vector<std::string> paths;
    for (int i = 1; i <= 21846; ++i) {
        std::string s;
        for (int k = 0; k < 20; ++k) s += "d" + std::to_string(i) + "_" + std::to_string(k) + "/";
        s += "f";
        g.add_entry(file(s));
        if (i == 21845) {
            EXPECT_FALSE(g.error());
            EXPECT_FALSE(p.stop_set());
        }
    }
    ASSERT_TRUE(g.error());
    EXPECT_EQ(g.error()->text(), "unsupported: the entry paths nest more folders than Ombix can list");
    EXPECT_EQ(sink.paths.size(), 21845u);
    EXPECT_TRUE(p.stop_set());
    g.add_entry(file("late"));  // dropped
    EXPECT_EQ(sink.paths.size(), 21845u);
}

TEST(ListGuard, RunReplacesReaderResult) {
    CancelFlag c;
    Progress p(c);
    Collect sink;
    auto lister = [](EntrySink& s, Progress& pr) -> Status {
        for (int i = 0; i < 10; ++i) {
            OMBIX_TRY(pr.check());
            s.add_entry(file("0123456789"));
        }
        return {};
    };
    // Budget hit at the third entry: the reader sees the stop flag and gives
    // Cancelled, which the limit error replaces.
    auto r = ListGuard::run(
        [&](EntrySink& s, Progress& pr) {
            static_cast<ListGuard&>(s).set_name_budget_for_test(25);
            return lister(s, pr);
        },
        sink, p);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), EngineError::Kind::Unsupported);
    EXPECT_EQ(sink.paths.size(), 2u);

    CancelFlag c2;
    Progress p2(c2);
    Collect ok;
    EXPECT_TRUE(ListGuard::run(lister, ok, p2));
    EXPECT_EQ(ok.paths.size(), 10u);
}
