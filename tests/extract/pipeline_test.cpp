// The write pipeline, fed by a synthetic reader: small and large entries,
// same-named and folded names, kind collisions, a failing lane, a cancel.
#include <signal.h>
#include <sys/resource.h>

#include "engine/extract/pipeline.hpp"
#include "support/output_test_util.hpp"

namespace ombix {
namespace {

using namespace ombix::test;

struct Item {
    std::string name;
    std::vector<uint8_t> data;
    bool is_folder = false;
    uint64_t declared = UINT64_MAX;  // size the archive claims; default the real one
};

std::vector<uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

Item file(std::string name, std::vector<uint8_t> data) { return {std::move(name), std::move(data)}; }
Item file(std::string name, std::string_view text) { return {std::move(name), bytes_of(text)}; }

// Decodes the items in order and hands them over as a reader would.
WritePipeline::Body reader(const std::vector<Item>& items, size_t* sent = nullptr) {
    return [&items, sent](WritePipeline& pipe, OutputSession& s, WorkerBuffer&) -> Status {
        pipe.set_first_here(0);  // these tests are about the lanes
        for (const Item& it : items) {
            if (it.is_folder) {
                OMBIX_TRY(s.make_folder(OutputEntry{it.name, 0, std::nullopt, {}}));
                continue;
            }
            io::SpanSource src(it.data);
            uint64_t size = it.declared == UINT64_MAX ? it.data.size() : it.declared;
            OMBIX_ASSIGN(bool go_on, pipe.put_file(src, OutputEntry{it.name, size, std::nullopt, {}}));
            if (sent) ++*sent;
            if (!go_on) return {};
        }
        return {};
    };
}

Result<ExtractOutcome> run(const fs::path& dest, const std::vector<Item>& items, ExtractOptions o = {},
                           CancelFlag cancel = {}, size_t* sent = nullptr) {
    Progress progress(cancel);
    return WritePipeline::run(dest, o, progress, reader(items, sent));
}

TEST(WritePipeline, SmallAndLargeEntries) {
    TempDir tmp;
    std::vector<Item> items;
    items.push_back({"top", {}, true});
    for (int i = 0; i < 300; ++i) items.push_back(file("top/s" + std::to_string(i), random_bytes(i * 37, i)));
    items.push_back(file("edge/exact", random_bytes(WritePipeline::kMaxJobBytes, 1)));
    items.push_back(file("edge/over", random_bytes(WritePipeline::kMaxJobBytes + 1, 2)));
    items.push_back(file("big", random_bytes(3 << 20, 3)));
    items.push_back(file("empty", ""));
    // Declared small, but the data goes on: written in full all the same.
    items.push_back({"liar", random_bytes(400 << 10, 4), false, 10});
    for (uint32_t writers : {0u, 1u, 3u}) {
        TempDir dest;
        ExtractOptions o;
        o.writers = writers;
        size_t lanes = 0;
        CancelFlag cancel;
        Progress progress(cancel);
        auto body = reader(items);
        auto out = WritePipeline::run(dest.path(), o, progress, [&](WritePipeline& p, OutputSession& s, WorkerBuffer& b) {
            lanes = p.lane_count();
            return body(p, s, b);
        });
        ASSERT_TRUE(out) << out.error().debug();
        EXPECT_EQ(lanes, writers == 0 ? 4u : writers);
        EXPECT_EQ(out->files, items.size() - 1);
        EXPECT_EQ(out->folders, 1u);
        EXPECT_TRUE(out->warnings.empty());
        uint64_t total = 0;
        for (const Item& it : items) {
            if (it.is_folder) continue;
            total += it.data.size();
            ASSERT_EQ(read_file(dest / it.name), it.data) << it.name;
        }
        EXPECT_EQ(out->bytes, total);
        EXPECT_EQ(progress.done(), total);
    }
}

// The first few entries of any small size are written by the decoding
// thread; lanes start with the entries after them. Names alike keep their
// order across the switch.
TEST(WritePipeline, FirstEntriesStartNoLane) {
    const unsigned first = WritePipeline::kFirstHere;
    const size_t size = WritePipeline::kMaxHereBytes + 1;
    std::vector<Item> items;
    // f0 is large enough to be streamed through the worker buffer; the rest
    // are held in memory.
    for (unsigned i = 0; i < first + 4; ++i)
        items.push_back(file("f" + std::to_string(i),
                             random_bytes(i == 0 ? WritePipeline::kStreamHereBytes + 1 : size + i, i)));
    items.push_back(file("f0", random_bytes(size, 99)));  // meets f0 written here
    items.push_back(file("tiny", "t"));
    TempDir dest;
    ExtractOptions o;
    o.policy = ConflictPolicy::Replace;
    std::vector<size_t> started;
    CancelFlag cancel;
    Progress progress(cancel);
    auto out = WritePipeline::run(dest.path(), o, progress, [&](WritePipeline& p, OutputSession&, WorkerBuffer&) -> Status {
        for (const Item& it : items) {
            io::SpanSource src(it.data);
            OMBIX_ASSIGN(bool go_on, p.put_file(src, OutputEntry{it.name, it.data.size(), std::nullopt, {}}));
            if (!go_on) break;
            started.push_back(p.lanes_started());
        }
        return {};
    });
    ASSERT_TRUE(out) << out.error().debug();
    ASSERT_EQ(started.size(), items.size());
    for (unsigned i = 0; i < first; ++i) EXPECT_EQ(started[i], 0u) << i;
    EXPECT_GE(started[first], 1u);
    for (unsigned i = 1; i < first + 4; ++i)
        EXPECT_EQ(read_file(dest / ("f" + std::to_string(i))), items[i].data) << i;
    EXPECT_EQ(read_file(dest / "f0"), items[first + 4].data);

    // A one-file archive of an entry just under the lane limit runs no lane.
    TempDir one;
    const auto data = random_bytes(WritePipeline::kMaxJobBytes, 7);
    size_t lanes = 9;
    auto r = WritePipeline::run(one.path(), {}, progress, [&](WritePipeline& p, OutputSession&, WorkerBuffer&) -> Status {
        io::SpanSource src(data);
        OMBIX_TRY(p.put_file(src, OutputEntry{"only", data.size(), std::nullopt, {}}));
        lanes = p.lanes_started();
        return {};
    });
    ASSERT_TRUE(r) << r.error().debug();
    EXPECT_EQ(lanes, 0u);
    EXPECT_EQ(read_file(one / "only"), data);
}

// Same names meet the conflict policy in archive order, whichever thread
// writes them: lanes for small entries, the decoding thread for large ones.
TEST(WritePipeline, SameNamesKeepArchiveOrder) {
    TempDir tmp;
    std::vector<Item> items;
    for (int round = 0; round < 3; ++round)
        for (int i = 0; i < 40; ++i)
            items.push_back(file("n/" + std::to_string(i), "r" + std::to_string(round)));
    for (int i = 0; i < 20; ++i) {
        items.push_back(file("pair/" + std::to_string(i), "small"));
        std::vector<uint8_t> big(300 << 10, 'L');
        items.push_back(file("pair/" + std::to_string(i), std::move(big)));
    }
    ExtractOptions o;
    o.policy = ConflictPolicy::KeepBoth;
    auto out = run(tmp.path(), items, o);
    ASSERT_TRUE(out) << out.error().debug();
    for (int i = 0; i < 40; ++i) {
        const std::string n = "n/" + std::to_string(i);
        EXPECT_EQ(read_text(tmp / n), "r0");
        EXPECT_EQ(read_text(tmp / (n + " (2)")), "r1");
        EXPECT_EQ(read_text(tmp / (n + " (3)")), "r2");
    }
    for (int i = 0; i < 20; ++i) {
        const std::string n = "pair/" + std::to_string(i);
        EXPECT_EQ(read_text(tmp / n), "small");
        EXPECT_EQ(fs::file_size(tmp / (n + " (2)")), 300u << 10);
    }
}

TEST(WritePipeline, FoldedNamesShareALane) {
    const std::pair<const char*, const char*> alike[] = {
        {"Docs/Readme", "docs/README"},
        {"caf\xC3\xA9", "cafe\xCC\x81"},             // é composed and decomposed
        {"\xCE\xAC", "\xCE\xB1\xCC\x81"},            // Greek alpha with tonos
        {"\xE3\x81\x8C", "\xE3\x81\x8B\xE3\x82\x99"},  // kana ga
        {"\xEA\xB0\x80", "\xE1\x84\x80\xE1\x85\xA1"},  // Hangul ga
        {"a//b/./c", "a/b/c"},
    };
    for (auto [a, b] : alike) EXPECT_EQ(output::fold_hash(a), output::fold_hash(b)) << a << " " << b;
    EXPECT_NE(output::fold_hash("a"), output::fold_hash("b"));
    EXPECT_NE(output::fold_hash("ab"), output::fold_hash("a/b"));

    // On a file system that tells them apart, both are written, in order.
    TempDir tmp;
    auto out = run(tmp.path(), {file("Docs/Readme", "1"), file("docs/README", "2")});
    ASSERT_TRUE(out);
    EXPECT_EQ(read_text(tmp / "Docs/Readme"), "1");
    EXPECT_EQ(read_text(tmp / "docs/README"), "2");
}

TEST(WritePipeline, KindCollisionsAreSkipped) {
    TempDir tmp;
    auto out = run(tmp.path(), {file("a/b", "file first"), file("a/b/c", "x"), Item{"x/y", {}, true},
                                file("x/y", "y"), file("x/z", "z"), file("f", "1"), file("f", "2")});
    ASSERT_TRUE(out);
    EXPECT_EQ(out->skipped, 3u);  // a/b/c, x/y, the second f (already exists)
    EXPECT_TRUE(has_warning(out->warnings, "a/b/c: a file with the name of its folder comes first in the archive"));
    EXPECT_TRUE(has_warning(out->warnings, "x/y: a folder with this name comes first in the archive"));
    EXPECT_TRUE(has_warning(out->warnings, "f: already exists"));
    EXPECT_EQ(read_text(tmp / "x/z"), "z");
    EXPECT_EQ(read_text(tmp / "f"), "1");
}

TEST(CollisionTables, KindCollisionsInArchiveOrder) {
    constexpr const char* kFileFirst = "a file with the name of its folder comes first in the archive";
    constexpr const char* kFolderFirst = "a folder with this name comes first in the archive";
    struct Step {
        bool folder;
        const char* path;
        const char* want;  // nullptr: accepted
    };
    const std::vector<std::vector<Step>> runs = {
        {{false, "a/b", nullptr}, {false, "a/b/c", kFileFirst}, {true, "a/b/d", kFileFirst}},
        {{false, "a/b/c", nullptr}, {false, "a/b", kFolderFirst}, {false, "a", kFolderFirst}},
        {{true, "a/b", nullptr}, {false, "a/b", kFolderFirst}},
        {{true, "x", nullptr}, {false, "x/y", nullptr}, {true, "x", nullptr}},
        {{false, "f", nullptr}, {false, "f", nullptr}},
        {{true, "Docs", nullptr}, {false, "docs", nullptr}},
        {{false, "a//b", nullptr}, {false, "./a/b", nullptr}, {false, "a/./b/c", kFileFirst}},
        {{false, "/", nullptr}, {false, "..", nullptr}, {true, "..", nullptr}},
    };
    for (const auto& run : runs) {
        CollisionTables t;
        for (const Step& st : run) {
            auto m = st.folder ? t.add_folder(st.path) : t.add_file(st.path);
            if (st.want)
                EXPECT_EQ(m, std::optional<std::string_view>(st.want)) << st.path;
            else
                EXPECT_FALSE(m) << st.path;
        }
    }
}

// Which items count as this run's own, for hard links made at the end:
// names written in folders the run made and in folders that were there,
// names met twice, names that were in the way under each policy, and
// names the run never wrote though something is there.
TEST(WritePipeline, HardLinkTargetsAreTheRunsOwnItems) {
    const std::string lane_size(5000, 'L');  // through a lane
    const std::vector<Item> items = {
        file("new/a", "A1"), file("old/b", lane_size), file("old/f", "F2"),
        file("new/a", "A2"), file("top", lane_size + "T2"), file("r", "R"),
        file("big", random_bytes(300 << 10, 9)),
    };
    // Link -> target; the item it must share, or "" for "not extracted".
    struct Link {
        const char* link;
        const char* target;
    };
    const Link links[] = {{"l/a", "new/a"},       {"l/b", "old/b"},     {"l/f", "old/f"},
                          {"l/top", "top"},       {"l/r", "r"},         {"l/big", "big"},
                          {"l/ghost", "new/ghost"}, {"l/pre", "old/pre"}, {"l/kb", "new/a (2)"},
                          {"l/dir", "old/dir"},   {"l/old", "l/r"}};
    struct Want {
        ConflictPolicy policy;
        std::map<std::string, std::string> shares;  // link -> item it is
        std::map<std::string, std::string> content;
    };
    const Want wants[] = {
        {ConflictPolicy::Skip,
         {{"l/a", "new/a"}, {"l/b", "old/b"}, {"l/r", "r"}, {"l/big", "big"}, {"l/old", "r"}},
         {{"new/a", "A1"}, {"old/f", "pre"}, {"top", "pre"}}},
        {ConflictPolicy::Replace,
         {{"l/a", "new/a"}, {"l/b", "old/b"}, {"l/f", "old/f"}, {"l/top", "top"}, {"l/r", "r"},
          {"l/big", "big"}, {"l/old", "r"}},
         {{"new/a", "A2"}, {"old/f", "F2"}, {"top", lane_size + "T2"}}},
        {ConflictPolicy::KeepBoth,
         {{"l/a", "new/a (2)"}, {"l/b", "old/b"}, {"l/f", "old/f (2)"}, {"l/top", "top (2)"}, {"l/r", "r"},
          {"l/big", "big"}, {"l/old", "r"}},
         {{"new/a", "A1"}, {"new/a (2)", "A2"}, {"old/f", "pre"}, {"old/f (2)", "F2"}, {"top", "pre"}}},
    };
    for (bool fresh_destination : {false, true}) {
        for (const Want& w : wants) {
            TempDir tmp;
            const fs::path dest = fresh_destination ? tmp / "made/here" : tmp.path();
            if (!fresh_destination) {
                write_file(dest / "old/f", "pre");
                write_file(dest / "old/pre", "pre");
                write_file(dest / "top", "pre");
                fs::create_directory(dest / "old/dir");
            }
            ExtractOptions o;
            o.policy = w.policy;
            CancelFlag cancel;
            Progress progress(cancel);
            auto closing = [&](OutputSession& s, WorkerBuffer&) -> Status {
                for (const Link& l : links) OMBIX_TRY(s.make_hard_link(l.link, l.target));
                return {};
            };
            auto out = WritePipeline::run(dest, o, progress, reader(items), closing);
            ASSERT_TRUE(out) << out.error().debug();
            const std::string label = std::to_string(int(w.policy)) + (fresh_destination ? " fresh" : " there");
            // In a destination made by the run, everything there is its own.
            std::map<std::string, std::string> shares = w.shares;
            if (fresh_destination) {
                shares = {{"l/a", w.policy == ConflictPolicy::KeepBoth ? "new/a (2)" : "new/a"},
                          {"l/b", "old/b"}, {"l/f", "old/f"}, {"l/top", "top"}, {"l/r", "r"},
                          {"l/big", "big"}, {"l/old", "r"}};
            }
            for (const Link& l : links) {
                auto it = shares.find(l.link);
                if (it != shares.end()) {
                    std::error_code ec;
                    EXPECT_TRUE(fs::equivalent(dest / l.link, dest / it->second, ec)) << l.link << " " << label;
                } else {
                    EXPECT_FALSE(fs::exists(fs::symlink_status(dest / l.link))) << l.link << " " << label;
                    EXPECT_TRUE(has_warning(out->warnings, std::string(l.link) + ": hard link target was not extracted"))
                        << l.link << " " << label;
                }
            }
            for (const auto& [name, text] : w.content) {
                if (fresh_destination && !name.starts_with("new/")) continue;
                EXPECT_EQ(read_text(dest / name), text) << name << " " << label;
            }
        }
    }
}

// A file and then a folder of its name (or an entry below it): the folder
// is refused whatever became of the file, and whichever thread wrote it;
// something already there that the archive did not name is reported as
// in the way.
TEST(WritePipeline, FileThenFolderOfItsNameUnderEveryPolicy) {
    constexpr std::string_view kFileFirst = ": a file with the name of its folder comes first in the archive";
    const std::string lane_size(5000, 'L');
    const std::vector<Item> items = {
        file("pd", "x"),           file("pd/x", "x"),        // a folder was there
        file("pf", "x"),           file("pf/x", "x"),        // a file was there
        file("lane", lane_size),   file("lane/x", "x"),      // written by a lane
        file("lane2", lane_size),  {"lane2/sub", {}, true},  // then a folder entry
        file("big", random_bytes(300 << 10, 5)), file("big/x/y", "x"),
        file("twice", "1"),        file("twice", lane_size), file("twice/x", "x"),
        file("plain/under", "x"),  // a file was there, not named by the archive
    };
    for (ConflictPolicy policy : {ConflictPolicy::Skip, ConflictPolicy::Replace, ConflictPolicy::KeepBoth}) {
        for (uint32_t writers : {1u, 4u}) {
            TempDir tmp;
            fs::create_directory(tmp / "pd");
            write_file(tmp / "pf", "pre");
            write_file(tmp / "plain", "pre");
            ExtractOptions o;
            o.policy = policy;
            o.writers = writers;
            auto out = run(tmp.path(), items, o);
            ASSERT_TRUE(out) << out.error().debug();
            const std::string label = std::to_string(int(policy)) + "/" + std::to_string(writers);
            for (const char* refused : {"pd/x", "pf/x", "lane/x", "lane2/sub", "big/x/y", "twice/x"}) {
                EXPECT_TRUE(has_warning(out->warnings, std::string(refused) + std::string(kFileFirst)))
                    << refused << " " << label;
            }
            EXPECT_TRUE(has_warning(out->warnings, "plain/under: plain is a file, not a folder")) << label;
            EXPECT_TRUE(fs::is_directory(tmp / "pd")) << label;
            EXPECT_FALSE(fs::exists(tmp / "pd/x")) << label;
            EXPECT_EQ(read_text(tmp / "lane"), lane_size) << label;
            EXPECT_EQ(read_text(tmp / "pf"), policy == ConflictPolicy::Replace ? "x" : "pre") << label;
        }
    }
}

// A lane that cannot write ends the extraction with its error; decoding
// stops and no completing pass runs.
TEST(WritePipeline, FailingLaneStopsDecoding) {
    TempDir tmp;
    std::vector<Item> items;
    items.push_back({"d", {}, true});
    items.push_back(file("d/big-small", random_bytes(200 << 10)));
    for (int i = 0; i < 2000; ++i) items.push_back(file("d/f" + std::to_string(i), "x"));
    struct rlimit old{};
    ::getrlimit(RLIMIT_FSIZE, &old);
    auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = old;
    small.rlim_cur = 100 << 10;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    size_t sent = 0;
    ExtractOptions o;
    o.writers = 2;
    auto out = run(tmp.path(), items, o, {}, &sent);
    ::setrlimit(RLIMIT_FSIZE, &old);
    ::signal(SIGXFSZ, old_handler);
    ASSERT_FALSE(out);
    ASSERT_TRUE(out.error().is(EngineError::Kind::Io)) << out.error().debug();
    EXPECT_EQ(out.error().path(), (fs::canonical(tmp.path()) / "d/big-small").string());
    EXPECT_LT(sent, items.size() - 1);
    EXPECT_FALSE(fs::exists(tmp / "d/big-small"));
}

TEST(WritePipeline, CancelDiscardsQueuedJobs) {
    TempDir tmp;
    CancelFlag cancel;
    Progress progress(cancel);
    std::vector<Item> items;
    for (int i = 0; i < 500; ++i) items.push_back(file("f" + std::to_string(i), "x"));
    auto inner = reader(items);
    auto out = WritePipeline::run(tmp.path(), {}, progress, [&](WritePipeline& p, OutputSession& s, WorkerBuffer& b) {
        for (size_t i = 0; i < 50; ++i) {
            io::SpanSource src(items[i].data);
            if (!p.put_file(src, OutputEntry{items[i].name, 1, std::nullopt, {}}).value()) break;
        }
        cancel.cancel();
        // The decoder ignores the cancel for a while; the lanes do not.
        for (size_t i = 50; i < items.size(); ++i) {
            WriteJob job{items[i].name, items[i].data, std::nullopt, {}};
            if (!p.send(std::move(job))) break;
        }
        (void)s;
        (void)b;
        (void)inner;
        return Status{};
    });
    ASSERT_FALSE(out);
    EXPECT_TRUE(out.error().is(EngineError::Kind::Cancelled));
    EXPECT_LT(snapshot(tmp.path()).size(), items.size());
}

TEST(WritePipeline, ResultPrecedenceAndClosingSteps) {
    TempDir tmp;
    CancelFlag cancel;
    Progress progress(cancel);
    // The body's own error is the result when the lanes are fine.
    auto bad = WritePipeline::run(tmp / "a", {}, progress, [](WritePipeline& p, OutputSession&, WorkerBuffer&) -> Status {
        p.send(WriteJob{"ok", bytes_of("x"), std::nullopt, {}});
        return fail(EngineError::corrupt("bad header"));
    });
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), EngineError::corrupt("bad header"));
    // Closing steps run after the lanes, before the session completes.
    bool closed = false;
    auto good = WritePipeline::run(
        tmp / "b", {}, progress,
        [](WritePipeline& p, OutputSession&, WorkerBuffer&) -> Status {
            p.send(WriteJob{"target", bytes_of("x"), std::nullopt, {}});
            return {};
        },
        [&](OutputSession& s, WorkerBuffer&) -> Status {
            closed = true;
            OMBIX_ASSIGN(bool made, s.make_hard_link("link", "target"));
            EXPECT_TRUE(made);
            return {};
        });
    ASSERT_TRUE(good) << good.error().debug();
    EXPECT_TRUE(closed);
    EXPECT_EQ(good->files, 2u);
    EXPECT_TRUE(fs::equivalent(tmp / "b/link", tmp / "b/target"));
}

}  // namespace
}  // namespace ombix
