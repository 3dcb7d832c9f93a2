// Unattended runs of opening items and of the preview window: a file opens
// from its copy in the shared open folder (same bytes), an archive inside
// the archive opens in a window of its own and lists, an encrypted item
// opens with a scripted password and a refused one ends the run, and the
// preview window draws a text, a picture and any other item (pictures kept
// in the test's folder; OMBIX_KEEP_SHOTS=DIR keeps copies for a look).
#include <gtest/gtest.h>

#include <regex>

#include "support/test_util.hpp"

namespace ombix::test::app_preview_run_test {
namespace {

struct Fixture {
    TempDir dir;
    fs::path zip, locked;
    Fixture() {
        fs::path in = dir / "in";
        fs::create_directories(in / "docs");
        write_file(in / "docs" / "readme.txt", std::string("Hello from inside the archive.\nSecond line.\n"));
        write_file(in / "data.dat", random_bytes(5000, 3));
        std::string q = sh_quote(in.string());
        run("cd " + q + " && zip -q inner.zip docs/readme.txt");
        if (have_tool("convert"))
            run("cd " + q + " && convert -size 320x200 gradient:'#1e6fd9-#f2c14e' -fill white -draw 'circle 160,100 160,150' "
                "photo.png");
        zip = dir / "a.zip";
        locked = dir / "locked.zip";
        run("cd " + q + " && zip -qr " + sh_quote(zip.string()) + " docs data.dat inner.zip" +
            (fs::exists(in / "photo.png") ? " photo.png" : ""));
        run("cd " + q + " && zip -qr -P secret " + sh_quote(locked.string()) + " docs");
    }
};

const Fixture& fixture() {
    static Fixture f;
    return f;
}

CommandResult run_app(const std::string& env, const fs::path& archive, const TempDir& home) {
    std::string cmd = "env -u DISPLAY -u WAYLAND_DISPLAY -u LANGUAGE QT_QPA_PLATFORM=offscreen LANG=C.UTF-8 LC_ALL= "
                      "XDG_CONFIG_HOME=" + sh_quote((home / "config").string()) +
                      " TMPDIR=" + sh_quote(home.path().string()) + " " + env + " timeout 60 " +
                      sh_quote(ombix::test::app_bin().string()) + " " + sh_quote(archive.string()) + " 2>&1 >/dev/null";
    return run(cmd);
}

// The path after "OMBIX_OPENED <kind> ".
std::optional<fs::path> opened(const std::string& out, const std::string& kind) {
    std::smatch m;
    std::regex re("OMBIX_OPENED " + kind + " ([^\n]+)");
    if (!std::regex_search(out, m, re)) return std::nullopt;
    return fs::path(m[1].str());
}

TEST(OpenItem, AFileOpensFromItsCopyAndAnArchiveInAWindow) {
    OMBIX_REQUIRE_TOOL("zip");
    const Fixture& f = fixture();
    struct Case {
        std::string item;
        std::string kind;
        std::string listed;  // the nested window's entry count
    };
    const Case cases[] = {
        {"docs/readme.txt", "file", ""},
        {"data.dat", "file", ""},
        {"inner.zip", "archive", "OMBIX_LISTED 1"},  // its one entry, docs/readme.txt
    };
    for (const Case& c : cases) {
        TempDir home;
        CommandResult r = run_app("OMBIX_SELECT=" + sh_quote(c.item) + " OMBIX_OPEN_ITEM=1", f.zip, home);
        EXPECT_EQ(r.status, 0) << c.item << "\n" << r.output;
        auto path = opened(r.output, c.kind);
        ASSERT_TRUE(path) << c.item << "\n" << r.output;
        // The copy lies in the shared open folder and outlives the window.
        EXPECT_NE(path->string().find("/Ombix/"), std::string::npos) << *path;
        EXPECT_NE(path->string().find("-open/open-"), std::string::npos) << *path;
        EXPECT_EQ(read_file(*path), read_file(f.dir / "in" / c.item)) << c.item;
        if (!c.listed.empty()) {
            EXPECT_NE(r.output.find(c.listed), std::string::npos) << r.output;
        }
    }
}

TEST(OpenItem, AnEncryptedItemOpensWithItsPasswordOnly) {
    OMBIX_REQUIRE_TOOL("zip");
    const Fixture& f = fixture();
    {
        TempDir home;
        CommandResult r = run_app("OMBIX_SELECT=docs/readme.txt OMBIX_OPEN_ITEM=1 OMBIX_ANSWER_PASSWORD=secret", f.locked, home);
        EXPECT_EQ(r.status, 0) << r.output;
        auto path = opened(r.output, "file");
        ASSERT_TRUE(path) << r.output;
        EXPECT_EQ(read_text(*path), "Hello from inside the archive.\nSecond line.\n");
    }
    {
        TempDir home;
        CommandResult r = run_app("OMBIX_SELECT=docs/readme.txt OMBIX_OPEN_ITEM=1 OMBIX_ANSWER_PASSWORD=wrong", f.locked, home);
        EXPECT_EQ(r.status, 1) << r.output;
        EXPECT_FALSE(opened(r.output, "file")) << r.output;
    }
}

TEST(PreviewWindow, DrawsTextPicturesAndOtherItems) {
    OMBIX_REQUIRE_TOOL("zip");
    const Fixture& f = fixture();
    std::vector<std::string> items = {"docs/readme.txt", "data.dat"};
    if (fs::exists(f.dir / "in" / "photo.png")) items.push_back("photo.png");
    for (const std::string& item : items) {
        TempDir home;
        fs::path shot = home / "preview.png";
        CommandResult r = run_app("OMBIX_SELECT=" + sh_quote(item) + " OMBIX_SCREENSHOT_PREVIEW=" + sh_quote(shot.string()),
                        f.zip, home);
        EXPECT_EQ(r.status, 0) << item << "\n" << r.output;
        ASSERT_TRUE(fs::exists(shot)) << item << "\n" << r.output;
        auto png = read_file(shot);
        ASSERT_GT(png.size(), 24u);
        EXPECT_EQ(std::string(png.begin() + 1, png.begin() + 4), "PNG");
        // Width and height from the IHDR chunk: the preview window's size.
        auto be32 = [&](size_t at) { return (png[at] << 24) | (png[at + 1] << 16) | (png[at + 2] << 8) | png[at + 3]; };
        EXPECT_GE(be32(16), 400);
        EXPECT_GE(be32(20), 300);
        if (const char* keep = std::getenv("OMBIX_KEEP_SHOTS")) {
            std::string name = fs::path(item).filename().string() + ".png";
            fs::copy_file(shot, fs::path(keep) / ("preview-" + name), fs::copy_options::overwrite_existing);
        }
    }
}

}  // namespace
}  // namespace ombix::test::app_preview_run_test
