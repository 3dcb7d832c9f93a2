// Name conflicts: every policy with files, folders, symbolic and hard links,
// the question with apply-to-all, keep-both names and the repeated job.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "support/output_test_util.hpp"

namespace ombix {
namespace {

using namespace ombix::test;

// Looks through dir at every depth for names starting with ".ombix-", so a leftover inside a
// subfolder is found as well. The walk lists symbolic links but does not enter them.
bool no_temp_left(const fs::path& dir) {
    for (auto& e : fs::recursive_directory_iterator(dir))
        if (e.path().filename().string().starts_with(".ombix-")) return false;
    return true;
}

// An existing file, folder and link, then a file, a symlink and a hard link
// entry named like each, under every fixed policy.
TEST(Conflicts, EveryPolicyWithEveryKind) {
    // What one policy must leave behind. In tree, "f:" stands before a file's content, "l:" before
    // a link's target, and "d" marks a folder.
    struct Want {
        ConflictPolicy policy;
        std::map<std::string, std::string> tree;
        uint64_t skipped;
    };
    // Skip refuses all five entries that meet a name in use: file, dir, link, sfile and the hard
    // link onto file. KeepBoth refuses none, and because the entry "file" already took "file (2)",
    // the hard link gets "file (3)". Under Replace, "link" turns into a regular file and nothing
    // appears at its old target.
    const Want wants[] = {
        {ConflictPolicy::Skip,
         {{"src", "f:src"}, {"file", "f:old"}, {"dir", "d"}, {"dir/in", "f:in"}, {"link", "l:target"},
          {"sfile", "f:old"}},
         5},
        {ConflictPolicy::Replace,
         {{"src", "f:src"}, {"file", "f:src"}, {"dir", "d"}, {"dir/in", "f:in"}, {"link", "f:new"},
          {"sfile", "l:t2"}},
         1},  // the file over a folder
        {ConflictPolicy::KeepBoth,
         {{"src", "f:src"}, {"file", "f:old"}, {"file (2)", "f:new"}, {"dir", "d"}, {"dir/in", "f:in"},
          {"dir (2)", "f:new"}, {"link", "l:target"}, {"link (2)", "f:new"}, {"sfile", "f:old"},
          {"sfile (2)", "l:t2"}, {"file (3)", "f:src"}},
         0},
    };
    for (const Want& w : wants) {
        TempDir tmp;
        write_file(tmp / "file", "old");
        write_file(tmp / "dir/in", "in");
        write_file(tmp / "sfile", "old");
        // The target does not exist. The link must still count as a name in use, which a check
        // that follows links would miss.
        fs::create_symlink("target", tmp / "link");
        ExtractOptions o;
        o.policy = w.policy;
        auto s = session_at(tmp.path(), o);
        // src meets no conflict under any policy. It has to be written first, because the hard
        // link below refers to it.
        ASSERT_TRUE(put(*s, "src", "src").value());
        (void)put(*s, "file", "new").value();
        (void)put(*s, "dir", "new").value();
        (void)put(*s, "link", "new").value();
        (void)s->make_symlink("sfile", "t2").value();
        (void)s->make_hard_link("file", "src").value();
        auto out = OutputSession::complete(std::move(s));
        ASSERT_TRUE(out);
        // The comparison covers the whole tree, so an extra file fails the test as much as a
        // missing one.
        EXPECT_EQ(snapshot(tmp.path()), w.tree) << int(w.policy);
        EXPECT_EQ(out->skipped, w.skipped) << int(w.policy);
        EXPECT_TRUE(no_temp_left(tmp.path()));
        if (w.policy == ConflictPolicy::Skip) {
            EXPECT_TRUE(has_warning(out->warnings, "file: already exists"));
        }
        if (w.policy == ConflictPolicy::Replace) {
            EXPECT_TRUE(has_warning(out->warnings, "dir: a folder with that name exists"));
            // A copy of src would have the same content in the snapshot; only this check shows
            // that both names are one file.
            EXPECT_TRUE(fs::equivalent(tmp / "file", tmp / "src"));
        }
        if (w.policy == ConflictPolicy::KeepBoth) {
            EXPECT_TRUE(fs::equivalent(tmp / "file (3)", tmp / "src"));
        }
    }
}

TEST(Conflicts, FoldersAreUsedNotReplaced) {
    TempDir tmp;
    write_file(tmp / "d/old", "x");
    fs::permissions(tmp / "d", fs::perms(0750));
    ExtractOptions o;
    o.policy = ConflictPolicy::Skip;
    o.restore_permissions = true;
    auto s = session_at(tmp.path(), o);
    // The folder exists with mode 0750. Even under Skip the entry is accepted, so files can go
    // into it, but its mode 0700 and its time must not be applied.
    ASSERT_TRUE(s->make_folder(folder("d", 0700, EntryTime::utc(1000))));
    ASSERT_TRUE(put(*s, "d/new", "y").value());
    write_file(tmp / "plain", "p");
    // The call succeeds although "plain" is a file: the folder is passed over with a warning and
    // the extraction goes on.
    ASSERT_TRUE(s->make_folder(folder("plain/sub")));
    auto out = OutputSession::complete(std::move(s));
    ASSERT_TRUE(out);
    // The existing folder "d" is counted, "plain/sub" is not; that one makes up the single skip.
    EXPECT_EQ(out->folders, 1u);
    EXPECT_EQ(out->skipped, 1u);
    EXPECT_EQ(mode_of(tmp / "d"), 0750u);  // existed before: left alone
    struct stat st{};
    ::stat((tmp / "d").c_str(), &st);
    EXPECT_NE(st.st_mtime, 1000);
    EXPECT_TRUE(has_warning(out->warnings, "plain/sub: plain is a file, not a folder"));
}

TEST(Conflicts, AskWithApplyToAllAsksOnce) {
    TempDir tmp;
    for (int i = 0; i < 3; ++i) write_file(tmp / ("f" + std::to_string(i)), "old");
    std::atomic<int> asked{0};
    ExtractOptions o;
    o.policy = ConflictPolicy::Ask;
    o.question = std::make_shared<FnConflictQuestion>([&](const fs::path& p) {
        ++asked;
        // The question gets a full path, although the entries are named relative to the
        // destination.
        EXPECT_TRUE(p.is_absolute());
        return ConflictAnswer{ConflictChoice::KeepBoth, true};
    });
    auto s = session_at(tmp.path(), o);
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(put(*s, "f" + std::to_string(i), "new").value());
    // Three conflicts, one question: the first answer is stored for the session and settles the
    // other two.
    EXPECT_EQ(asked.load(), 1);
    // Read without completing the session, so each file must be in place under its final name when
    // put returns.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(read_text(tmp / ("f" + std::to_string(i) + " (2)")), "new");
}

// Threads that meet conflicts together: one question, then the stored
// answer for everybody.
TEST(Conflicts, OneQuestionAcrossWriters) {
    TempDir tmp;
    constexpr int kThreads = 6;
    for (int t = 0; t < kThreads; ++t) write_file(tmp / ("f" + std::to_string(t)), "old");
    // Atomic because the question runs on whichever writer thread meets a conflict first.
    std::atomic<int> asked{0};
    ExtractOptions o;
    o.policy = ConflictPolicy::Ask;
    o.question = std::make_shared<FnConflictQuestion>([&](const fs::path&) {
        ++asked;
        // Holds the question open for 20 ms, so the other threads reach their own conflicts before
        // an answer is stored. Without the pause they might find the answer ready and prove
        // little.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return ConflictAnswer{ConflictChoice::Replace, true};
    });
    auto s = session_at(tmp.path(), o);
    std::vector<std::thread> threads;
    // Every thread writes a different name, so the threads compete for the answer and not for a
    // file.
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] { EXPECT_TRUE(put(*s, "f" + std::to_string(t), "new").value()); });
    for (auto& th : threads) th.join();
    EXPECT_EQ(asked.load(), 1);
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(read_text(tmp / ("f" + std::to_string(t))), "new");
}

TEST(Conflicts, AskAnswersWithoutApplyToAll) {
    TempDir tmp;
    write_file(tmp / "a", "old");
    write_file(tmp / "b", "old");
    write_file(tmp / "c", "old");
    int asked = 0;
    ExtractOptions o;
    o.policy = ConflictPolicy::Ask;
    // The answers depend on the order of the calls, so a, b and c must be put in this order and
    // from one thread.
    o.question = std::make_shared<FnConflictQuestion>([&](const fs::path&) {
        ++asked;
        // Replace, then Skip, then a byte outside the three (counts as Skip).
        return ConflictAnswer{asked == 1 ? ConflictChoice::Replace
                              : asked == 2 ? ConflictChoice::Skip
                                           : static_cast<ConflictChoice>(7),
                              false};
    });
    auto s = session_at(tmp.path(), o);
    EXPECT_TRUE(put(*s, "a", "new").value());
    // False means the entry was not written; it is a normal outcome and not an error.
    EXPECT_FALSE(put(*s, "b", "new").value());
    EXPECT_FALSE(put(*s, "c", "new").value());
    EXPECT_EQ(asked, 3);
    EXPECT_EQ(read_text(tmp / "a"), "new");
    EXPECT_EQ(read_text(tmp / "b"), "old");
    EXPECT_EQ(read_text(tmp / "c"), "old");

    // Ask with no question set has nobody to answer, so it acts like Skip and leaves the usual
    // warning.
    ExtractOptions none;
    none.policy = ConflictPolicy::Ask;
    auto s2 = session_at(tmp.path(), none);
    EXPECT_FALSE(put(*s2, "a", "x").value());
    EXPECT_TRUE(has_warning(s2->warnings_snapshot(), "a: already exists"));
}

TEST(Conflicts, KeepBothNames) {
    TempDir tmp;
    write_file(tmp / "report.txt", "0");
    write_file(tmp / "other.txt", "0");
    write_file(tmp / "other (2).txt", "0");
    ExtractOptions o;
    o.policy = ConflictPolicy::KeepBoth;
    auto s = session_at(tmp.path(), o);
    // report.txt is taken, so this lands as "report (2).txt" and the next one as "report (3).txt".
    // The session remembers how far it got for this name.
    ASSERT_TRUE(put(*s, "report.txt", "1").value());
    ASSERT_TRUE(put(*s, "report.txt", "2").value());
    // The third starts at 4 without trying 2 and 3 again, even once freed.
    fs::remove(tmp / "report (2).txt");
    ASSERT_TRUE(put(*s, "report.txt", "3").value());
    // Here number 2 was on disk before the session began, so it has to be found there, and the
    // entry becomes "other (3).txt".
    ASSERT_TRUE(put(*s, "other.txt", "x").value());
    // The number goes before the last dot. A dot at the front starts no extension, so .profile
    // gets it at the end, while the closing dot of "name." counts as an empty extension and stays
    // last.
    for (const char* n : {"archive.tar.gz", ".profile", "name."}) {
        write_file(tmp / n, "0");
        ASSERT_TRUE(put(*s, n, "k").value());
    }
    EXPECT_EQ(read_text(tmp / "report (3).txt"), "2");
    EXPECT_EQ(read_text(tmp / "report (4).txt"), "3");
    EXPECT_FALSE(fs::exists(tmp / "report (2).txt"));
    EXPECT_EQ(read_text(tmp / "other (3).txt"), "x");
    EXPECT_EQ(read_text(tmp / "archive.tar (2).gz"), "k");
    EXPECT_EQ(read_text(tmp / ".profile (2)"), "k");
    EXPECT_EQ(read_text(tmp / "name (2)."), "k");
    // A hard link to an entry written under a keep-both name links to it.
    ASSERT_TRUE(s->make_hard_link("hl", "other.txt").value());
    // The older other.txt exists too, so a link made from the plain entry name would point to the
    // wrong file.
    EXPECT_TRUE(fs::equivalent(tmp / "hl", tmp / "other (3).txt"));
}

// Empty entries are made under their own names at once; a name in use
// still meets the policy, and the file keeps its time, mode and record.
TEST(Conflicts, EmptyEntriesMeetEveryPolicy) {
    struct Want {
        ConflictPolicy policy;
        std::map<std::string, std::string> tree;
        uint64_t skipped;
    };
    // Four empty entries are put, and only "fresh" is free. Skip refuses the other three, Replace
    // refuses just the one over the folder, and KeepBoth gives each of the three a "(2)" name.
    const Want wants[] = {
        {ConflictPolicy::Skip,
         {{"fresh", "f:"}, {"file", "f:old"}, {"dir", "d"}, {"link", "l:target"}, {"hl", "f:"}},
         3},
        {ConflictPolicy::Replace,
         {{"fresh", "f:"}, {"file", "f:"}, {"dir", "d"}, {"link", "f:"}, {"hl", "f:"}},
         1},
        {ConflictPolicy::KeepBoth,
         {{"fresh", "f:"}, {"file", "f:old"}, {"file (2)", "f:"}, {"dir", "d"}, {"dir (2)", "f:"},
          {"link", "l:target"}, {"link (2)", "f:"}, {"hl", "f:"}},
         0},
    };
    // The five nanoseconds show that the fraction of a second is kept as well.
    const EntryTime when = EntryTime::utc(1700000000, 5);
    for (const Want& w : wants) {
        TempDir tmp;
        write_file(tmp / "file", "old");
        fs::create_directory(tmp / "dir");
        fs::create_symlink("target", tmp / "link");
        ExtractOptions o;
        o.policy = w.policy;
        o.restore_permissions = true;
        o.written = std::make_shared<WrittenLog>();
        auto s = session_at(tmp.path(), o);
        for (const char* n : {"fresh", "file", "dir", "link"}) (void)put(*s, n, "", 0640, when).value();
        // fresh is written the same way under every policy, so this link must work in each round.
        ASSERT_TRUE(s->make_hard_link("hl", "fresh").value());
        auto out = OutputSession::complete(std::move(s));
        ASSERT_TRUE(out);
        EXPECT_EQ(snapshot(tmp.path()), w.tree) << int(w.policy);
        EXPECT_EQ(out->skipped, w.skipped) << int(w.policy);
        EXPECT_TRUE(no_temp_left(tmp.path()));
        EXPECT_TRUE(fs::equivalent(tmp / "hl", tmp / "fresh"));
        // A file made directly under its own name must still be entered in the log of written
        // files.
        EXPECT_TRUE(o.written->contains(tmp / "fresh"));
        struct stat st{};
        ASSERT_EQ(::stat((tmp / "fresh").c_str(), &st), 0);
        EXPECT_EQ(st.st_mtim.tv_sec, 1700000000);
        EXPECT_EQ(st.st_mtim.tv_nsec, 5);
        // The stored mode is cut down by the process umask: with 0022 the mode 0640 stays as it
        // is, with 0077 it becomes 0600. The test follows whatever umask it runs under.
        EXPECT_EQ(st.st_mode & 0777, 0640u & ~fsx::process_umask());
    }
    // Declared empty, yet holding data: the data is written all the same.
    TempDir tmp;
    auto s = session_at(tmp.path());
    WorkerBuffer buf;
    CancelFlag cancel;
    Progress progress(cancel);
    const std::string text = "more than declared";
    io::SpanSource src({reinterpret_cast<const uint8_t*>(text.data()), text.size()});
    // The declared size is 0 while the source holds 18 bytes, so the quick way for empty entries
    // must not rest on the declaration alone.
    ASSERT_TRUE(s->write_entry(src, OutputEntry{"liar", 0, std::nullopt, {}}, progress, buf).value());
    EXPECT_EQ(read_text(tmp / "liar"), text);
    // Progress counts the bytes really written, 18 here, and not the declared 0.
    EXPECT_EQ(progress.done(), text.size());
}

TEST(Conflicts, ReplaceHardLinkToSameFile) {
    TempDir tmp;
    ExtractOptions o;
    o.policy = ConflictPolicy::Replace;
    // In the first run both names are free. In the second, h still points to the old file when f
    // has been replaced, so the link has to be made anew and the call answers true again.
    for (int run = 0; run < 2; ++run) {
        // The second run replaces f by a new inode, so h is relinked to it.
        auto s = session_at(tmp.path(), o);
        ASSERT_TRUE(put(*s, "f", "data").value());
        EXPECT_TRUE(s->make_hard_link("h", "f").value());
        ASSERT_TRUE(OutputSession::complete(std::move(s)));
        EXPECT_TRUE(fs::equivalent(tmp / "h", tmp / "f"));
    }
    auto s = session_at(tmp.path(), o);
    ASSERT_TRUE(put(*s, "g", "data").value());
    ASSERT_TRUE(s->make_hard_link("h2", "g").value());
    // h2 already is a link to g. POSIX rename does nothing between two names of one file, so a
    // temporary link could stay behind; the last check looks for one.
    auto again = s->make_hard_link("h2", "g");
    ASSERT_TRUE(again);
    // The call itself succeeded; the false inside says that nothing was written.
    EXPECT_FALSE(*again);
    EXPECT_TRUE(has_warning(s->warnings_snapshot(), "h2: already a link to its target"));
    EXPECT_TRUE(no_temp_left(tmp.path()));
}

TEST(Conflicts, SameJobQuestion) {
    TempDir tmp;
    write_file(tmp / "mine", "x");
    // Everything already there changed before a start in the future.
    struct timespec future = SameJobConflictQuestion::now();
    // The margin of 1000 seconds, here and in the past case, keeps coarse file times and a slow
    // test run from changing the outcome.
    future.tv_sec += 1000;
    int inner_asked = 0;
    auto inner = std::make_shared<FnConflictQuestion>([&](const fs::path&) {
        ++inner_asked;
        return ConflictAnswer{ConflictChoice::KeepBoth, false};
    });
    // The file is older than the start, so it does not come from this job and the decision passes
    // to the inner question.
    SameJobConflictQuestion later(future, inner);
    EXPECT_EQ(later.ask(tmp / "mine").choice, ConflictChoice::KeepBoth);
    EXPECT_EQ(inner_asked, 1);
    // Without an inner question there is nobody to pass an older file to, and it is kept by
    // answering Skip.
    SameJobConflictQuestion alone(future);
    EXPECT_EQ(alone.ask(tmp / "mine").choice, ConflictChoice::Skip);

    struct timespec past = SameJobConflictQuestion::now();
    past.tv_sec -= 1000;
    // The file now changed after the start, so it counts as the job's own earlier output and is
    // replaced. inner is given but must not be asked, so its count stays at 1.
    SameJobConflictQuestion earlier(past, inner);
    ConflictAnswer a = earlier.ask(tmp / "mine");
    EXPECT_EQ(a.choice, ConflictChoice::Replace);
    // The answer holds for this file alone; the next conflict may be with an older file that needs
    // the question.
    EXPECT_FALSE(a.apply_to_all);
    EXPECT_EQ(inner_asked, 1);
}

}  // namespace
}  // namespace ombix
