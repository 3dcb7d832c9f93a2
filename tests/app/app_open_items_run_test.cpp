// Items named at launch that are no archives (a folder, a text file, the
// `--compress` form) reach the New Archive form, as they do when handed to a
// running ombix.
#include <gtest/gtest.h>

#include "support/png.hpp"
#include "support/test_util.hpp"

namespace ombix::test {
namespace {

std::string offscreen_env(const TempDir& home) {
    return "env -u DISPLAY -u WAYLAND_DISPLAY -u LANGUAGE QT_QPA_PLATFORM=offscreen LANG=C.UTF-8 LC_ALL= "
           "XDG_CONFIG_HOME=" + sh_quote((home / "config").string()) + " TMPDIR=" + sh_quote(home.path().string()) +
           " ";
}

CommandResult launch(const TempDir& home, const std::string& env, const std::vector<std::string>& args) {
    std::string cmd = offscreen_env(home) + env + " timeout 30 " + sh_quote(test::app_bin().string());
    for (const std::string& a : args) cmd += " " + sh_quote(a);
    return run(cmd + " 2>&1 >/dev/null");
}

// Unattended, a form that would wait for a person ends the run with its
// title and status 1; an archive window would stay open until the timeout.
TEST(LaunchItems, ItemsThatAreNoArchivesShowTheForm) {
    TempDir home, d;
    fs::create_directories(d / "folder");
    write_file(d / "folder" / "x.txt", std::string("x"));
    write_file(d / "notes.txt", std::string("notes\n"));
    const struct {
        std::vector<std::string> args;
    } cases[] = {
        {{(d / "folder").string()}},
        {{(d / "notes.txt").string()}},
        {{"--compress", (d / "notes.txt").string(), (d / "folder").string()}},
    };
    for (const auto& c : cases) {
        CommandResult r = launch(home, "", c.args);
        EXPECT_EQ(r.status, 1) << c.args.back() << "\n" << r.output;
        EXPECT_NE(r.output.find("New Archive"), std::string::npos) << c.args.back() << "\n" << r.output;
    }
}

TEST(LaunchItems, CompressDrawsTheFormWithItsItems) {
    OMBIX_REQUIRE_TOOL("zip");
    TempDir home, d;
    write_file(d / "a.txt", std::string("alpha"));
    run("cd " + sh_quote(d.path().string()) + " && zip -q one.zip a.txt");
    // An archive named with --compress is an item to put in, not one to open.
    fs::path png = d / "form.png";
    CommandResult r = launch(home, "OMBIX_SCREENSHOT_CREATE=" + sh_quote(png.string()),
                             {"--compress", (d / "one.zip").string(), (d / "a.txt").string()});
    ASSERT_EQ(r.status, 0) << r.output;
    auto pic = read_png(png);
    ASSERT_TRUE(pic);
    EXPECT_GT(pic->width, 300u);
}

}  // namespace
}  // namespace ombix::test
