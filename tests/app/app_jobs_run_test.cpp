// Unattended runs of window jobs: OMBIX_TEST_AND_QUIT on good, damaged and
// password-protected archives, OMBIX_EXTRACT_TO compared with bsdtar's
// trees, encrypted RAR archives extracted with a scripted password, a
// conflict answered by the script, an encrypted 7z catalogue
// listed with a scripted password, and pictures of the job dialogs.
#include <gtest/gtest.h>

#include <map>

#include "support/test_util.hpp"

namespace ombix::test::app_jobs_run_test {
namespace {

// Runs the application as a child process with an offscreen platform, steering it through OMBIX_
// environment variables, and judges it by its exit status, its stderr and the files it leaves. The
// archives come from one shared Fixture, built with command-line tools when fixture() is first
// called, and the jobs only read them. run_app turns an environment string and an archive path
// into one shell command, and tree_of flattens an extracted folder into a map that can be
// compared. Tests that extract or draw write into a TempDir of their own, so they share nothing
// but the archives and the configuration folder inside run_app. A test asks for its tool before it
// touches the fixture.
struct Fixture {
    TempDir dir;
    fs::path zip, tzst, sevenz, locked, damaged, hidden7z, big;
    Fixture() {
        fs::path in = dir / "in";
        fs::create_directories(in / "docs" / "sub");
        write_file(in / "docs" / "readme.txt", std::string("hello\n"));
        write_file(in / "docs" / "sub" / "deep.md", std::string("# deep\n"));
        write_file(in / "top.bin", random_bytes(70000));
        write_file(in / "text.txt", text_bytes(200000));
        zip = dir / "a.zip";
        tzst = dir / "b.tar.zst";
        sevenz = dir / "c.7z";
        locked = dir / "locked.zip";
        damaged = dir / "damaged.zip";
        hidden7z = dir / "hidden.7z";
        big = dir / "big.zip";
        std::string q = sh_quote(in.string());
        run("cd " + q + " && zip -qr " + sh_quote(zip.string()) + " docs top.bin text.txt");
        run("cd " + q + " && tar --zstd -cf " + sh_quote(tzst.string()) + " docs top.bin text.txt");
        // Without 7zz both 7z paths are set but no file is there, so a test must check for the
        // tool before it uses either of them.
        if (have_tool("7zz")) {
            run("cd " + q + " && 7zz a -bd -y " + sh_quote(sevenz.string()) + " docs top.bin text.txt >/dev/null");
            // -mhe=on encrypts the headers as well as the data, so even the names cannot be listed
            // without the password.
            run("cd " + q + " && 7zz a -bd -y -psecret -mhe=on " + sh_quote(hidden7z.string()) +
                " docs top.bin >/dev/null");
        }
        // ZIP encryption covers the data but not the names, so this archive can be listed without
        // a password and asks for one only when a member is read.
        run("cd " + q + " && zip -qr -P secret " + sh_quote(locked.string()) + " docs top.bin");
        // A stored member with one byte changed: its CRC no longer matches.
        run("cd " + q + " && zip -q0 " + sh_quote(damaged.string()) + " text.txt");
        std::vector<uint8_t> bytes = read_file(damaged);
        // text.txt is stored uncompressed and makes up nearly the whole file, so the middle byte
        // lies in its data and not in a header. XOR with a value other than zero is certain to
        // change the byte.
        bytes[bytes.size() / 2] ^= 0x55;
        write_file(damaged, bytes);
    }
    // Big enough for progress reports to pass 30 %; made only where needed.
    void make_big() const {
        // The archive itself is the mark that the work was done, so further calls return at once.
        // The method can be const because it changes only the disk.
        if (fs::exists(big)) return;
        fs::create_directories(dir / "bigin");
        // Eight parts of 6 MiB, part0.bin to part7.bin, make 48 MiB. They are stored with -0, so
        // the archive is as large as its input.
        for (int i = 0; i < 8; ++i)
            write_file(dir / "bigin" / ("part" + std::to_string(i) + ".bin"), random_bytes(6 << 20, i + 1));
        run("cd " + sh_quote((dir / "bigin").string()) + " && zip -q0 " + sh_quote(big.string()) + " part*.bin");
    }
};

// The local static is built on the first call and lives until the process ends. Tests that never
// call this do not pay for the archives.
const Fixture& fixture() {
    static Fixture f;
    return f;
}

// The env text goes into the shell command as it is, so several assignments are separated by
// spaces and the caller quotes the values. The redirections are read from left to right: stderr
// goes to the captured output first, then stdout is thrown away, so output holds only what the
// application wrote to stderr. A run that hangs is ended by timeout after 60 seconds and reports a
// status other than 0 or 1.
CommandResult run_app(const std::string& env, const fs::path& archive) {
    // One folder serves all runs of this process, so they stay away from the user's own
    // configuration but share what an earlier run may have saved.
    static TempDir home;
    // The tests compare English texts, so LANGUAGE is removed, LC_ALL is emptied, which counts as
    // unset, and LANG is fixed. Without the display variables and with the offscreen platform no
    // desktop is needed.
    std::string cmd = "env -u DISPLAY -u WAYLAND_DISPLAY -u LANGUAGE QT_QPA_PLATFORM=offscreen LANG=C.UTF-8 LC_ALL= "
                      "XDG_CONFIG_HOME=" + sh_quote((home / "config").string()) +
                      " TMPDIR=" + sh_quote(home.path().string()) + " " + env + " timeout 60 " +
                      sh_quote(ombix::test::app_bin().string()) + " " + sh_quote(archive.string()) + " 2>&1 >/dev/null";
    return run(cmd);
}

// Every item below `root`: its kind and, for files, the content.
std::map<std::string, std::string> tree_of(const fs::path& root) {
    std::map<std::string, std::string> out;
    for (auto& e : fs::recursive_directory_iterator(root)) {
        // Paths are kept relative to the root, so two trees extracted into different folders give
        // equal keys.
        std::string rel = fs::relative(e.path(), root).string();
        // Links are tested first because is_directory follows them: a link to a folder would
        // otherwise be recorded as "dir" and its target would be lost.
        if (e.is_symlink()) out[rel] = "link:" + fs::read_symlink(e.path()).string();
        else if (e.is_directory()) out[rel] = "dir";
        else out[rel] = read_text(e.path());
    }
    return out;
}

TEST(JobRun, TestAndQuit) {
    OMBIX_REQUIRE_TOOL("zip");
    CommandResult good = run_app("OMBIX_TEST_AND_QUIT=1", fixture().zip);
    EXPECT_EQ(good.status, 0) << good.output;
    // Only the start of the line is compared, since the rest carries an item count and a time that
    // varies between runs.
    EXPECT_TRUE(good.output.starts_with("test: No errors found: ")) << good.output;

    CommandResult bad = run_app("OMBIX_TEST_AND_QUIT=1", fixture().damaged);
    EXPECT_EQ(bad.status, 1) << bad.output;
    EXPECT_TRUE(bad.output.starts_with("test: The archive is damaged. ")) << bad.output;

    // No password to give: the line says so and the run fails at once.
    CommandResult locked = run_app("OMBIX_TEST_AND_QUIT=1", fixture().locked);
    EXPECT_EQ(locked.status, 1) << locked.output;
    EXPECT_TRUE(locked.output.starts_with("test: A password is required.")) << locked.output;
    CommandResult answered = run_app("OMBIX_TEST_AND_QUIT=1 OMBIX_ANSWER_PASSWORD=secret", fixture().locked);
    EXPECT_EQ(answered.status, 0) << answered.output;
    CommandResult wrong = run_app("OMBIX_TEST_AND_QUIT=1 OMBIX_ANSWER_PASSWORD=nope", fixture().locked);
    EXPECT_EQ(wrong.status, 1) << wrong.output;
    EXPECT_TRUE(wrong.output.starts_with("test: The password is wrong.")) << wrong.output;
}

// Encrypted RAR archives, data only (RAR 5) and headers too (RAR 4): the
// password is asked for once and answered by the script; without one, or
// with a wrong one, the extraction fails and leaves nothing behind.
TEST(JobRun, EncryptedRarExtractsWithTheAnsweredPassword) {
    struct Case {
        const char* sample;
        const char* password;
        std::map<std::string, uintmax_t> files;
    };
    const Case cases[] = {
        {"rar5/rarfile/rar5-psw.rar", "password", {{"stest1.txt", 2048}, {"stest2.txt", 2048}}},
        {"rar4/test_read_format_rar_encryption_header.rar", "12345678", {{"foo.txt", 16}, {"bar.txt", 16}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sample);
        const fs::path archive = fixtures_dir() / c.sample;
        OMBIX_NEED_FIXTURE(archive);
        // Each answer is either empty or a whole assignment with a space at its end, so it can
        // stand directly in front of OMBIX_EXTRACT_TO.
        for (const char* answer : {"", "OMBIX_ANSWER_PASSWORD=wrong "}) {
            // A new folder for each attempt keeps the leftovers of one run from being taken for
            // those of another.
            TempDir out;
            CommandResult r = run_app(std::string(answer) + "OMBIX_EXTRACT_TO=" + sh_quote(out.path().string()), archive);
            EXPECT_EQ(r.status, 1) << answer << r.output;
            for (const auto& [name, size] : c.files) EXPECT_FALSE(fs::exists(out / name)) << name;
        }
        TempDir out;
        CommandResult r = run_app(std::string("OMBIX_ANSWER_PASSWORD=") + c.password +
                                      " OMBIX_EXTRACT_TO=" + sh_quote(out.path().string()),
                                  archive);
        ASSERT_EQ(r.status, 0) << r.output;
        for (const auto& [name, size] : c.files) {
            ASSERT_TRUE(fs::exists(out / name)) << name;
            // The size shows that the whole member came out; its content is not compared.
            EXPECT_EQ(fs::file_size(out / name), size) << name;
        }
    }
}

TEST(JobRun, ExtractToMatchesBsdtar) {
    OMBIX_REQUIRE_TOOL("zip");
    OMBIX_REQUIRE_TOOL("bsdtar");
    std::vector<fs::path> archives = {fixture().zip, fixture().tzst};
    if (have_tool("7zz")) archives.push_back(fixture().sevenz);
    for (const fs::path& a : archives) {
        TempDir out;
        fs::create_directories(out / "ours");
        fs::create_directories(out / "theirs");
        CommandResult r = run_app("OMBIX_EXTRACT_TO=" + sh_quote((out / "ours").string()), a);
        ASSERT_EQ(r.status, 0) << a << "\n" << r.output;
        // A successful extraction is silent on stderr, so any line here is a failure too.
        EXPECT_EQ(r.output, "") << a;
        run("bsdtar -xf " + sh_quote(a.string()) + " -C " + sh_quote((out / "theirs").string()));
        // The maps compare names, kinds, link targets and contents, but not times or permissions.
        EXPECT_EQ(tree_of(out / "ours"), tree_of(out / "theirs")) << a;
    }
}

TEST(JobRun, ConflictsAreAnsweredByTheScriptOrSkipped) {
    OMBIX_REQUIRE_TOOL("zip");
    TempDir out;
    write_file(out / "text.txt", std::string("mine"));
    // Unanswered: skipped, and the run still ends well. Skipping is an
    // answer, not trouble: no warning is told (the summary keeps the count).
    CommandResult skipped = run_app("OMBIX_EXTRACT_TO=" + sh_quote(out.path().string()), fixture().zip);
    EXPECT_EQ(skipped.status, 0) << skipped.output;
    EXPECT_EQ(read_text(out / "text.txt"), "mine");
    EXPECT_EQ(skipped.output.find("already exists"), std::string::npos) << skipped.output;
    CommandResult kept = run_app("OMBIX_ANSWER_CONFLICT=keepboth,all OMBIX_EXTRACT_TO=" + sh_quote(out.path().string()),
                                 fixture().zip);
    EXPECT_EQ(kept.status, 0) << kept.output;
    EXPECT_EQ(read_text(out / "text.txt"), "mine");
    // The archive has three top-level items, docs, top.bin and text.txt, and the skipped run left
    // just these three. More than four entries therefore means that at least two were added under
    // new names.
    EXPECT_GT(std::distance(fs::directory_iterator(out.path()), fs::directory_iterator()), 4);
    CommandResult replaced =
        run_app("OMBIX_ANSWER_CONFLICT=replace,all OMBIX_EXTRACT_TO=" + sh_quote(out.path().string()), fixture().zip);
    EXPECT_EQ(replaced.status, 0) << replaced.output;
    EXPECT_NE(read_text(out / "text.txt"), "mine");
}

TEST(JobRun, FailuresEndTheRun) {
    OMBIX_REQUIRE_TOOL("zip");
    TempDir out;
    CommandResult locked = run_app("OMBIX_EXTRACT_TO=" + sh_quote(out.path().string()), fixture().locked);
    EXPECT_EQ(locked.status, 1) << locked.output;
    EXPECT_TRUE(locked.output.starts_with("Extraction failed.")) << locked.output;
    CommandResult damaged = run_app("OMBIX_EXTRACT_TO=" + sh_quote(out.path().string()), fixture().damaged);
    EXPECT_EQ(damaged.status, 1) << damaged.output;
    // Asked for, the failure alert is drawn before the run ends as failed.
    fs::path png = out / "error.png";
    // This run extracts into a folder of its own, so files left by the runs above cannot raise a
    // conflict.
    CommandResult drawn = run_app("OMBIX_EXTRACT_TO=" + sh_quote((out / "again").string()) +
                                      " OMBIX_SCREENSHOT_ERROR=" + sh_quote(png.string()),
                                  fixture().damaged);
    EXPECT_EQ(drawn.status, 1) << drawn.output;
    EXPECT_TRUE(drawn.output.starts_with("Extraction failed.")) << drawn.output;
    // A missing picture becomes an empty vector, so the size check reports it. That check must
    // stop the test, because the next line reads the first four bytes.
    auto bytes = fs::exists(png) ? read_file(png) : std::vector<uint8_t>{};
    ASSERT_GT(bytes.size(), 1000u);
    // A PNG file starts with one byte that is not text, followed by the letters PNG at positions 1
    // to 3.
    EXPECT_EQ(std::string(bytes.begin() + 1, bytes.begin() + 4), "PNG");
}

TEST(JobRun, EncryptedCatalogueListsWithTheScriptedPassword) {
    OMBIX_REQUIRE_TOOL("7zz");
    CommandResult r = run_app("OMBIX_QUIT_AFTER_LIST=1 OMBIX_ANSWER_PASSWORD=secret", fixture().hidden7z);
    EXPECT_EQ(r.status, 0) << r.output;
    CommandResult none = run_app("OMBIX_QUIT_AFTER_LIST=1", fixture().hidden7z);
    EXPECT_EQ(none.status, 1) << none.output;
    EXPECT_NE(none.output.find("This archive is protected with a password."), std::string::npos) << none.output;
}

TEST(JobRun, PicturesOfTheDialogs) {
    OMBIX_REQUIRE_TOOL("zip");
    TempDir out;
    struct Shot {
        const char* name;
        // Holds assignments of which the last ends in "=", because the quoted picture path is
        // appended to it.
        std::string env;
        fs::path archive;
    };
    write_file(out / "dest" / "text.txt", std::string("mine"));
    const Shot shots[] = {
        {"password.png", "OMBIX_TEST_AND_QUIT=1 OMBIX_SCREENSHOT_PASSWORD=", fixture().locked},
        {"conflict.png", "OMBIX_EXTRACT_TO=" + sh_quote((out / "dest").string()) + " OMBIX_SCREENSHOT_CONFLICT=",
         fixture().zip},
        {"test.png", "OMBIX_SCREENSHOT_TEST=", fixture().damaged},
    };
    for (const Shot& s : shots) {
        fs::path png = out / s.name;
        std::string env = s.env + sh_quote(png.string());
        // The switch that starts the test goes in front, since the screenshot variable must stay
        // last to receive the path.
        if (std::string(s.name) == "test.png") env = "OMBIX_TEST_AND_QUIT=1 " + env;
        CommandResult r = run_app(env, s.archive);
        // Taking the picture makes the run succeed: the same locked and damaged archives end with
        // 1 in TestAndQuit, where no picture is asked for.
        EXPECT_EQ(r.status, 0) << s.name << "\n" << r.output;
        auto bytes = read_file(png);
        ASSERT_GT(bytes.size(), 1000u) << s.name;
        EXPECT_EQ(std::string(bytes.begin() + 1, bytes.begin() + 4), "PNG") << s.name;
    }
    // The progress picture is taken once, past 30 %, and the job goes on.
    fixture().make_big();
    fs::path progress = out / "progress.png";
    CommandResult r = run_app("OMBIX_EXTRACT_TO=" + sh_quote((out / "big").string()) +
                                  " OMBIX_SCREENSHOT_PROGRESS=" + sh_quote(progress.string()),
                              fixture().big);
    EXPECT_EQ(r.status, 0) << r.output;
    // part7.bin is the last member, so finding it shows that the extraction went on after the
    // picture was taken.
    EXPECT_TRUE(fs::exists(out / "big" / "part7.bin"));
    EXPECT_TRUE(fs::exists(progress));
}

}  // namespace
}  // namespace ombix::test::app_jobs_run_test
