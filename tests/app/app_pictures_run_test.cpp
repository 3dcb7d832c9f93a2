// Pictures of the Info, Settings, About and change-log windows drawn by
// unattended runs of the real program, in English and German, light and
// dark (OMBIX_APPEARANCE): each run ends by itself with status 0 and leaves
// a picture whose background has the appearance's colour.
#include <gtest/gtest.h>

#include "support/png.hpp"
#include "support/test_util.hpp"

namespace ombix::test::app_pictures_run_test {
namespace {

const fs::path& archive() {
    static TempDir dir;
    static fs::path zip = [] {
        fs::create_directories(dir / "in" / "docs");
        write_file(dir / "in" / "docs" / "readme.txt", std::string(4000, 'r'));
        write_file(dir / "in" / "photo.bin", random_bytes(3000));
        fs::path z = dir / "Holiday Photos.zip";
        run("cd " + sh_quote((dir / "in").string()) + " && zip -qr " + sh_quote(z.string()) + " docs photo.bin");
        return z;
    }();
    return zip;
}

CommandResult run_app(const std::string& env, const std::string& args) {
    TempDir home;
    std::string cmd = "env -u DISPLAY -u WAYLAND_DISPLAY -u LANGUAGE -u LC_ALL -u LC_MESSAGES QT_QPA_PLATFORM=offscreen "
                      "LANG=C.UTF-8 XDG_CONFIG_HOME=" + sh_quote((home / "config").string()) +
                      " TMPDIR=" + sh_quote(home.path().string()) + " " + env + " timeout 30 " +
                      sh_quote(ombix::test::app_bin().string()) + " " + args + " 2>&1 >/dev/null";
    return run(cmd);
}

// Draws the window named by the variable in each language and appearance,
// and checks the picture's top-left background.
void check_pictures(const std::string& variable, const std::string& args) {
    for (const char* lang : {"en", "de"})
        for (const char* appearance : {"light", "dark"}) {
            SCOPED_TRACE(variable + " " + lang + " " + appearance);
            TempDir dir;
            fs::path png = dir / "window.png";
            CommandResult r = run_app(std::string("LANGUAGE=") + lang + " OMBIX_APPEARANCE=" + appearance + " " +
                                          variable + "=" + sh_quote(png.string()),
                                      args);
            ASSERT_EQ(r.status, 0) << r.output;
            EXPECT_EQ(r.output, "");
            auto pic = read_png(png);
            ASSERT_TRUE(pic);
            EXPECT_GT(pic->width, 200u);
            EXPECT_GT(pic->height, 100u);
            int luma = pic->at(2, 2).luma();
            if (std::string(appearance) == "dark") {
                EXPECT_LT(luma, 80);
            } else {
                EXPECT_GT(luma, 180);
            }
        }
}

TEST(Pictures, InfoWindow) {
    OMBIX_REQUIRE_TOOL("zip");
    check_pictures("OMBIX_SCREENSHOT_INFO", sh_quote(archive().string()));
}

TEST(Pictures, SettingsWindow) { check_pictures("OMBIX_SCREENSHOT_SETTINGS", ""); }

TEST(Pictures, AboutWindow) { check_pictures("OMBIX_SCREENSHOT_ABOUT", ""); }

TEST(Pictures, ChangelogWindow) { check_pictures("OMBIX_SCREENSHOT_TEXT", ""); }

}  // namespace
}  // namespace ombix::test::app_pictures_run_test
