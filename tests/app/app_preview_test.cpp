// Opening items, the preview and drag out, without a display: the quiet
// extraction of some nodes (where each item lands, the password question),
// item jobs and their folders, the preview's generations (stale results
// dropped with their folders), what the preview shows of a file, and one
// shared extraction per drag with its fallbacks, its lease and its clean-up.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "app/core/drag_out.hpp"
#include "app/core/preview.hpp"
#include "app/core/tmp.hpp"
#include "app_fixtures.hpp"
#include "support/test_util.hpp"

namespace ombix::app {
namespace {

using test::TempDir;
namespace fs = std::filesystem;

// Points TMPDIR at a scratch folder for one test.
class Scratch : public ::testing::Test {
protected:
    void SetUp() override {
        if (const char* old = std::getenv("TMPDIR")) old_ = old;
        ::setenv("TMPDIR", dir_.path().c_str(), 1);
    }
    void TearDown() override {
        if (old_) ::setenv("TMPDIR", old_->c_str(), 1);
        else ::unsetenv("TMPDIR");
    }
    static bool gone_soon(const fs::path& p) {
        for (int i = 0; i < 400; ++i) {
            if (!fs::exists(fs::symlink_status(p))) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }
    TempDir dir_;
    std::optional<std::string> old_;
};

uint32_t node(const ListingPtr& l, std::string_view path) {
    auto n = Tree::find(l->tree, l->table, path);
    EXPECT_TRUE(n) << path;
    return n.value_or(0);
}

using Zip = apptest::SmallZip;

jobs::ExtractSource source_of(const fs::path& archive, uint64_t window_id = 7) {
    jobs::ExtractSource s;
    s.archive = archive.string();
    s.listing = apptest::list_archive(archive);
    s.window_id = window_id;
    return s;
}

TEST(ExtractNodes, EachItemLandsBesideItsSiblingsOrUnderItsPath) {
    OMBIX_REQUIRE_TOOL("zip");
    Zip z;
    struct Case {
        std::vector<std::string> nodes;
        std::vector<std::string> items;  // relative to the destination
    };
    const Case cases[] = {
        {{"docs/a.txt"}, {"a.txt"}},                              // its folder is left out
        {{"docs/b.txt", "docs/a.txt"}, {"b.txt", "a.txt"}},        // order of the nodes
        {{"docs"}, {"docs"}},                                     // a folder with its contents
        {{"top.txt", "docs"}, {"top.txt", "docs"}},               // siblings at the top
        {{"top.txt", "docs/b.txt"}, {"top.txt", "docs/b.txt"}},   // no common parent: full paths
    };
    for (const Case& c : cases) {
        jobs::ExtractSource s = source_of(z.plain);
        std::vector<uint32_t> nodes;
        for (const std::string& p : c.nodes) nodes.push_back(node(s.listing, p));
        TempDir out;
        auto items = jobs::extract_nodes(s, nodes, out.path(), {});
        ASSERT_TRUE(items) << items.error().debug();
        std::vector<std::string> rel;
        for (const fs::path& p : *items) {
            EXPECT_TRUE(fs::exists(p)) << p;
            rel.push_back(fs::relative(p, out.path()).string());
        }
        EXPECT_EQ(rel, c.items) << c.nodes.front();
    }
    // A folder arrives whole.
    jobs::ExtractSource s = source_of(z.plain);
    TempDir out;
    auto items = jobs::extract_nodes(s, std::vector<uint32_t>{node(s.listing, "docs")}, out.path(), {});
    ASSERT_TRUE(items);
    EXPECT_EQ(test::read_text(out / "docs" / "a.txt"), std::string(3000, 'a'));
    EXPECT_EQ(test::read_text(out / "docs" / "b.txt"), "bee");
    EXPECT_FALSE(fs::exists(out / "top.txt"));
}

TEST(ExtractNodes, AsksForAPasswordUntilOneFitsOrNoneComes) {
    OMBIX_REQUIRE_TOOL("zip");
    Zip z;
    jobs::ExtractSource s = source_of(z.locked);
    std::vector<bool> asked;
    std::vector<std::string> answers = {"nope", "secret"};
    auto ask = [&](bool wrong) -> std::optional<std::string> {
        asked.push_back(wrong);
        std::string a = answers.front();
        answers.erase(answers.begin());
        return a;
    };
    TempDir out;
    auto items = jobs::extract_nodes(s, std::vector<uint32_t>{node(s.listing, "top.txt")}, out.path(), ask);
    ASSERT_TRUE(items) << items.error().debug();
    EXPECT_EQ(asked, (std::vector<bool>{false, true}));
    EXPECT_EQ(s.password, "secret");  // the caller's copy keeps the answer
    EXPECT_EQ(test::read_text(items->front()), "top");

    // No answer: cancelled, and nothing asked of a missing asker.
    jobs::ExtractSource declined = source_of(z.locked);
    auto none = jobs::extract_nodes(declined, std::vector<uint32_t>{node(declined.listing, "top.txt")}, out.path(),
                                    [](bool) { return std::nullopt; });
    ASSERT_FALSE(none);
    EXPECT_TRUE(none.error().is(EngineError::Kind::Cancelled));
    auto silent = jobs::extract_nodes(declined, std::vector<uint32_t>{node(declined.listing, "top.txt")}, out.path(), {});
    ASSERT_FALSE(silent);
    EXPECT_TRUE(silent.error().is(EngineError::Kind::Cancelled));
}

TEST_F(Scratch, ItemJobsMakeTheirFolderAndRemoveItAfterAFailure) {
    OMBIX_REQUIRE_TOOL("zip");
    Zip z;
    auto root = tmp::root();
    ASSERT_TRUE(root);

    preview::ItemJob job{source_of(z.plain, 41), {}, "preview", 1};
    job.nodes = {node(job.source.listing, "docs/b.txt")};
    auto files = preview::run_item_job(job, {});
    ASSERT_TRUE(files) << files.error().debug();
    EXPECT_EQ(files->folder.parent_path(), tmp::window_folder(*root, 41));
    EXPECT_EQ(files->items, std::vector<fs::path>{files->folder / "b.txt"});
    EXPECT_EQ(test::read_text(files->items.front()), "bee");

    // Opened items go to the shared open folder, which outlives windows.
    preview::ItemJob open{source_of(z.plain, 41), {}, "open", 0};
    open.nodes = {node(open.source.listing, "top.txt")};
    auto opened = preview::run_item_job(open, {});
    ASSERT_TRUE(opened);
    EXPECT_TRUE(tmp::path_under(opened->folder, tmp::open_root().joined));

    // A password nobody gives: cancelled, and the folder is gone.
    preview::ItemJob locked{source_of(z.locked, 42), {}, "preview", 1};
    locked.nodes = {node(locked.source.listing, "top.txt")};
    auto failed = preview::run_item_job(locked, {});
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().is(EngineError::Kind::Cancelled));
    EXPECT_FALSE(preview::failure_text(failed.error()));
    fs::path window = tmp::window_folder(*root, 42);
    EXPECT_TRUE(!fs::exists(window) || fs::is_empty(window));
}

TEST(PreviewGenerations, OnlyTheNewestRequestIsShownAndEveryOtherFolderGoes) {
    preview::Generations g;
    auto first = g.advance();
    auto second = g.advance();  // Space pressed twice before the first is ready
    EXPECT_TRUE(first.cancel.is_set());
    EXPECT_FALSE(second.cancel.is_set());

    // The first result is stale: its folder goes, nothing is shown.
    auto o1 = g.accept(first.generation, {"/t/preview-1", {"/t/preview-1/a.txt"}});
    EXPECT_FALSE(o1.accepted);
    EXPECT_EQ(o1.remove, fs::path("/t/preview-1"));
    EXPECT_TRUE(g.items().empty());

    auto o2 = g.accept(second.generation, {"/t/preview-2", {"/t/preview-2/b.txt"}});
    EXPECT_TRUE(o2.accepted);
    EXPECT_FALSE(o2.remove);
    EXPECT_EQ(g.items(), std::vector<fs::path>{"/t/preview-2/b.txt"});

    // Hidden while the next one was still extracting: dropped.
    auto third = g.advance();
    g.advance();
    EXPECT_TRUE(third.cancel.is_set());
    auto o3 = g.accept(third.generation, {"/t/preview-3", {"/t/preview-3/c.txt"}});
    EXPECT_FALSE(o3.accepted);
    EXPECT_EQ(o3.remove, fs::path("/t/preview-3"));
    EXPECT_EQ(g.folder(), fs::path("/t/preview-2"));

    // The next accepted result replaces the shown files and frees the old folder.
    auto fourth = g.advance();
    auto o4 = g.accept(fourth.generation, {"/t/preview-4", {"/t/preview-4/d.txt", "/t/preview-4/e.png"}});
    EXPECT_TRUE(o4.accepted);
    EXPECT_EQ(o4.remove, fs::path("/t/preview-2"));
    EXPECT_EQ(g.items().size(), 2u);
    EXPECT_EQ(g.folder(), fs::path("/t/preview-4"));
}

TEST(PreviewContent, TextOrAnIcon) {
    struct Case {
        std::string bytes;
        bool whole;
        preview::Content want;
    };
    const Case cases[] = {
        {"", true, preview::Content::Text},
        {"plain text\nwith lines\r\n\ttabs", true, preview::Content::Text},
        {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", true, preview::Content::Text},
        {"cut at the end \xE2\x82", false, preview::Content::Text},  // the file goes on
        {"cut at the end \xE2\x82", true, preview::Content::Other},  // the file ends there
        {std::string("nul\0inside", 10), true, preview::Content::Other},
        {"latin-1 caf\xE9", true, preview::Content::Other},
        {"overlong \xC0\xAF", true, preview::Content::Other},
        {"surrogate \xED\xA0\x80", true, preview::Content::Other},
        {"\x89PNG\r\n\x1A\n", true, preview::Content::Other},
    };
    for (const Case& c : cases) {
        auto bytes = std::span(reinterpret_cast<const uint8_t*>(c.bytes.data()), c.bytes.size());
        EXPECT_EQ(preview::sniff(bytes, c.whole), c.want) << c.bytes;
    }
    // A long text is cut on a character boundary.
    std::string text(preview::kTextLimit - 1, 'x');
    text += "\xE2\x82\xAC and more";
    EXPECT_EQ(preview::clip_text(text).size(), preview::kTextLimit - 1);
    EXPECT_EQ(preview::clip_text("short"), "short");
}

TEST(PreviewContent, FailureText) {
    auto t = preview::failure_text(EngineError::corrupt("bad block"));
    ASSERT_TRUE(t);
    EXPECT_TRUE(t->starts_with("Ombix cannot open this file.: ")) << *t;
    EXPECT_FALSE(preview::failure_text(EngineError::cancelled()));
}

// A scripted extractor: writes "<name>" files for the nodes it is given,
// fails the nodes it is told to, and records every call.
struct Script {
    std::mutex lock;
    std::vector<std::vector<uint32_t>> calls;
    std::set<uint32_t> failing;        // a call that holds one of these fails
    std::atomic<int> running{0};
    std::atomic<int> most_at_once{0};
    TempDir root;
    int folders = 0;

    dnd::DragPromises::Extract extract() {
        return [this](jobs::ExtractSource&, const std::vector<uint32_t>& nodes, const fs::path& folder)
                   -> Result<std::vector<fs::path>> {
            int now = ++running;
            int seen = most_at_once.load();
            while (now > seen && !most_at_once.compare_exchange_weak(seen, now)) {
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
            --running;
            std::lock_guard g(lock);
            calls.push_back(nodes);
            for (uint32_t n : nodes)
                if (failing.count(n)) return fail(EngineError::corrupt("scripted"));
            std::vector<fs::path> out;
            for (uint32_t n : nodes) {
                out.push_back(folder / ("item" + std::to_string(n)));
                test::write_file(out.back(), "node " + std::to_string(n));
            }
            return out;
        };
    }
    dnd::DragPromises::MakeFolder make_folder() {
        return [this](uint64_t) -> IoResult<fs::path> {
            std::lock_guard g(lock);
            fs::path p = root / ("drag-" + std::to_string(folders++));
            fs::create_directories(p);
            return p;
        };
    }
};

jobs::ExtractSource fake_source(uint64_t window_id) {
    jobs::ExtractSource s;
    s.archive = "/nowhere.zip";
    s.listing = std::make_shared<ArchiveListing>();
    s.window_id = window_id;
    return s;
}

TEST_F(Scratch, OneExtractionServesEveryAskOfADrag) {
    Script script;
    auto source = fake_source(51);
    dnd::DragPromises drag(source, script.extract(), script.make_folder());
    for (uint32_t n : {3u, 1u, 2u, 3u}) EXPECT_TRUE(drag.add_node(n));
    EXPECT_EQ(drag.nodes(), (std::vector<uint32_t>{3, 1, 2}));
    EXPECT_EQ(drag.state(), dnd::DragPromises::State::NotStarted);
    EXPECT_TRUE(script.calls.empty());  // nothing while the user drags

    // Four deliveries at once: one extraction of the three nodes.
    std::vector<std::thread> threads;
    std::vector<Result<fs::path>> got(4, fail(EngineError::cancelled()));
    const uint32_t asked[] = {1, 2, 3, 1};
    for (int i = 0; i < 4; ++i) threads.emplace_back([&, i] { got[i] = drag.deliver(asked[i]); });
    for (auto& t : threads) t.join();
    EXPECT_EQ(script.calls, (std::vector<std::vector<uint32_t>>{{3, 1, 2}}));
    EXPECT_EQ(script.most_at_once.load(), 1);
    for (int i = 0; i < 4; ++i) {
        ASSERT_TRUE(got[i]);
        EXPECT_EQ(test::read_text(*got[i]), "node " + std::to_string(asked[i]));
    }
    EXPECT_EQ(drag.state(), dnd::DragPromises::State::Done);

    // Asked again (the drop after the hover): the same items, in row order.
    auto all = drag.deliver_all();
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[0].filename(), "item3");
    EXPECT_EQ(script.calls.size(), 1u);

    // Rows written after the extraction began belong to a new drag.
    EXPECT_FALSE(drag.add_node(9));

    // An item that has gone since is extracted again, alone.
    fs::remove(all[1]);
    auto again = drag.deliver_all();
    ASSERT_EQ(again.size(), 3u);
    EXPECT_EQ(script.calls.back(), std::vector<uint32_t>{1});
    EXPECT_EQ(test::read_text(again[1]), "node 1");
    EXPECT_NE(again[1].parent_path(), all[0].parent_path());
}

TEST_F(Scratch, AFailedSharedExtractionFallsBackToEachNodeAlone) {
    Script script;
    script.failing = {2};
    dnd::DragPromises drag(fake_source(61), script.extract(), script.make_folder());
    for (uint32_t n : {1u, 2u, 3u}) drag.add_node(n);
    auto all = drag.deliver_all();
    // The shared one fails on node 2; 1 and 3 come alone, 2 stays out.
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(test::read_text(all[0]), "node 1");
    EXPECT_EQ(test::read_text(all[1]), "node 3");
    EXPECT_EQ(script.calls, (std::vector<std::vector<uint32_t>>{{1, 2, 3}, {1}, {2}, {3}}));
    EXPECT_FALSE(drag.deliver(2));
}

TEST_F(Scratch, TheDragHoldsTheWindowFolderUntilItGoes) {
    OMBIX_REQUIRE_TOOL("zip");
    Zip z;
    auto root = tmp::root();
    ASSERT_TRUE(root);
    const uint64_t window = 71;
    fs::path folder = tmp::window_folder(*root, window);
    auto source = source_of(z.plain, window);
    std::vector<fs::path> items;
    {
        auto drag = std::make_shared<dnd::DragPromises>(source);
        EXPECT_EQ(tmp::lease_count(window), 1u);
        drag->add_node(node(source.listing, "docs/a.txt"));
        drag->add_node(node(source.listing, "top.txt"));
        items = drag->deliver_all();
        ASSERT_EQ(items.size(), 2u);
        EXPECT_EQ(test::read_text(items[0]), std::string(3000, 'a'));
        EXPECT_EQ(test::read_text(items[1]), "top");
        EXPECT_TRUE(tmp::path_under(items[0], folder));
        // The window closes while the receiver may still be copying.
        tmp::window_closed(window);
        EXPECT_TRUE(fs::exists(items[0]));
    }
    EXPECT_EQ(tmp::lease_count(window), 0u);
    EXPECT_TRUE(gone_soon(folder));

    // An encrypted archive without a remembered password gives nothing (a
    // drop cannot wait for a person); with one, the items come.
    auto locked = source_of(z.locked, window + 1);
    dnd::DragPromises quiet(locked);
    quiet.add_node(node(locked.listing, "top.txt"));
    EXPECT_TRUE(quiet.deliver_all().empty());
    locked.password = "secret";
    dnd::DragPromises known(locked);
    known.add_node(node(locked.listing, "top.txt"));
    auto got = known.deliver_all();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(test::read_text(got[0]), "top");
}

TEST(DropIn, ArchivesAndEverythingElse) {
    OMBIX_REQUIRE_TOOL("zip");
    Zip z;
    TempDir d;
    fs::create_directory(d / "folder");
    test::write_file(d / "notes.txt", std::string("just text"));
    fs::create_symlink(z.plain, d / "link.zip");
    fs::copy_file(z.plain, d / "renamed.bin");  // recognised by its bytes
    auto split = dnd::split_dropped({z.plain.string(), (d / "folder").string(), (d / "notes.txt").string(),
                                     (d / "link.zip").string(), (d / "missing.zip").string(),
                                     (d / "renamed.bin").string()});
    EXPECT_EQ(split.archives, (std::vector<std::string>{z.plain.string(), (d / "link.zip").string(),
                                                        (d / "renamed.bin").string()}));
    EXPECT_EQ(split.others, (std::vector<std::string>{(d / "folder").string(), (d / "notes.txt").string(),
                                                      (d / "missing.zip").string()}));
}

}  // namespace
}  // namespace ombix::app
