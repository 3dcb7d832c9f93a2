// Unattended runs of creating and editing: OMBIX_CREATE_TO writing ZIP and
// tar.zst archives that bsdtar reads back as the inputs, failing creates
// that exit 1 and leave nothing, OMBIX_EDIT adding, deleting and renaming
// in a ZIP that unzip then tests, an archive that cannot be edited, a quit
// (SIGTERM) during an edit or a create that leaves the archive as it was and
// no temporary file, and the pictures of the form, the panel that picks its
// items and the edit dialogs.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "support/png.hpp"
#include "support/test_util.hpp"
#include "support/tree_snapshot.hpp"

namespace ombix::test {
namespace {

// The environment of every run: no display, our own settings and
// temporary folders, English unless the case says otherwise.
std::string base_env(const TempDir& home) {
    // Callers append their own assignments after this prefix, and for env the later assignment of
    // a variable wins. A case that adds LANG=de_DE.UTF-8 therefore overrides the LANG given here.
    // The string ends in a blank so that the next assignment or command can follow directly.
    return "env -u DISPLAY -u WAYLAND_DISPLAY -u LANGUAGE QT_QPA_PLATFORM=offscreen LANG=C.UTF-8 LC_ALL= "
           "XDG_CONFIG_HOME=" + sh_quote((home / "config").string()) + " TMPDIR=" + sh_quote(home.path().string()) +
           " ";
}

// Runs the application to its end and returns its exit status and what it wrote to stderr. The
// static home is shared by all calls in this test program, so settings saved by one run are there
// for the next. A run that hangs is ended by timeout after 60 seconds, and its status is then not
// the 0 or 1 that the tests expect.
CommandResult run_ombix(const std::string& env, const std::vector<fs::path>& args) {
    static TempDir home;
    std::string cmd = base_env(home) + env + " timeout 60 " + sh_quote(ombix::test::app_bin().string());
    for (const fs::path& a : args) cmd += " " + sh_quote(a.string());
    // The order of the redirections matters: stderr is first pointed at the captured stream, then
    // stdout alone is dropped. Swapped, both would go to /dev/null and every check of r.output
    // would see nothing.
    return run(cmd + " 2>&1 >/dev/null");
}

// Looks only at the direct children of dir, so a caller must pass the folder in which the archive
// itself is written.
std::vector<std::string> leftovers(const fs::path& dir) {
    std::vector<std::string> out;
    for (auto& e : fs::directory_iterator(dir))
        if (e.path().filename().string().ends_with(".tmp")) out.push_back(e.path().filename().string());
    return out;
}

struct Inputs {
    TempDir dir;
    fs::path in;
    Inputs() {
        in = dir / "in";
        fs::create_directories(in / "docs" / "sub");
        write_file(in / "docs" / "readme.txt", std::string("hello\n"));
        write_file(in / "docs" / "sub" / "deep.md", text_bytes(30000));
        write_file(in / "top.bin", random_bytes(70000));
        // The target is relative to the folder of the link, so the link also resolves in the
        // extracted copy and does not point back into the original tree.
        fs::create_symlink("docs/readme.txt", in / "link");
    }
};

TEST(CreateRun, ArchivesReadBackAsTheirInputs) {
    OMBIX_REQUIRE_TOOL("bsdtar");
    Inputs i;
    for (const char* name : {"out.zip", "out.tar.zst"}) {
        fs::path archive = i.dir / name;
        CommandResult r = run_ombix("OMBIX_CREATE_TO=" + sh_quote(archive.string()), {i.in});
        ASSERT_EQ(r.status, 0) << name << ": " << r.output;
        // Only stderr is captured, so this says that a successful create reports nothing there.
        EXPECT_EQ(r.output, "");
        // Each archive is unpacked into a folder of its own, here out.zip.x and out.tar.zst.x. In
        // a shared folder, files from the first archive could hide a gap in the second.
        fs::path out = i.dir / (std::string(name) + ".x");
        fs::create_directories(out);
        ASSERT_EQ(run("bsdtar -xf " + sh_quote(archive.string()) + " -C " + sh_quote(out.string())).status, 0);
        EXPECT_EQ(contents(out / "in"), contents(i.in)) << name;
    }
    EXPECT_TRUE(leftovers(i.dir.path()).empty());
    // The existing archive is replaced, not refused.
    CommandResult again = run_ombix("OMBIX_CREATE_TO=" + sh_quote((i.dir / "out.zip").string()), {i.in / "top.bin"});
    EXPECT_EQ(again.status, 0) << again.output;
    // The listing holds top.bin alone: the entries of the first out.zip are gone rather than
    // merged, and the input is stored under its last path component.
    EXPECT_EQ(run("bsdtar -tf " + sh_quote((i.dir / "out.zip").string())).output, "top.bin\n");
}

TEST(CreateRun, FailuresExitOneAndLeaveNothing) {
    Inputs i;
    struct Case {
        std::string archive;
        std::vector<fs::path> inputs;
        std::string says;
    };
    // In turn: a format that is read but not written, an input that does not exist, no inputs at
    // all, and a target folder that is missing. None of them may leave a file under the archive's
    // name.
    const Case cases[] = {
        {"out.7z", {i.in}, "Ombix opens 7z archives but does not create them"},
        {"out.zip", {i.dir / "missing"}, "nothing to add"},
        {"out.zip", {}, "nothing to add"},
        {"no-such-folder/out.tar.gz", {i.in}, "Could not create the archive"},
    };
    for (const Case& c : cases) {
        CommandResult r = run_ombix("OMBIX_CREATE_TO=" + sh_quote((i.dir / c.archive).string()), c.inputs);
        EXPECT_EQ(r.status, 1) << c.archive;
        EXPECT_NE(r.output.find(c.says), std::string::npos) << r.output;
        EXPECT_TRUE(r.output.starts_with("Could not create the archive: ")) << r.output;
        EXPECT_FALSE(fs::exists(i.dir / c.archive)) << c.archive;
    }
    EXPECT_TRUE(leftovers(i.dir.path()).empty());
    // A name without an archive suffix is an ordinary launch (here: the
    // menu dump), and nothing is written.
    CommandResult plain = run_ombix("OMBIX_CREATE_TO=" + sh_quote((i.dir / "out.txt").string()) + " OMBIX_DUMP_MENU=1",
                                    {i.in / "top.bin"});
    EXPECT_EQ(plain.status, 0);
    // run_ombix drops stdout, so finding the title here also shows that the menu dump goes to
    // stderr.
    EXPECT_NE(plain.output.find("New Archive"), std::string::npos);
    EXPECT_FALSE(fs::exists(i.dir / "out.txt"));
}

// A small ZIP made by the zip tool, so the edit tests start from an archive that the application
// did not write itself. Next to it lies new.txt, which is outside the archive and ready to be
// added.
struct Zip {
    TempDir dir;
    fs::path zip;
    Zip() {
        fs::create_directories(dir / "in" / "docs");
        write_file(dir / "in" / "docs" / "a.txt", std::string(3000, 'a'));
        write_file(dir / "in" / "docs" / "b.txt", std::string("bee"));
        write_file(dir / "in" / "top.txt", std::string("top"));
        write_file(dir / "new.txt", std::string("new"));
        zip = dir / "a.zip";
        // Changing into the folder first keeps the entry names relative: docs/, docs/a.txt,
        // docs/b.txt and top.txt, without the temporary path.
        run("cd " + sh_quote((dir / "in").string()) + " && zip -qr " + sh_quote(zip.string()) + " docs top.txt");
    }
    // One name per line, folders with a trailing slash. Sorting makes the comparison independent
    // of the order in which an edit writes its entries.
    std::string names() const { return run("unzip -Z1 " + sh_quote(zip.string()) + " | sort").output; }
};

TEST(EditRun, AddDeleteRenameThenUnzipTests) {
    OMBIX_REQUIRE_TOOL("unzip");
    Zip z;
    struct Step {
        std::string edit;
        std::string names;
    };
    // Row 0 is the folder docs (folders first), then top.txt once docs is gone.
    const Step steps[] = {
        {"add:" + (z.dir / "new.txt").string(), "docs/\ndocs/a.txt\ndocs/b.txt\nnew.txt\ntop.txt\n"},
        {"rename:papers", "new.txt\npapers/\npapers/a.txt\npapers/b.txt\ntop.txt\n"},
        {"delete", "new.txt\ntop.txt\n"},
        {"rename:renamed.txt", "renamed.txt\ntop.txt\n"},
    };
    // The steps share one archive, so each starts from the result of the one before, and their
    // order cannot be changed. Rename and delete act on row 0: docs becomes papers together with
    // its children, delete then removes papers, and row 0 is now new.txt, which becomes
    // renamed.txt.
    for (const Step& s : steps) {
        CommandResult r = run_ombix("OMBIX_EDIT=" + sh_quote(s.edit), {z.zip});
        ASSERT_EQ(r.status, 0) << s.edit << ": " << r.output;
        EXPECT_EQ(run("unzip -tq " + sh_quote(z.zip.string())).status, 0) << s.edit;
        EXPECT_EQ(z.names(), s.names) << s.edit;
    }
    // The content "new" proves that the last rename hit the file added in the first step and kept
    // its data.
    EXPECT_EQ(run("unzip -p " + sh_quote(z.zip.string()) + " renamed.txt").output, "new");
    EXPECT_TRUE(leftovers(z.dir.path()).empty());
}

TEST(EditRun, RefusalsEndTheRunAndChangeNothing) {
    OMBIX_REQUIRE_TOOL("unzip");
    Zip z;
    const std::vector<uint8_t> before = read_file(z.zip);
    struct Case {
        std::string edit;
        fs::path archive;
    };
    fs::path tgz = z.dir / "a.tar.gz";
    run("tar -czf " + sh_quote(tgz.string()) + " -C " + sh_quote((z.dir / "in").string()) + " docs");
    const Case cases[] = {
        {"delete", tgz},                        // not ZIP
        {"add:" + z.zip.string(), z.zip},       // the archive into itself
        {"rename:top.txt", z.zip},              // row 0 (docs) onto an existing name
        {"rename:a/b", z.zip},
        {"add:" + (z.dir / "missing").string(), z.zip},
    };
    // With no display to show a message, a refused edit has to end with status 1 and some text on
    // stderr. A run that waited for an answer would be ended by the timeout with another status.
    for (const Case& c : cases) {
        CommandResult r = run_ombix("OMBIX_EDIT=" + sh_quote(c.edit), {c.archive});
        EXPECT_EQ(r.status, 1) << c.edit << ": " << r.output;
        EXPECT_FALSE(r.output.empty()) << c.edit;
    }
    // Compared byte for byte, so rewriting the archive with equal content but other bytes would
    // fail too.
    EXPECT_EQ(read_file(z.zip), before);
    EXPECT_TRUE(leftovers(z.dir.path()).empty());
}

TEST(EditRun, PasswordAskedThenTheSameEditRunsAgain) {
    OMBIX_REQUIRE_TOOL("7zz");
    Zip z;
    fs::path locked = z.dir / "locked.zip";
    run("cd " + sh_quote((z.dir / "in").string()) + " && zip -qr -P secret " + sh_quote(locked.string()) + " docs");
    const std::vector<uint8_t> before = read_file(locked);
    // The same command serves all three runs below. Only the password variable put in front of it
    // changes, so a different outcome can come only from the answer.
    const std::string add = "OMBIX_EDIT=" + sh_quote("add:" + (z.dir / "new.txt").string());
    // No answer, then a wrong one: the archive is unchanged, and the run says so.
    for (const char* answer : {"", "OMBIX_ANSWER_PASSWORD=wrong "}) {
        CommandResult r = run_ombix(answer + add, {locked});
        EXPECT_EQ(r.status, 1) << answer;
        EXPECT_NE(r.output.find("Cancelled. The archive is unchanged."), std::string::npos) << r.output;
        EXPECT_EQ(read_file(locked), before);
    }
    CommandResult r = run_ombix("OMBIX_ANSWER_PASSWORD=secret " + add, {locked});
    ASSERT_EQ(r.status, 0) << r.output;
    // Testing with the password reads every entry, so the encrypted docs entries must still
    // decrypt after the edit. The next line then reads the added file back.
    EXPECT_EQ(run("7zz t -psecret " + sh_quote(locked.string()) + " >/dev/null").status, 0);
    EXPECT_EQ(run("7zz e -so -psecret " + sh_quote(locked.string()) + " new.txt 2>/dev/null").output, "new");
}

// Starts ombix, waits until its job has made its temporary file beside
// `watch`, and sends SIGTERM; returns false when the job ended first.
bool quit_during_job(const std::string& env, const std::vector<fs::path>& args, const fs::path& folder) {
    static TempDir home;
    // exec replaces the shell, and env and taskset replace themselves in the same way, so the
    // forked pid ends up being the application and SIGTERM reaches it directly. That is why
    // timeout, which stays as a parent process, is not used here. Pinned to one CPU, the job also
    // takes longer and its temporary file is easier to catch.
    std::string cmd = "exec " + base_env(home) + env + " taskset -c 0 " + sh_quote(ombix::test::app_bin().string());
    for (const fs::path& a : args) cmd += " " + sh_quote(a.string());
    cmd += " >/dev/null 2>&1";
    pid_t pid = ::fork();
    // The child does nothing but exec. If that fails, _exit leaves without running the exit
    // handlers or flushing the stdio buffers copied from the test process.
    if (pid == 0) {
        ::execl("/bin/sh", "sh", "-c", cmd.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    bool seen = false;
    // Up to 3000 polls with pauses of 2 ms, so about 6 seconds at least. If no temporary file
    // turns up in that time, the run is still terminated and reaped below, and the result is false
    // as well.
    for (int i = 0; i < 3000 && !seen; ++i) {
        seen = !leftovers(folder).empty();
        int status;
        // WNOHANG only asks whether the child has ended. If it has, this call has already reaped
        // it, so the function must return before the kill below, as the pid may by then belong to
        // another process.
        if (!seen && ::waitpid(pid, &status, WNOHANG) == pid) return false;
        if (!seen) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ::kill(pid, SIGTERM);
    // The blocking wait makes sure the process is gone before the caller looks at the folder;
    // otherwise its cleanup could still be under way.
    int status = 0;
    ::waitpid(pid, &status, 0);
    return seen;
}

TEST(QuitRun, DuringAnEditOrACreateLeavesNothingBehind) {
    OMBIX_REQUIRE_TOOL("unzip");
    Zip z;
    // 48 << 20 is 50331648 bytes. Random data hardly compresses, so the job has that much to write
    // and stays busy long enough to be interrupted.
    write_file(z.dir / "big.bin", random_bytes(48 << 20, 7));
    const std::vector<uint8_t> before = read_file(z.zip);
    if (!quit_during_job("OMBIX_EDIT=" + sh_quote("add:" + (z.dir / "big.bin").string()), {z.zip}, z.dir.path()))
        GTEST_SKIP() << "the edit ended before it could be interrupted";
    EXPECT_EQ(read_file(z.zip), before);
    EXPECT_TRUE(leftovers(z.dir.path()).empty());

    fs::path archive = z.dir / "new.tar.zst";
    if (!quit_during_job("OMBIX_CREATE_TO=" + sh_quote(archive.string()), {z.dir / "big.bin"}, z.dir.path()))
        GTEST_SKIP() << "the create ended before it could be interrupted";
    // Unlike the edit above there was no earlier archive to keep, so nothing at all may exist
    // under the final name.
    EXPECT_FALSE(fs::exists(archive));
    EXPECT_TRUE(leftovers(z.dir.path()).empty());
}

TEST(PicturesRun, FormAndEditDialogs) {
    Zip z;
    struct Case {
        std::string env;
        std::vector<fs::path> args;
        const char* picture;
    };
    const std::string de = "LANGUAGE=de LANG=de_DE.UTF-8 ";
    // Each env string ends in the bare name of a screenshot variable; the loop appends "=" and the
    // path of the picture. The first case thus becomes OMBIX_SCREENSHOT_CREATE='.../form.png'.
    const Case cases[] = {
        {"OMBIX_SCREENSHOT_CREATE", {z.dir / "in" / "docs", z.dir / "new.txt"}, "form.png"},
        {de + "OMBIX_CREATE_SPLIT='6:1,5 GB' OMBIX_SCREENSHOT_CREATE", {z.dir / "new.txt"}, "form-de.png"},
        {"OMBIX_EDIT=rename OMBIX_SCREENSHOT_RENAME", {z.zip}, "rename.png"},
        {de + "OMBIX_EDIT=rename OMBIX_SCREENSHOT_RENAME", {z.zip}, "rename-de.png"},
        {"OMBIX_EDIT=delete OMBIX_SCREENSHOT_CONFIRM", {z.zip}, "confirm.png"},
        {de + "OMBIX_EDIT=delete OMBIX_SCREENSHOT_CONFIRM", {z.zip}, "confirm-de.png"},
    };
    const std::vector<uint8_t> before = read_file(z.zip);
    for (const Case& c : cases) {
        fs::path png = z.dir / c.picture;
        CommandResult r = run_ombix(c.env + "=" + sh_quote(png.string()), c.args);
        EXPECT_EQ(r.status, 0) << c.picture << ": " << r.output;
        auto pic = read_png(png);
        // ASSERT stops the test when the picture is missing or unreadable, because the next line
        // dereferences it.
        ASSERT_TRUE(pic) << c.picture;
        EXPECT_GT(pic->width, 200u) << c.picture;
    }
    EXPECT_EQ(read_file(z.zip), before);  // a picture, not an edit

    // The window after the edit.
    fs::path edited = z.dir / "edited.png";
    CommandResult r = run_ombix("OMBIX_EDIT=rename:x.txt OMBIX_SCREENSHOT_EDITED=" + sh_quote(edited.string()), {z.zip});
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(read_png(edited));
    // This time the edit is carried out: row 0, the folder docs, becomes x.txt and its children
    // move with it.
    EXPECT_NE(z.names().find("x.txt/a.txt"), std::string::npos);
}

// The panel that picks the items, opened on the folder the run starts in,
// in English and German; drawing it ends the run.
TEST(PicturesRun, ChooserPanel) {
    Inputs in;
    static TempDir home;
    for (const char* lang : {"en", "de"}) {
        SCOPED_TRACE(lang);
        fs::path png = in.dir / (std::string("choose-") + lang + ".png");
        std::string env = std::string("LANGUAGE=") + lang + (std::string(lang) == "de" ? " LANG=de_DE.UTF-8" : "");
        // Built by hand instead of through run_ombix because the run has to start inside the input
        // folder, which the panel then shows. The redirections are in the same order, so r.output
        // is again stderr only.
        CommandResult r = run("cd " + sh_quote(in.in.string()) + " && " + base_env(home) + env +
                              " OMBIX_SCREENSHOT_CHOOSE=" + sh_quote(png.string()) + " timeout 60 " +
                              sh_quote(ombix::test::app_bin().string()) + " 2>&1 >/dev/null");
        EXPECT_EQ(r.status, 0) << r.output;
        auto pic = read_png(png);
        ASSERT_TRUE(pic);
        EXPECT_GT(pic->width, 300u);
        EXPECT_GT(pic->height, 200u);
    }
}

}  // namespace
}  // namespace ombix::test
