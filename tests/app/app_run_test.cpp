// Unattended runs of the ombix program under the offscreen platform: the
// menu dump, the launch metrics (with no image plugin loaded before the
// first frame) and the launch screenshot.
#include <gtest/gtest.h>

#include <sstream>

#include "support/test_util.hpp"

namespace ombix::test::app_run_test {
namespace {

// Runs ombix with a fresh settings folder and temporary folder, nothing
// else of the caller's environment that could change what it shows.
CommandResult run_app(const std::string& env, const std::string& args = "") {
    static TempDir home;
    std::string cmd = "env -u DISPLAY -u WAYLAND_DISPLAY -u LANGUAGE QT_QPA_PLATFORM=offscreen LANG=C.UTF-8 LC_ALL= "
                      "XDG_CONFIG_HOME=" + sh_quote((home / "config").string()) +
                      " TMPDIR=" + sh_quote(home.path().string()) + " " + env + " timeout 20 " +
                      sh_quote(ombix::test::app_bin().string()) + " " + args + " 2>&1 >/dev/null";
    return run(cmd);
}

TEST(UnattendedRun, MenuDumpShowsTheTreeAndExits) {
    CommandResult r = run_app("OMBIX_DUMP_MENU=1");
    ASSERT_EQ(r.status, 0) << r.output;
    auto lines = lines_of(r.output);
    ASSERT_EQ(lines.size(), 39u) << r.output;
    EXPECT_EQ(lines[0], "Ombix  ");
    EXPECT_EQ(lines[1], "  About Ombix  ");
    EXPECT_EQ(lines[2], "  Settings…  Ctrl+,");
    auto has = [&](const std::string& l) { return std::find(lines.begin(), lines.end(), l) != lines.end(); };
    EXPECT_TRUE(has("File  "));
    EXPECT_TRUE(has("  Extract Here  Ctrl+Shift+E"));
    EXPECT_TRUE(has("  Extract Archives…  Ctrl+Alt+E"));
    EXPECT_FALSE(has("  Hide Others  Ctrl+Alt+H"));  // macOS only
    EXPECT_TRUE(has("  Rename…  F2"));
    EXPECT_TRUE(has("  Delete  Del"));
    EXPECT_TRUE(has("Help  "));
    for (const std::string& l : lines) EXPECT_NE(l.find_first_not_of(" "), std::string::npos) << "blank line";
}

TEST(UnattendedRun, LaunchMetricsThenExit) {
    CommandResult r = run_app("OMBIX_METRICS= OMBIX_EXIT_AFTER_LAUNCH=1");
    ASSERT_EQ(r.status, 0) << r.output;
    std::vector<std::string> names;
    for (const std::string& l : lines_of(r.output)) {
        ASSERT_TRUE(l.starts_with("OMBIX_METRIC ")) << "stray line: " << l;
        std::istringstream in(l.substr(13));
        std::string name, value;
        in >> name >> value;
        names.push_back(name);
        EXPECT_EQ(value.size() - value.find('.'), 2u) << l;  // one decimal
    }
    EXPECT_EQ(names, (std::vector<std::string>{"main", "shared_application", "will_finish", "menu", "did_finish",
                                                "window_built", "window_shown", "window_visible"}));
}

// The first window is built and drawn without loading any image-format
// plugin, and the plugin-folder mirror that makes it so is gone after.
TEST(UnattendedRun, LaunchLoadsNoImagePlugin) {
    TempDir home;
    std::string cmd = "env -u DISPLAY -u WAYLAND_DISPLAY QT_QPA_PLATFORM=offscreen LANG=C.UTF-8 LC_ALL= XDG_CONFIG_HOME=" +
                      sh_quote((home / "config").string()) + " TMPDIR=" + sh_quote(home.path().string()) +
                      " OMBIX_METRICS=1 OMBIX_EXIT_AFTER_LAUNCH=1 LD_DEBUG=files timeout 20 " + sh_quote(ombix::test::app_bin().string()) +
                      " 2>&1 >/dev/null";
    CommandResult r = run(cmd);
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("OMBIX_METRIC window_visible"), std::string::npos);
    EXPECT_NE(r.output.find("qt6/plugins/platforms/libqoffscreen"), std::string::npos);  // the trace works
    EXPECT_EQ(r.output.find("/imageformats/"), std::string::npos);
    std::vector<std::string> left;
    for (auto& e : fs::directory_iterator(home / "Ombix")) left.push_back(e.path().filename().string());
    EXPECT_TRUE(left.empty()) << left.front();
}

TEST(UnattendedRun, LaunchScreenshotIsAPicture) {
    TempDir dir;
    fs::path png = dir / "launch.png";
    CommandResult r = run_app("OMBIX_METRICS=1 OMBIX_SCREENSHOT=" + sh_quote(png.string()));
    ASSERT_EQ(r.status, 0) << r.output;
    auto bytes = read_file(png);
    ASSERT_GT(bytes.size(), 1000u);
    EXPECT_EQ(std::string(bytes.begin() + 1, bytes.begin() + 4), "PNG");
}

}  // namespace
}  // namespace ombix::test::app_run_test
