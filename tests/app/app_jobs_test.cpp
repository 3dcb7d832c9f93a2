// Window jobs without a window: progress and result texts with their
// limits, naming the folder of an extraction, prompt replies and their
// defaults, and real tests and extractions of a ZIP with the retry rules
// after a password error.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <thread>

#include "app/core/job_texts.hpp"
#include "app/core/job_work.hpp"
#include "app_fixtures.hpp"
#include "support/test_util.hpp"

namespace ombix::app::jobs {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// Calls the job code directly, in this process, from its pure text functions up to real runs on
// small ZIP archives. For a real run, whole() lists an archive into a JobSelection, and run_test
// or run_extract works on that selection. Extraction also takes a target and an ExtractRun, which
// carries the password and the conflict question, and gives back an outcome with a log of what was
// written. The selection carries state between attempts: after a password error it remembers the
// failed attempt, so a repeat must be given the same object. The prompt tests cover the waiting
// side of a question, which has to end even when no reply comes.
TEST(JobTexts, ProgressLine) {
    // 500,000 of 1,000,000 bytes is the fraction 0.5, and over 2 seconds it makes 250 KB/s, so a
    // KB is 1000 bytes. Only the last part of the item's path is shown.
    ProgressView v = progress_view(500'000, true, 1'000'000, std::string_view("docs/a.txt"), 2.0);
    EXPECT_TRUE(v.determinate);
    EXPECT_DOUBLE_EQ(v.fraction, 0.5);
    EXPECT_EQ(v.text, "Extracting a.txt \u2014 500 KB of 1 MB \u2014 250 KB/s");
    EXPECT_EQ(v.badge, "50%");
    // A known total of 0 stays indeterminate but still says "of".
    ProgressView zero = progress_view(10, true, 0, std::nullopt, 1.0);
    // With a total of zero there is no fraction to work out, so the bar is indeterminate and the
    // badge stays empty.
    EXPECT_FALSE(zero.determinate);
    EXPECT_EQ(zero.badge, "");
    EXPECT_EQ(zero.text, "Extracting 10 bytes of Zero KB \u2014 10 bytes/s");
    // No time has passed, yet the speed is finite: 3000 bytes shown as 3 MB/s means the time
    // counts as at least a thousandth of a second.
    EXPECT_EQ(progress_view(3000, false, 0, std::string_view("plain"), 0).text,
              "Extracting plain \u2014 3 KB \u2014 3 MB/s");
}

TEST(JobTexts, TestAndExtractionResults) {
    EXPECT_EQ(test_success(0, 0.5), "No errors found: 0 items tested in 0.50 s.");
    // Times lose a decimal as they grow: 0.5 is shown as 0.50, but 12.345 as 12.3.
    EXPECT_EQ(test_success(1234, 12.345), "No errors found: 1234 items tested in 12.3 s.");
    ExtractOutcome o;
    // Files, folders and links are added up for the summary: 1000 + 230 + 4 = 1234 items.
    o.files = 1000;
    o.folders = 230;
    o.links = 4;
    o.bytes = 2'400'000;
    EXPECT_EQ(extracted_summary(o, 0.42), "Extracted 1234 items (2.4 MB) in 0.4 s.");
    // Of the warnings w0 to w24 the first twenty are listed, up to w19, and the other five become
    // the "(+5)" line. The items left out are counted on a line of their own after that.
    for (int i = 0; i < 25; ++i) o.warnings.push_back("w" + std::to_string(i));
    o.skipped = 3;
    std::string t = not_extracted_text(o);
    EXPECT_TRUE(t.starts_with("Some items were not extracted:\n\nw0\nw1\n")) << t;
    EXPECT_TRUE(t.ends_with("\nw19\n\u2026 (+5)\n3 items left out")) << t;
    ExtractOutcome skipped_only;
    skipped_only.skipped = 2;
    EXPECT_EQ(not_extracted_text(skipped_only), "Some items were not extracted:\n\n2 items left out");
    // Two items were skipped and no warning explains them, so this deserves an alert. In the case
    // below, the two skipped items are matched by two "already exists" warnings.
    EXPECT_TRUE(worth_a_warning(skipped_only));
    // Items skipped because they existed were the user's answer: no alert,
    // the summary keeps the count; any other trouble still warns.
    ExtractOutcome answered;
    answered.files = 3;
    answered.bytes = 6;
    answered.skipped = 2;
    answered.warnings = {"a.txt: already exists", "b/c.txt: already exists"};
    EXPECT_FALSE(worth_a_warning(answered));
    EXPECT_EQ(extracted_summary(answered, 0.1), "Extracted 3 items (6 bytes) in 0.1 s.  \u2014  2 items left out");
    // One warning of another kind is enough to bring the alert back, even beside the two harmless
    // ones.
    answered.warnings.push_back("d.txt: permission denied");
    EXPECT_TRUE(worth_a_warning(answered));
}

TEST(JobTexts, FailedTestsSayWhatWentWrong) {
    AlertText damaged = test_failure(EngineError::corrupt("bad CRC in a.txt"));
    EXPECT_EQ(damaged.message, "The archive is damaged.");
    EXPECT_NE(damaged.informative.find("bad CRC in a.txt"), std::string::npos);
    AlertText missing = test_failure(EngineError::io(IoError::from_errno(ENOENT), "/x/gone.zip"));
    EXPECT_EQ(missing.message, "The file could not be found.");
    EXPECT_EQ(missing.informative, "/x/gone.zip");
    AlertText denied = test_failure(EngineError::io(IoError::from_errno(EACCES), "/x/a.zip"));
    EXPECT_EQ(denied.message, "Ombix does not have permission to use this file.");
    AlertText volume = test_failure(EngineError::missing_volume("/x/a.z01"));
    // The message names only the file, a.z01, while an I/O error puts the full path into the
    // informative text.
    EXPECT_EQ(volume.message, "A part of the archive is missing: a.z01");
    AlertText method = test_failure(EngineError::unsupported("method 99"));
    EXPECT_EQ(method.message, "Ombix cannot read this file or the method it was compressed with.");
    EXPECT_EQ(method.informative, "method 99");
}

TEST(Destinations, FolderNamesAndFreeNames) {
    struct Case {
        const char* path;
        const char* want;
    };
    // The archive suffix goes first and then a part number, so backup.part2.rar becomes backup,
    // but part2a is not a number and stays. Case does not matter. A name that would become empty
    // is kept, as with .tar, and a path without any name gives "Archive".
    const Case cases[] = {{"/a/Photos.tar.gz", "Photos"}, {"/a/backup.part2.rar", "backup"}, {"data.zip.001", "data"},
                          {"a.b.c", "a.b.c"},             {".tar", ".tar"},                  {"x.PART", "x"},
                          {"/", "Archive"},               {"Report.ZIP", "Report"},          {"x.part2a.rar", "x.part2a"},
                          // The longest suffix first: not x.t or a.cp.
                          {"x.tgz", "x"},                 {"a.cpgz", "a"},                   {"b.TXZ", "b"},
                          {"c.taz", "c"},                 {".tar.gz", ".tar"},               {"d.cpio.zst", "d"}};
    for (const Case& c : cases) EXPECT_EQ(folder_name_for(c.path), c.want) << c.path;
    // The result is the position of the dot before the last part number: ".part22" starts at index
    // 9, and the earlier ".part1" at index 1 is passed over.
    EXPECT_EQ(rfind_part("a.part1.b.part22"), 9u);
    EXPECT_FALSE(rfind_part("none"));

    TempDir d;
    fs::create_directory(d / "Photos");
    fs::create_directory(d / "Photos 2");
    EXPECT_EQ(unique_destination(d.path(), "Photos"), d / "Photos 3");
    // fs::exists follows links and would report this name as free, although a folder cannot be
    // created there.
    fs::create_symlink(d / "nowhere", d / "Link");  // a dangling link is taken
    EXPECT_EQ(unique_destination(d.path(), "Link"), d / "Link 2");
    // unique_destination only proposed "Photos 3" and created nothing, so the name is still free
    // here. This call does create the folder, which is why the next one gets "Photos 4".
    auto made = make_unique_folder(d.path(), "Photos");
    ASSERT_TRUE(made);
    EXPECT_EQ(*made, d / "Photos 3");
    EXPECT_EQ(*make_unique_folder(d.path(), "Photos"), d / "Photos 4");
}

// Builds a finished listing in memory, without an archive. The entries are all files; a folder
// exists only because a path runs through it, as a does in a/x.
ListingPtr listing_of(const std::vector<std::string>& paths) {
    auto l = std::make_shared<ArchiveListing>();
    for (const std::string& p : paths) {
        NewEntry e;
        e.path = p;
        e.kind = EntryKind::File;
        EXPECT_TRUE(l->table.push(e));
    }
    l->tree = Tree::build(l->table, false, true);
    l->complete = true;
    return l;
}

TEST(Destinations, TopCount) {
    // With true the __MACOSX folder is left out and only a counts; with false both count.
    EXPECT_EQ(top_count(*listing_of({"a/x", "a/y", "__MACOSX/._a"}), true), 1);
    EXPECT_EQ(top_count(*listing_of({"a/x", "a/y", "__MACOSX/._a"}), false), 2);
    EXPECT_EQ(top_count(*listing_of({}), true), 0);
    // Three paths count as two, because the one with the leading slash adds nothing.
    EXPECT_EQ(top_count(*listing_of({"/x", "a", "b"}), true), 2);
}

TEST(Prompts, AnAnswerOrTheDefault) {
    // Answered on another thread.
    PostedConflictQuestion answered([](fs::path, std::shared_ptr<ReplySender<ConflictAnswer>> reply) {
        // The thread holds its own copy of the shared pointer, so the sender stays alive after
        // this callback has returned. ask() waits until the answer is sent.
        std::thread([reply] { reply->send(ConflictAnswer{ConflictChoice::KeepBoth, true}); }).detach();
    });
    ConflictAnswer a = answered.ask("/x");
    EXPECT_EQ(a.choice, ConflictChoice::KeepBoth);
    EXPECT_TRUE(a.apply_to_all);
    // Dropped without an answer (the window closed): Skip for all.
    PostedConflictQuestion dropped([](fs::path, std::shared_ptr<ReplySender<ConflictAnswer>>) {});
    ConflictAnswer d = dropped.ask("/x");
    EXPECT_EQ(d.choice, ConflictChoice::Skip);
    EXPECT_TRUE(d.apply_to_all);
    // Never answered while quitting: the main thread waits for the job,
    // so the question gives up with nothing (Skip for all).
    JobTracker jobs;
    // Nobody has a sender for this reply, so only the cancelled job tracker can end the wait
    // below.
    auto open = std::make_shared<Reply<ConflictAnswer>>();
    std::thread quit([&jobs] {
        // The pause gives the main thread time to start waiting, so that a wait already under way
        // is broken off.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        jobs.cancel_all_and_wait(std::chrono::milliseconds(0));
    });
    EXPECT_FALSE(open->wait(jobs));
    // The thread uses jobs by reference and must be finished before that goes out of scope.
    // Destroying a thread that was not joined would also end the program.
    quit.join();
    // A repeated job replaces only what its earlier attempt wrote.
    auto earlier = std::make_shared<WrittenLog>();
    earlier->add("/dest/mine.txt");
    // There is no further question behind this one, so a path that is not in the log is skipped.
    RepeatedJobQuestion repeated(earlier, nullptr);
    EXPECT_EQ(repeated.ask("/dest/mine.txt").choice, ConflictChoice::Replace);
    // The answer must hold for one path only. Applied to all, the Replace for mine.txt would also
    // overwrite older.txt.
    EXPECT_FALSE(repeated.ask("/dest/mine.txt").apply_to_all);
    EXPECT_EQ(repeated.ask("/dest/older.txt").choice, ConflictChoice::Skip);
}

using Zip = app::apptest::SmallZip;

// The listing has to be in place before the top-level items can be counted from it.
JobSelection whole(const fs::path& archive) {
    JobSelection s;
    s.archive = archive.string();
    s.listing = app::apptest::list_archive(archive);
    s.top_count = top_count(*s.listing, true);
    return s;
}

TEST(Jobs, TestCountsItemsAndFailsWithoutAPassword) {
    OMBIX_REQUIRE_TOOL("zip");
    Zip z;
    CancelFlag c;
    TestResult ok = run_test(whole(z.plain), std::nullopt, c, nullptr);
    EXPECT_TRUE(ok.status);
    EXPECT_GE(ok.items, 3u);
    TestResult locked = run_test(whole(z.locked), std::nullopt, c, nullptr);
    ASSERT_FALSE(locked.status);
    // The caller tells a password error from other failures by this check, and the retry rules
    // depend on it.
    EXPECT_TRUE(is_password_error(locked.status.error()));
    EXPECT_TRUE(run_test(whole(z.locked), "secret", c, nullptr).status);
}

TEST(Jobs, ExtractIntoItsOwnFolderAndShowWhatWasWritten) {
    OMBIX_REQUIRE_TOOL("zip");
    Zip z;
    TempDir out;
    fs::create_directory(out / "plain");  // taken: the job makes "plain 2"
    JobSelection sel = whole(z.plain);
    ExtractRun run;
    ExtractResult r = run_extract(sel, ExtractTarget{out.path(), "plain"}, run);
    ASSERT_TRUE(r.outcome) << r.outcome.error().debug();
    EXPECT_TRUE(r.folder_made);
    EXPECT_EQ(r.destination, out / "plain 2");
    EXPECT_EQ(test::read_text(out / "plain 2" / "top.txt"), "top");
    // Written items are reduced to the topmost ones, so docs stands for the files inside it. They
    // are sorted because the comparison needs a fixed order.
    auto tops = top_level_items(*r.written, r.destination);
    std::sort(tops.begin(), tops.end());
    EXPECT_EQ(tops, (std::vector<fs::path>{out / "plain 2" / "docs", out / "plain 2" / "top.txt"}));

    // Keep Both: the renamed item is what gets shown.
    run.question = std::make_shared<FnConflictQuestion>(
        [](const fs::path&) { return ConflictAnswer{ConflictChoice::KeepBoth, true}; });
    // Without a folder name the items go straight into "plain 2", where the first run already put
    // them, so the names collide.
    ExtractResult again = run_extract(sel, ExtractTarget{out / "plain 2", std::nullopt}, run);
    ASSERT_TRUE(again.outcome);
    auto renamed = top_level_items(*again.written, out / "plain 2");
    EXPECT_TRUE(std::any_of(renamed.begin(), renamed.end(),
                            [](const fs::path& p) { return p.filename() != "top.txt" && p.filename() != "docs"; }));
}

TEST(Jobs, APasswordErrorRemovesOnlyWhatTheJobCreated) {
    OMBIX_REQUIRE_TOOL("zip");
    Zip z;
    TempDir out;
    JobSelection sel = whole(z.locked);
    ExtractRun run;
    // Into a folder of its own: the folder goes.
    ExtractResult r = run_extract(sel, ExtractTarget{out.path(), "locked"}, run);
    ASSERT_FALSE(r.outcome);
    EXPECT_TRUE(is_password_error(r.outcome.error()));
    EXPECT_FALSE(fs::exists(out / "locked"));
    // Into an existing folder: what was there stays, and the attempt's items
    // are remembered for the next one.
    fs::create_directory(out / "keep");
    test::write_file(out / "keep" / "top.txt", std::string("older"));
    // The run has no question set, so the older top.txt is skipped, and then the missing password
    // ends the attempt.
    ExtractResult first = run_extract(sel, ExtractTarget{out / "keep", std::nullopt}, run);
    ASSERT_FALSE(first.outcome);
    EXPECT_EQ(test::read_text(out / "keep" / "top.txt"), "older");
    // run_extract stored this log in the selection itself. The repeat below reads it from there to
    // tell its own leftovers from the user's files.
    ASSERT_TRUE(sel.earlier_attempts);
    // The repeat with the password replaces nothing the user had: top.txt
    // was older, so it is asked about (no question: skipped).
    run.password = "secret";
    ExtractResult second = run_extract(sel, ExtractTarget{out / "keep", std::nullopt}, run);
    ASSERT_TRUE(second.outcome) << second.outcome.error().debug();
    EXPECT_EQ(test::read_text(out / "keep" / "top.txt"), "older");
    // b.txt was not there before the job, so the repeat may write it, even over a remnant of the
    // first attempt.
    EXPECT_EQ(test::read_text(out / "keep" / "docs" / "b.txt"), "bee");
}

}  // namespace
}  // namespace ombix::app::jobs
