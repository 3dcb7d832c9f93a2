// Unattended batch extractions of the real program: OMBIX_EXTRACT_ARCHIVES
// beside each archive (trees compared with bsdtar's, the folder of a single
// item dissolved), a damaged archive in the set, passwords scripted and
// missing, the end of a run without files, the command-line forms of the
// desktop's actions, and pictures of the panel, the result alert and the
// password dialog.
#include <gtest/gtest.h>

#include <map>

#include "support/test_util.hpp"

namespace ombix::test {
namespace {

struct Sources {
    TempDir dir;
    fs::path zip, tgz, sevenz, damaged, locked1, locked2;
    Sources() {
        fs::path in = dir / "in";
        fs::create_directories(in / "docs" / "sub");
        write_file(in / "docs" / "readme.txt", std::string("hello\n"));
        write_file(in / "docs" / "sub" / "deep.md", std::string("# deep\n"));
        write_file(in / "top.bin", random_bytes(70000));
        write_file(in / "text.txt", text_bytes(200000));
        fs::create_directories(in / "b" / "inner");
        write_file(in / "b" / "inner" / "x.txt", std::string("in b\n"));
        write_file(in / "b" / "y.bin", random_bytes(5000, 7));
        write_file(in / "c.txt", text_bytes(3000));
        zip = dir / "a.zip";
        tgz = dir / "b.tar.gz";
        sevenz = dir / "c.7z";
        damaged = dir / "damaged.zip";
        locked1 = dir / "locked1.zip";
        locked2 = dir / "locked2.zip";
        std::string q = sh_quote(in.string());
        // a: several top-level items (its folder stays); b: one folder named
        // like the archive (no doubled level); c: one file (moves up).
        run("cd " + q + " && zip -qr " + sh_quote(zip.string()) + " docs top.bin text.txt");
        run("cd " + q + " && tar -czf " + sh_quote(tgz.string()) + " b");
        if (have_tool("7zz")) run("cd " + q + " && 7zz a -bd -y " + sh_quote(sevenz.string()) + " c.txt >/dev/null");
        run("cd " + q + " && zip -q0 " + sh_quote(damaged.string()) + " text.txt");
        std::vector<uint8_t> bytes = read_file(damaged);
        bytes[bytes.size() / 2] ^= 0x55;
        write_file(damaged, bytes);
        run("cd " + q + " && zip -qr -P secret " + sh_quote(locked1.string()) + " docs");
        run("cd " + q + " && zip -q -P secret " + sh_quote(locked2.string()) + " c.txt top.bin");
    }
};

const Sources& sources() {
    static Sources s;
    return s;
}

// The archives copied into a fresh folder of their own.
struct Work {
    TempDir dir;
    std::vector<fs::path> archives;
    explicit Work(const std::vector<fs::path>& from) {
        for (const fs::path& a : from) {
            fs::copy_file(a, dir / a.filename().string());
            archives.push_back(dir / a.filename().string());
        }
    }
    std::string args() const {
        std::string s;
        for (const fs::path& a : archives) s += " " + sh_quote(a.string());
        return s;
    }
};

// `settings`: lines of the settings file ("OmbixExtractHereFolder=2").
CommandResult run_app(const std::string& env, const std::string& args, const std::string& settings = {}) {
    static TempDir home;
    TempDir config;
    if (!settings.empty()) write_file(config / "Ombix" / "Ombix.ini", "[General]\n" + settings + "\n");
    fs::path config_home = settings.empty() ? home / "config" : config.path();
    std::string cmd = "env -u DISPLAY -u WAYLAND_DISPLAY -u LANGUAGE QT_QPA_PLATFORM=offscreen LANG=C.UTF-8 LC_ALL= "
                      "XDG_CONFIG_HOME=" + sh_quote(config_home.string()) +
                      " TMPDIR=" + sh_quote(home.path().string()) + " HOME=" + sh_quote(home.path().string()) + " " +
                      env + " timeout 60 " + sh_quote(ombix::test::app_bin().string()) + args + " 2>&1 >/dev/null";
    return run(cmd);
}

// Every item below `root` but the archives: its kind and, for files, the content.
std::map<std::string, std::string> tree_of(const fs::path& root, const std::vector<fs::path>& leave_out = {}) {
    std::map<std::string, std::string> out;
    for (auto& e : fs::recursive_directory_iterator(root)) {
        if (std::find(leave_out.begin(), leave_out.end(), e.path()) != leave_out.end()) continue;
        std::string rel = fs::relative(e.path(), root).string();
        if (e.is_symlink()) out[rel] = "link:" + fs::read_symlink(e.path()).string();
        else if (e.is_directory()) out[rel] = "dir";
        else out[rel] = read_text(e.path());
    }
    return out;
}

void bsdtar_into(const fs::path& archive, const fs::path& dest) {
    fs::create_directories(dest);
    run("bsdtar -xf " + sh_quote(archive.string()) + " -C " + sh_quote(dest.string()));
}

TEST(BatchRun, ExtractsEachBesideItselfLikeBsdtar) {
    OMBIX_REQUIRE_TOOL("zip");
    OMBIX_REQUIRE_TOOL("bsdtar");
    OMBIX_REQUIRE_TOOL("7zz");
    Work w({sources().zip, sources().tgz, sources().sevenz});
    CommandResult r = run_app("OMBIX_EXTRACT_ARCHIVES=1", w.args());
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(r.output.starts_with("Extracted 3 archives (")) << r.output;
    EXPECT_NE(r.output.find("\na.zip \u2192 a\nb.tar.gz \u2192 b\nc.7z \u2192 c.txt\n"), std::string::npos) << r.output;
    // a keeps its folder; b's one folder and c's one file stand beside them.
    TempDir theirs;
    bsdtar_into(sources().zip, theirs / "a");
    bsdtar_into(sources().tgz, theirs.path());
    bsdtar_into(sources().sevenz, theirs.path());
    EXPECT_EQ(tree_of(w.dir.path(), w.archives), tree_of(theirs.path()));
}

TEST(BatchRun, ADamagedArchiveEndsTheRunWithStatusOne) {
    OMBIX_REQUIRE_TOOL("zip");
    Work w({sources().zip, sources().damaged, sources().tgz});
    CommandResult r = run_app("OMBIX_EXTRACT_ARCHIVES=1", w.args());
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_TRUE(r.output.starts_with("2 of 3 archives were extracted.\n")) << r.output;
    EXPECT_NE(r.output.find("Not extracted:\ndamaged.zip: The archive is damaged or incomplete. \u2014 "),
              std::string::npos)
        << r.output;
    EXPECT_TRUE(fs::exists(w.dir / "a" / "docs" / "readme.txt"));
    EXPECT_TRUE(fs::exists(w.dir / "b" / "inner" / "x.txt"));

    // Alone, it says what failed.
    Work alone({sources().damaged});
    r = run_app("OMBIX_EXTRACT_ARCHIVES=1", alone.args());
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_TRUE(r.output.starts_with("Extraction failed. The archive is damaged or incomplete.\n")) << r.output;
    EXPECT_FALSE(fs::exists(alone.dir / "damaged"));
}

TEST(BatchRun, PasswordsAndRunsWithoutFiles) {
    OMBIX_REQUIRE_TOOL("zip");
    // One scripted answer opens both archives.
    Work both({sources().locked1, sources().locked2});
    CommandResult ok = run_app("OMBIX_EXTRACT_ARCHIVES=1 OMBIX_ANSWER_PASSWORD=secret", both.args());
    EXPECT_EQ(ok.status, 0) << ok.output;
    EXPECT_EQ(read_text(both.dir / "docs" / "readme.txt"), "hello\n");
    EXPECT_TRUE(fs::exists(both.dir / "locked2" / "c.txt"));
    // Nobody to ask: skipped, and said so; a refused answer is not tried again.
    for (const char* env : {"OMBIX_EXTRACT_ARCHIVES=1", "OMBIX_EXTRACT_ARCHIVES=1 OMBIX_ANSWER_PASSWORD=nope"}) {
        Work w({sources().locked1, sources().zip});
        CommandResult r = run_app(env, w.args());
        EXPECT_EQ(r.status, 1) << env << "\n" << r.output;
        EXPECT_NE(r.output.find("locked1.zip: No password given."), std::string::npos) << r.output;
        EXPECT_FALSE(fs::exists(w.dir / "locked1")) << env;
        EXPECT_FALSE(fs::exists(w.dir / "docs")) << env;
    }
    // No regular file among the arguments: a usage line and status 2.
    TempDir empty;
    CommandResult none = run_app("OMBIX_EXTRACT_ARCHIVES=1", " " + sh_quote(empty.path().string()));
    EXPECT_EQ(none.status, 2) << none.output;
    EXPECT_TRUE(none.output.starts_with("usage: ")) << none.output;
}

TEST(BatchRun, StraightIntoTheArchivesFolderNothingIsLost) {
    OMBIX_REQUIRE_TOOL("zip");
    Work w({sources().zip, sources().tgz});
    write_file(w.dir / "top.bin", std::string("the user's own"));
    // Nobody answers: existing items are skipped, said so, and kept.
    CommandResult r = run_app("OMBIX_EXTRACT_ARCHIVES=1", w.args(), "OmbixExtractHereFolder=2");
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("a.zip \u2192 " + w.dir.path().string() + " (1 item left out)"),
              std::string::npos)
        << r.output;
    EXPECT_EQ(read_text(w.dir / "top.bin"), "the user's own");
    EXPECT_EQ(read_text(w.dir / "docs" / "readme.txt"), "hello\n");
    EXPECT_TRUE(fs::exists(w.dir / "b" / "inner" / "x.txt"));
    // A scripted answer replaces.
    write_file(w.dir / "top.bin", std::string("the user's own"));
    r = run_app("OMBIX_EXTRACT_ARCHIVES=1 OMBIX_ANSWER_CONFLICT=replace,all", w.args(), "OmbixExtractHereFolder=2");
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(read_file(w.dir / "top.bin"), read_file(sources().dir / "in" / "top.bin"));
}

TEST(BatchRun, CommandLineForms) {
    OMBIX_REQUIRE_TOOL("zip");
    Work here({sources().zip, sources().tgz});
    CommandResult r = run_app("", " --extract-here" + here.args());
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(fs::exists(here.dir / "a" / "top.bin"));
    EXPECT_TRUE(fs::exists(here.dir / "b" / "y.bin"));

    Work to({sources().zip, sources().tgz});
    fs::path dest = to.dir / "out";
    fs::create_directory(dest);
    r = run_app("", " --extract-to=" + sh_quote(dest.string()) + to.args());
    EXPECT_EQ(r.status, 0) << r.output;
    // Places away from the archive are named by their whole path.
    EXPECT_NE(r.output.find("a.zip \u2192 " + (dest / "a").string() + "\n"), std::string::npos) << r.output;
    EXPECT_TRUE(fs::exists(dest / "a" / "docs" / "sub" / "deep.md"));
    EXPECT_TRUE(fs::exists(dest / "b" / "inner" / "x.txt"));

    // Nothing to extract, or a panel nobody can answer: the run ends.
    r = run_app("", " --extract-here " + sh_quote(to.dir.path().string()));
    EXPECT_EQ(r.status, 2) << r.output;
    r = run_app("", " --extract-to" + to.args());
    EXPECT_EQ(r.status, 1) << r.output;
}

TEST(BatchRun, Pictures) {
    OMBIX_REQUIRE_TOOL("zip");
    TempDir out;
    struct Shot {
        const char* file;
        std::string env;
        std::vector<fs::path> archives;
    };
    const Shot shots[] = {
        // The panel at the second of three archives, then the run goes on.
        {"progress.png", "OMBIX_SCREENSHOT_PROGRESS=", {sources().zip, sources().tgz, sources().damaged}},
        {"result.png", "OMBIX_SCREENSHOT_BATCH=", {sources().zip, sources().damaged, sources().locked1}},
        {"done.png", "OMBIX_SCREENSHOT_BATCH=", {sources().zip, sources().tgz}},
        {"password.png", "OMBIX_SCREENSHOT_BATCH_PASSWORD=", {sources().zip, sources().locked1}},
        {"result-de.png", "LANGUAGE=de OMBIX_SCREENSHOT_BATCH=", {sources().zip, sources().damaged}},
    };
    for (const Shot& s : shots) {
        Work w(s.archives);
        fs::path png = out / s.file;
        CommandResult r = run_app("OMBIX_EXTRACT_ARCHIVES=1 " + s.env + sh_quote(png.string()), w.args());
        EXPECT_TRUE(r.status == 0 || r.status == 1) << s.file << "\n" << r.output;
        ASSERT_TRUE(fs::exists(png)) << s.file << "\n" << r.output;
        std::vector<uint8_t> bytes = read_file(png);
        ASSERT_GT(bytes.size(), 8u);
        EXPECT_EQ(bytes[1], 'P');
    }
}

}  // namespace
}  // namespace ombix::test
