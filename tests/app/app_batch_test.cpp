// Batch extraction without a window: the worker with scripted readers
// (attempts, the password carried forward, skipping, cancelling, failures,
// dissolving the folder of a single item), and the texts of the panel and
// of the summary at the end.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <mutex>

#include "app/core/batch.hpp"
#include "app/core/prefs.hpp"
#include "support/test_util.hpp"

namespace ombix::app::batch {
namespace {

using test::TempDir;

// What one scripted archive holds and does.
struct Script {
    std::vector<std::string> files;           // written below the destination, in order
    std::optional<std::string> password;      // needed to extract
    std::optional<EngineError> error;         // returned after writing the files
    bool cancel_while_extracting = false;     // the user presses Cancel meanwhile
    std::vector<std::string> warnings;
};

// Reads no archive at all: extract() plays back its Script, so a test decides what lands on disk
// and which error comes back. list() and test() succeed without doing anything.
class ScriptedReader final : public ArchiveReader {
public:
    ScriptedReader(const Script& s, CancelFlag* cancel) : s_(s), cancel_(cancel) {}
    ArchiveFormat format() const override { return ArchiveFormat::Zip; }
    Status list(EntrySink&, Progress&) override { return {}; }
    Status test(const ExtractOptions&, Progress&) override { return {}; }
    // Files are written before the cancel, password and error checks, so a refused attempt leaves
    // its folders and files behind, and the worker has to clear or replace them before the next
    // try. dest must exist already, since neither create_directory nor ofstream makes missing
    // parents.
    Result<ExtractOutcome> extract(const fs::path& dest, const ExtractOptions& o, Progress& progress) override {
        ExtractOutcome out;
        for (const std::string& f : s_.files) {
            fs::path p = dest / f;
            // Folders it makes are told, as the engine tells them.
            fs::path folder = dest;
            // Walks the parents one by one: "x/1.txt" gives one step, "a.txt" none.
            // create_directory returns false for a folder that is already there, so only folders
            // made by this call are reported as written.
            for (const fs::path& part : fs::path(f).parent_path()) {
                folder /= part;
                if (fs::create_directory(folder) && o.written) o.written->add(folder);
            }
            if (fs::exists(p)) {
                // With no question object, or with an answer other than Replace, the file already
                // there stays as it was and is counted as skipped. It is not added to o.written
                // either, which keeps a user's file out of the list of things the attempt made.
                bool replace = o.question && o.question->ask(p).choice == ConflictChoice::Replace;
                if (!replace) {
                    ++out.skipped;
                    continue;
                }
            }
            std::ofstream(p) << "data of " << f;
            if (o.written) o.written->add(p);
            ++out.files;
            // 8 is the length of "data of ", so "a.txt" counts 8 + 5 = 13 bytes, the size of the
            // file just written.
            out.bytes += 8 + f.size();
        }
        // Sets the flag of the owning Batch and also returns the cancelled error, after the files
        // are on disk. The worker therefore meets a cancel in the middle of its work, with
        // something to clean up.
        if (s_.cancel_while_extracting) {
            cancel_->cancel();
            return fail(EngineError::cancelled());
        }
        if (progress.cancelled()) return fail(EngineError::cancelled());
        // An empty slot and a wrong value give different errors. That lets a test follow both ways
        // into the password question: nothing known yet, or a remembered password that this
        // archive refuses.
        if (s_.password) {
            auto held = password_slot().view();
            if (!held) return fail(EngineError::password_required());
            if (*held != *s_.password) return fail(EngineError::wrong_password());
        }
        if (s_.error) return fail(*s_.error);
        // Reached only on success; the returns above drop `out`, so the counts and warnings of a
        // failed attempt never get to the worker.
        out.warnings = s_.warnings;
        return out;
    }

private:
    Script s_;
    // Not owned: it points into the Batch that opened the reader, which must outlive it.
    CancelFlag* cancel_;
};

// Drives one run of the worker. A test calls add() for each archive, fills `answers` if passwords
// are needed, then calls run() and looks at `results`, at the recorded calls and at the files in
// `dir`. finish() comes after run(), because it summarizes the stored results.
struct Batch {
    TempDir dir;
    std::map<std::string, Script> scripts;  // by archive name
    // Keeps the order of the add() calls, which the map would lose by sorting on the name. Results
    // are compared by position, so this order matters.
    std::vector<std::string> order;
    // An empty optional stands for a dialog that was skipped, and so does a list that has run out.
    // A test that sets no answers refuses every password question.
    std::vector<std::optional<std::string>> answers;  // password dialog answers, in turn
    std::vector<std::pair<std::string, bool>> asked;  // name, wrong flag
    // One element for each time the archive was opened, nullopt when no password was passed. An
    // archive that was never opened has no key here unless a test looks it up with [], which
    // inserts one; use contains() to check for that.
    std::map<std::string, std::vector<std::optional<std::string>>> passwords_tried;
    CancelFlag cancel;
    std::vector<BatchResult> results;

    // The file's content is a dummy that the scripted reader never looks at. Names must differ
    // within a Batch: a second add() of the same name would replace the script but still put a
    // second item in the job.
    void add(const std::string& name, Script s) {
        std::ofstream(dir / name) << "archive";
        scripts[name] = std::move(s);
        order.push_back(name);
    }

    // Builds the job anew from `order` on each call, so finish() can rebuild the same list of
    // items and names after the run. All archives lie in `dir` and extract beside themselves.
    BatchJob job(bool into_folder = true, bool dissolve = true) {
        BatchJob j;
        for (const std::string& n : order) {
            j.items.push_back(BatchItem{dir / n, dir.path(), into_folder});
            j.names.push_back(n);
        }
        j.cancel = cancel;
        j.dissolve_single = dissolve;
        return j;
    }

    BatchHooks hooks() {
        BatchHooks h;
        // Both hooks capture `this`, so they may be called only while the Batch lives. The
        // question is recorded before an answer is looked for, so a skipped dialog shows up in
        // `asked` too.
        h.ask_password = [this](const std::string& name, bool wrong) -> std::optional<std::string> {
            asked.emplace_back(name, wrong);
            if (answers.empty()) return std::nullopt;
            auto a = answers.front();
            answers.erase(answers.begin());
            return a;
        };
        // Notes the password before the reader exists, which makes passwords_tried a log of
        // attempts. scripts.at throws for a name that add() never saw, rather than running an
        // empty script.
        h.open = [this](const std::string& path, const OpenOptions& options) -> Result<ArchiveReaderPtr> {
            std::string name = fs::path(path).filename().string();
            passwords_tried[name].push_back(options.password);
            ArchiveReaderPtr r(new ScriptedReader(scripts.at(name), &cancel));
            // Puts the password where extract() finds it through password_slot(); without this
            // step each protected script would report that a password is required.
            r->set_password(options.password);
            return r;
        };
        return h;
    }

    void run(bool into_folder = true, bool dissolve = true) { results = run_batch(job(into_folder, dissolve), hooks()); }
    Finish finish(double seconds = 0.5) {
        BatchJob j = job();
        return plan_finish(j.items, j.names, results, seconds, std::nullopt);
    }
};

class BatchWorker : public ::testing::Test {
protected:
    // A new store before each test, so that the folder rule written by
    // ItemsBesideFollowTheExtractHereSetting does not carry over into the tests that run after it.
    void SetUp() override { prefs::install_store(std::make_shared<prefs::MemoryStore>()); }
};

using K = BatchResult::Kind;

// Each archive holds two files at its top level on purpose: a single one would be moved out of its
// folder, and the checks for "a/a.txt" and the missing "a 2" would no longer look at the folder
// itself.
TEST_F(BatchWorker, ATypedPasswordThatWorksIsTriedOnTheNextArchives) {
    Batch b;
    b.add("a.zip", Script{{"a.txt", "more.txt"}, "secret"});
    b.add("b.zip", Script{{"b.txt", "more.txt"}, "secret"});
    b.add("c.zip", Script{{"c.txt", "more.txt"}, "other"});
    b.answers = {"wrong", "secret", "other"};
    b.run();
    ASSERT_EQ(b.results.size(), 3u);
    for (const BatchResult& r : b.results) EXPECT_EQ(r.kind, K::Extracted);
    // a: none, then the first answer (wrong: asked again as wrong), then the
    // right one. b: the remembered one at once. c: remembered, refused, and
    // asked as protected (nothing typed for c yet), then its own.
    const std::vector<std::pair<std::string, bool>> asked = {{"a.zip", false}, {"a.zip", true}, {"c.zip", false}};
    EXPECT_EQ(b.asked, asked);
    using P = std::vector<std::optional<std::string>>;
    EXPECT_EQ(b.passwords_tried["a.zip"], (P{std::nullopt, "wrong", "secret"}));
    EXPECT_EQ(b.passwords_tried["b.zip"], (P{"secret"}));
    EXPECT_EQ(b.passwords_tried["c.zip"], (P{"secret", "other"}));
    // Each failed attempt's folder went with what it wrote; no "a 2".
    EXPECT_TRUE(fs::exists(b.dir / "a" / "a.txt"));
    EXPECT_FALSE(fs::exists(b.dir / "a 2"));
    EXPECT_FALSE(fs::exists(b.dir / "c 2"));
}

TEST_F(BatchWorker, ARepeatedAttemptInPlaceReplacesOnlyWhatItWroteItself) {
    Batch b;
    std::ofstream(b.dir / "old.txt") << "the user's";
    b.add("a.zip", Script{{"new.txt", "old.txt"}, "pw"});
    // One answer is enough: the first attempt runs without a password, writes new.txt and is
    // refused, and the second runs with "pw".
    b.answers = {"pw"};
    b.run(/*into_folder=*/false);
    ASSERT_EQ(b.results.size(), 1u);
    EXPECT_EQ(b.results[0].kind, K::Extracted);
    EXPECT_EQ(b.results[0].place, b.dir.path());
    // new.txt, written by the first attempt, was replaced without a
    // question; the user's old.txt was asked about (Skip without a dialog).
    EXPECT_EQ(b.results[0].outcome.files, 1u);
    EXPECT_EQ(b.results[0].outcome.skipped, 1u);
    std::ifstream old(b.dir / "old.txt");
    // The {} becomes a default-constructed iterator of the same type, which marks the end of the
    // stream, so the whole file is read.
    std::string text((std::istreambuf_iterator<char>(old)), {});
    EXPECT_EQ(text, "the user's");
}

// No answers are set, so the question for b.zip comes back empty and is recorded as NoPassword.
// That ends only this archive: c.zip is still opened and extracted.
TEST_F(BatchWorker, ASkippedPasswordLeavesTheOthersExtracted) {
    Batch b;
    b.add("a.zip", Script{{"x/1.txt", "y.txt"}});
    b.add("b.zip", Script{{"x/2.txt", "z.txt"}, "pw"});
    b.add("c.zip", Script{{"x/3.txt", "w.txt"}});
    b.run();
    ASSERT_EQ(b.results.size(), 3u);
    EXPECT_EQ(b.results[0].kind, K::Extracted);
    EXPECT_EQ(b.results[1].kind, K::NoPassword);
    EXPECT_EQ(b.results[2].kind, K::Extracted);
    EXPECT_FALSE(fs::exists(b.dir / "b"));  // its folder went with what it wrote
    Finish f = b.finish();
    EXPECT_EQ(f.message, "2 of 3 archives were extracted.");
    EXPECT_EQ(f.informative, "Extracted:\na.zip \u2192 a\nc.zip \u2192 c\n\nNot extracted:\nb.zip: No password given.");
    // One archive missing out of three is enough for an alert and a failed panel, but since others
    // were extracted it is not critical.
    EXPECT_TRUE(f.alert);
    EXPECT_FALSE(f.critical);
    EXPECT_EQ(f.panel, Finish::Panel::FinishFailed);
    EXPECT_FALSE(f.all_extracted);
}

TEST_F(BatchWorker, CancelDuringTheSecondLeavesTheThirdNotStarted) {
    Batch b;
    b.add("a.zip", Script{{"a.txt", "b.txt"}});
    // The last value is cancel_while_extracting: b.zip writes both files and is then cancelled,
    // with no password or error involved.
    b.add("b.zip", Script{{"a.txt", "b.txt"}, std::nullopt, std::nullopt, true});
    b.add("c.zip", Script{{"a.txt", "b.txt"}});
    b.run();
    // The list stops at the cancelled archive; c.zip gets no result at all. plan_finish must
    // therefore accept fewer results than items, and it reports the items past the end as "Not
    // started."
    ASSERT_EQ(b.results.size(), 2u);
    EXPECT_EQ(b.results[1].kind, K::Cancelled);
    EXPECT_FALSE(b.passwords_tried.contains("c.zip"));
    Finish f = b.finish();
    EXPECT_EQ(f.message, "Extraction cancelled. 1 of 3 archives were extracted.");
    EXPECT_EQ(f.informative, "Extracted:\na.zip \u2192 a\n\nNot extracted:\nb.zip: Cancelled.\nc.zip: Not started.");
    EXPECT_TRUE(f.alert);
}

TEST_F(BatchWorker, FailuresAreRecordedAndTheBatchGoesOn) {
    Batch b;
    b.add("bad.zip", Script{{}, std::nullopt, EngineError::corrupt("bad CRC in x.txt")});
    b.add("good.zip", Script{{"x.txt"}});
    b.run();
    ASSERT_EQ(b.results.size(), 2u);
    EXPECT_EQ(b.results[0].kind, K::Failed);
    EXPECT_FALSE(fs::exists(b.dir / "bad"));  // the empty folder made for it is gone
    EXPECT_EQ(b.results[1].kind, K::Extracted);
    Finish f = b.finish();
    EXPECT_EQ(f.message, "1 of 2 archives were extracted.");
    // The error's lines become one.
    EXPECT_NE(f.informative.find("bad.zip: The archive is damaged or incomplete. \u2014 bad CRC in x.txt"),
              std::string::npos)
        << f.informative;
    // Only extracted archives have a place here. good.zip holds a single file, so its folder was
    // dissolved and the place is the file beside the archive, not a folder "good".
    EXPECT_EQ(f.places, std::vector<fs::path>{b.dir / "x.txt"});
}

TEST_F(BatchWorker, TheFolderOfASingleItemIsDissolved) {
    struct Case {
        const char* what;
        std::vector<std::string> files;
        std::vector<std::string> present;  // made beside the archive before
        bool dissolve;
        bool into_folder;
        const char* place;                 // relative to the archive's folder; "" for the folder itself
        std::vector<std::string> expect;   // must exist afterwards
        std::vector<std::string> absent;
    };
    // In the first case the worker's folder Photos holds just another Photos, which would give
    // Photos/Photos/a.jpg; dissolving lifts the inner one to Photos/a.jpg, with no "Photos 2" made
    // to get round the clash. In the third, only.txt exists beside the archive, so the extracted
    // one stays in Photos and neither file is lost. With dissolve off, the doubled path is the
    // expected result.
    const Case cases[] = {
        {"a folder named like the archive", {"Photos/a.jpg", "Photos/b.jpg"}, {}, true, true, "Photos",
         {"Photos/a.jpg", "Photos/b.jpg"}, {"Photos/Photos", "Photos 2"}},
        {"one file moves up", {"only.txt"}, {}, true, true, "only.txt", {"only.txt"}, {"Photos"}},
        {"a name already taken keeps the folder", {"only.txt"}, {"only.txt"}, true, true, "Photos",
         {"Photos/only.txt", "only.txt"}, {}},
        {"two items keep the folder", {"a.txt", "b.txt"}, {}, true, true, "Photos", {"Photos/a.txt"}, {}},
        {"always a folder", {"Photos/a.jpg"}, {}, false, true, "Photos", {"Photos/Photos/a.jpg"}, {}},
        {"straight into the folder", {"only.txt"}, {}, true, false, "", {"only.txt"}, {"Photos"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Batch b;
        for (const std::string& p : c.present) std::ofstream(b.dir / p) << "before";
        b.add("Photos.zip", Script{c.files});
        b.run(c.into_folder, c.dissolve);
        ASSERT_EQ(b.results.size(), 1u);
        ASSERT_EQ(b.results[0].kind, K::Extracted);
        // *c.place is the first character, which is zero for "". The folder itself is then
        // compared directly, because dir / "" would end in a slash and not equal the plain path.
        EXPECT_EQ(b.results[0].place, *c.place ? b.dir / c.place : b.dir.path());
        for (const std::string& p : c.expect) EXPECT_TRUE(fs::exists(b.dir / p)) << p;
        for (const std::string& p : c.absent) EXPECT_FALSE(fs::exists(b.dir / p)) << p;
        // Nothing is ever left under a temporary name.
        for (const auto& e : fs::directory_iterator(b.dir.path()))
            EXPECT_FALSE(e.path().filename().string().starts_with(".ombix-")) << e.path();
    }
}

// dissolve() returns the place where the content is afterwards. For an empty folder or a missing
// path that is the path it was given, so the caller can use the result without checking what
// happened.
TEST(BatchDissolve, LeavesAFolderThatIsNotOneItem) {
    TempDir d;
    fs::create_directory(d / "empty");
    EXPECT_EQ(dissolve(d / "empty"), d / "empty");
    EXPECT_TRUE(fs::exists(d / "empty"));
    EXPECT_EQ(dissolve(d / "missing"), d / "missing");
    // A link is moved as itself, not followed.
    fs::create_directory(d / "f");
    fs::create_symlink("/nowhere", d / "f" / "link");
    EXPECT_EQ(dissolve(d / "f"), d / "link");
    // is_symlink looks at the link itself. fs::exists would follow it to a target that is not
    // there and report false even after a correct move.
    EXPECT_TRUE(fs::is_symlink(d / "link"));
    EXPECT_FALSE(fs::exists(d / "f"));
}

TEST_F(BatchWorker, ItemsBesideFollowTheExtractHereSetting) {
    // Only rule 2 extracts straight into the archive's folder; 0 and 1 both ask for a folder of
    // its own, and this test does not tell them apart.
    for (int rule : {0, 1, 2}) {
        prefs::set_integer(prefs::key::kExtractHereFolder, rule);
        std::vector<BatchItem> items = items_beside({"/data/a.zip", "b.7z"});
        ASSERT_EQ(items.size(), 2u);
        EXPECT_EQ(items[0].folder, "/data");
        // A bare name has no parent path, and the expected folder is then "/" rather than an empty
        // path.
        EXPECT_EQ(items[1].folder, "/");
        EXPECT_EQ(items[0].into_folder, rule != 2) << rule;
    }
    EXPECT_EQ(display_name("/data/a.zip"), "a.zip");
    // The root has no file name part, so the path itself is shown. The byte \xff in the next check
    // is not valid UTF-8 and is shown as the replacement character.
    EXPECT_EQ(display_name("/"), "/");
    EXPECT_EQ(display_name("/d/bad\xff.zip"), "bad\uFFFD.zip");
}

TEST(BatchTexts, PanelProgress) {
    struct Case {
        size_t index, count;
        // When false, the total is not known and the bytes done cannot move the bar.
        bool known;
        uint64_t total, done;
        bool determinate;
        double fraction;
        const char* text;
        const char* badge;
    };
    // The fraction is (index + done / total) / count. The second of two archives at 500 of 1000
    // bytes gives (1 + 0.5) / 2 = 0.75. A total of 0 counts as no progress, giving 0.5, and 900 of
    // 100 bytes is held at a full share, giving 1.0. With an unknown total, one archive has no
    // fraction to show, while the second of three still stands at 1/3.
    const Case cases[] = {
        {0, 1, false, 0, 0, false, 0, "", ""},
        {0, 1, false, 0, 2000, false, 0, "2 KB", ""},
        {0, 1, true, 4'000'000, 1'000'000, true, 0.25, "1 MB of 4 MB", "25%"},
        {1, 3, false, 0, 0, true, 1.0 / 3, "Archive 2 of 3: b.zip", "33%"},
        {1, 2, true, 1000, 500, true, 0.75, "Archive 2 of 2: b.zip \u2014 500 bytes of 1 KB", "75%"},
        {1, 2, true, 0, 0, true, 0.5, "Archive 2 of 2: b.zip \u2014 Zero KB of Zero KB", "50%"},
        {1, 2, true, 100, 900, true, 1.0, "Archive 2 of 2: b.zip \u2014 900 bytes of 100 bytes", "100%"},
    };
    for (const Case& c : cases) {
        PanelProgress v = progress_view(c.index, c.count, "b.zip", c.known, c.total, c.done);
        EXPECT_EQ(v.determinate, c.determinate) << c.text;
        EXPECT_DOUBLE_EQ(v.fraction, c.fraction) << c.text;
        EXPECT_EQ(v.text, c.text);
        EXPECT_EQ(v.badge, c.badge) << c.text;
    }
    EXPECT_EQ(panel_title({"a.zip"}), "Extracting a.zip");
    EXPECT_EQ(panel_title({"a.zip", "b.zip", "c.zip"}), "Extracting 3 archives");
}

TEST(BatchTexts, SectionsAndPlaces) {
    std::string t;
    // A section without lines adds nothing, not even its heading, so a summary can append both
    // sections without checking which one is empty.
    append_section(t, "Extracted:", {});
    EXPECT_EQ(t, "");
    std::vector<std::string> lines;
    // 23 lines are three more than a section shows: l1 to l20 are listed and the rest become
    // "(+3)".
    for (int i = 1; i <= 23; ++i) lines.push_back("l" + std::to_string(i));
    append_section(t, "Extracted:", lines);
    EXPECT_TRUE(t.starts_with("Extracted:\nl1\nl2\n")) << t;
    EXPECT_TRUE(t.ends_with("\nl20\n\u2026 (+3)")) << t;
    append_section(t, "Not extracted:", {"x"});
    EXPECT_TRUE(t.ends_with("(+3)\n\nNot extracted:\nx")) << t;

    struct Case {
        const char *archive, *place, *home, *want;
    };
    // A place below the archive's folder is shown relative to it, even when both are elsewhere in
    // the tree; otherwise a place below home gets "~". Home itself stays written out.
    // "/home/user2/a" begins with the letters of "/home/u" but is not inside it, so the comparison
    // has to go by whole path parts.
    const Case cases[] = {
        {"/d/a.zip", "/d/a", "/home/u", "a"},
        {"/home/u/in/a.zip", "/home/u/out/a", "/home/u", "~/out/a"},
        {"/d/a.zip", "/home/u", "/home/u", "/home/u"},
        {"/d/a.zip", "/elsewhere/a", "/home/u", "/elsewhere/a"},
        {"/d/a.zip", "/home/user2/a", "/home/u", "/home/user2/a"},
        {"a.zip", "a", nullptr, "a"},
    };
    for (const Case& c : cases) {
        std::optional<std::string> home;
        // Assigned only when set, because a std::string must not be built from a null pointer.
        if (c.home) home = c.home;
        EXPECT_EQ(place_text(c.archive, c.place, home), c.want) << c.place;
    }
}

// A successful result without running the worker. `files` is fixed at 2, which is where "Extracted
// 2 items" in ASingleArchive comes from; each warning is one line, "w0: bad", "w1: bad" and so on.
BatchResult extracted(fs::path place, uint64_t bytes, uint64_t skipped = 0, size_t warnings = 0) {
    BatchResult r;
    r.kind = K::Extracted;
    r.place = std::move(place);
    r.outcome.bytes = bytes;
    r.outcome.files = 2;
    r.outcome.skipped = skipped;
    for (size_t i = 0; i < warnings; ++i) r.outcome.warnings.push_back("w" + std::to_string(i) + ": bad");
    return r;
}

TEST(BatchTexts, Summaries) {
    // Archives a0.zip, a1.zip and so on in /d, so that a place such as "/d/a0" is shown as just
    // "a0" in the summaries.
    auto items_of = [](size_t n) {
        std::vector<BatchItem> items;
        std::vector<std::string> names;
        for (size_t i = 0; i < n; ++i) {
            names.push_back("a" + std::to_string(i) + ".zip");
            items.push_back(BatchItem{"/d/" + names.back(), "/d", true});
        }
        return std::pair(items, names);
    };
    // Every archive extracted: the panel keeps the message, no alert.
    {
        auto [items, names] = items_of(3);
        std::vector<BatchResult> r = {extracted("/d/a0", 1000), extracted("/d/a1", 500), extracted("/d/x.txt", 500)};
        Finish f = plan_finish(items, names, r, 0.5, std::nullopt);
        // 1000 + 500 + 500 bytes make the 2 KB. Half a second is written with two decimals, 12.34
        // s below with one.
        EXPECT_EQ(f.message, "Extracted 3 archives (2 KB) in 0.50 s.");
        EXPECT_EQ(f.panel, Finish::Panel::FinishOk);
        EXPECT_FALSE(f.alert);
        EXPECT_TRUE(f.all_extracted);
        EXPECT_EQ(f.places.size(), 3u);
        EXPECT_EQ(plan_finish(items, names, r, 12.34, std::nullopt).message, "Extracted 3 archives (2 KB) in 12.3 s.");
    }
    // Items left out: an alert of the warning kind, the larger count shown.
    {
        auto [items, names] = items_of(2);
        // a0 has 2 skipped items and 5 warnings. The text says 5, the larger of the two and not
        // their sum, since one item may be counted in both.
        std::vector<BatchResult> r = {extracted("/d/a0", 10, 2, 5), extracted("/d/a1", 10)};
        Finish f = plan_finish(items, names, r, 1, std::nullopt);
        // Items left out do not make an archive count as not extracted; they only raise the alert.
        EXPECT_TRUE(f.all_extracted);
        EXPECT_TRUE(f.alert);
        EXPECT_FALSE(f.critical);
        EXPECT_EQ(f.panel, Finish::Panel::FinishOk);
        EXPECT_EQ(f.informative, "Extracted:\na0.zip \u2192 a0 (5 items left out)\na1.zip \u2192 a1");
    }
    // None extracted: critical.
    {
        auto [items, names] = items_of(2);
        BatchResult np;
        np.kind = K::NoPassword;
        Finish f = plan_finish(items, names, {np, np}, 1, std::nullopt);
        EXPECT_TRUE(f.critical);
        EXPECT_EQ(f.message, "0 of 2 archives were extracted.");
        EXPECT_EQ(f.informative, "Not extracted:\na0.zip: No password given.\na1.zip: No password given.");
    }
    // More than 20 extracted.
    {
        auto [items, names] = items_of(25);
        std::vector<BatchResult> r;
        for (size_t i = 0; i < 25; ++i) r.push_back(extracted("/d/a" + std::to_string(i), 1));
        Finish f = plan_finish(items, names, r, 1, std::nullopt);
        // a19 is the twentieth line, since the names start at 0; the remaining 5 of the 25 are
        // only counted.
        EXPECT_TRUE(f.informative.ends_with("\na19.zip \u2192 a19\n\u2026 (+5)")) << f.informative;
    }
}

TEST(BatchTexts, ASingleArchive) {
    std::vector<BatchItem> items = {BatchItem{"/d/a.zip", "/d", true}};
    std::vector<std::string> names = {"a.zip"};
    // Clean: the panel just closes.
    Finish clean = plan_finish(items, names, {extracted("/d/a", 10)}, 1, std::nullopt);
    EXPECT_EQ(clean.panel, Finish::Panel::Close);
    EXPECT_FALSE(clean.alert);
    EXPECT_TRUE(clean.all_extracted);
    // Failed: the panel stays with the error, no alert.
    BatchResult failed;
    failed.kind = K::Failed;
    failed.error = EngineError::unsupported("method 99");
    Finish bad = plan_finish(items, names, {failed}, 1, std::nullopt);
    EXPECT_EQ(bad.panel, Finish::Panel::FinishFailed);
    // The panel keeps the error's detail on a line of its own, unlike the summary of several
    // archives, where both parts are joined into one line.
    EXPECT_EQ(bad.panel_text,
              "Extraction failed. Ombix cannot read this file or the method it was compressed with.\nmethod 99");
    EXPECT_FALSE(bad.alert);
    EXPECT_FALSE(bad.all_extracted);
    // Left out: the panel's summary, then the warnings alert.
    Finish warn = plan_finish(items, names, {extracted("/d/a", 10, 1)}, 1, std::nullopt);
    EXPECT_EQ(warn.panel, Finish::Panel::FinishOk);
    EXPECT_EQ(warn.panel_text, "Extracted 2 items (10 bytes) in 1.0 s.");
    EXPECT_TRUE(warn.warnings_alert);
    EXPECT_EQ(warn.informative, "Some items were not extracted:\n\n1 item left out");
    // No password, cancelled, not started: the panel closes, nothing else.
    BatchResult np;
    np.kind = K::NoPassword;
    // The empty list is an archive that was never started: there is an item but no result for it,
    // and plan_finish must not read one.
    for (const std::vector<BatchResult>& r : {std::vector<BatchResult>{np}, std::vector<BatchResult>{}}) {
        Finish f = plan_finish(items, names, r, 1, std::nullopt);
        EXPECT_EQ(f.panel, Finish::Panel::Close);
        EXPECT_FALSE(f.alert);
        EXPECT_FALSE(f.all_extracted);
    }
}

TEST(BatchCommandLine, FormsAndTheirFiles) {
    TempDir d;
    std::ofstream(d / "a.zip") << "x";
    std::ofstream(d / "b.zip") << "x";
    fs::create_directory(d / "folder");
    // The link leads to b.zip, which is also passed by its own name. Both stay in the list in the
    // order given: the link is kept under its own path and not merged with its target.
    fs::create_symlink(d / "b.zip", d / "link.zip");
    const std::string a = (d / "a.zip").string(), b = (d / "b.zip").string(), link = (d / "link.zip").string();
    const std::string folder = (d / "folder").string(), gone = (d / "gone.zip").string();

    auto here = parse_command_line({"--extract-here", a, folder, gone, link, b});
    ASSERT_TRUE(here);
    EXPECT_EQ(here->form, CommandLine::Form::Here);
    EXPECT_EQ(here->files, (std::vector<std::string>{a, link, b}));  // folders and missing files dropped

    auto to = parse_command_line({"--extract-to=" + folder, a});
    ASSERT_TRUE(to);
    EXPECT_EQ(to->form, CommandLine::Form::To);
    EXPECT_EQ(to->folder, folder);
    EXPECT_EQ(to->files, std::vector<std::string>{a});

    // Without "=" the next argument is a file and not the destination, so the folder stays unset.
    // "--extract-to=" with nothing after it also leaves the folder unset, and it is accepted even
    // with no files.
    auto chooser = parse_command_line({"--extract-to", a});
    ASSERT_TRUE(chooser);
    EXPECT_FALSE(chooser->folder);
    auto empty = parse_command_line({"--extract-to="});
    ASSERT_TRUE(empty);
    EXPECT_FALSE(empty->folder);
    EXPECT_TRUE(empty->files.empty());

    // The option has to come first. A file before it, no arguments at all or an unknown option
    // give no value, and nothing is taken from the rest of the line.
    EXPECT_FALSE(parse_command_line({a, "--extract-here"}));
    EXPECT_FALSE(parse_command_line({}));
    EXPECT_FALSE(parse_command_line({"--extract-everything", a}));
}

}  // namespace
}  // namespace ombix::app::batch
