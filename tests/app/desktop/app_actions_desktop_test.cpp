// The file-manager actions of the build tree (share/file-manager/actions,
// as `cmake --install` puts them) driven for real in PCManFM on a virtual
// display: right-click on two archives of different kinds → Extract Here
// extracts both beside themselves; right-click on two text files →
// Compress… shows the New Archive form with them. Skipped, with a message,
// where Xvfb, pcmanfm, xdotool or libfm's actions module are missing
// (scripts/setup installs them).
#include <gtest/gtest.h>

#include <algorithm>

#include "desktop_support.hpp"
#include "support/png.hpp"
#include "support/test_util.hpp"

namespace ombix::test {
namespace {

using namespace std::chrono_literals;
using desktop::Desktop;
using desktop::wait_for;

bool have_libfm_actions() {
    for (const char* lib : {"/usr/lib/x86_64-linux-gnu/libfm/modules/gtk-menu-actions.so",
                            "/usr/lib/aarch64-linux-gnu/libfm/modules/gtk-menu-actions.so",
                            "/usr/lib/libfm/modules/gtk-menu-actions.so"})
        if (fs::exists(lib)) return true;
    return false;
}

// PCManFM on `folder`, finding our actions in the build tree and "ombix"
// beside them on PATH; returns its window.
// PCManFM keeps one process per display: `pid` is ended before the next.
std::string file_manager(Desktop& d, const fs::path& folder, const std::string& env, pid_t& pid) {
    fs::path bin = test::app_bin().parent_path();
    pid = d.start(d.env() + "XDG_DATA_HOME=" + sh_quote((d.dir() / "data").string()) +
                " XDG_DATA_DIRS=" + sh_quote((bin / "share").string() + ":/usr/share") +
                " PATH=" + sh_quote(bin.string()) + ":\"$PATH\" " + env + " pcmanfm --no-desktop " +
                sh_quote(folder.string()),
            "pcmanfm-" + folder.filename().string() + ".log");
    return d.window(folder.filename().string());
}

// Selects everything in the window and opens the context menu on its first
// icon (top left of the folder view). Opened by the mouse, the menu selects
// nothing: Up starts at its last item (Properties) and walks up over ours,
// which come just above it.
void context_menu_on_all(const Desktop& d, const std::string& window) {
    auto g = d.geometry(window);
    const int x = g["X"], y = g["Y"];
    d.x("xdotool mousemove " + std::to_string(x + 400) + " " + std::to_string(y + 300) + " click 1 sleep 0.3 key ctrl+a sleep 0.3");
    d.x("xdotool mousemove " + std::to_string(x + 207) + " " + std::to_string(y + 100) + " click 3 sleep 0.8");
}

TEST(DesktopActions, ExtractHereAndCompressFromPcmanfm) {
    for (const char* tool : {"Xvfb", "pcmanfm", "xdotool", "zip", "tar"})
        if (!have_tool(tool)) GTEST_SKIP() << tool << " is missing (scripts/setup installs it)";
    if (!have_libfm_actions()) GTEST_SKIP() << "libfm-modules is missing (PCManFM shows no actions without it)";
    fs::path actions = test::app_bin().parent_path() / "share" / "file-manager" / "actions";
    ASSERT_TRUE(fs::exists(actions / "ombix-extract-here.desktop"));
    Desktop d;
    ASSERT_TRUE(d.ready()) << d.log("xvfb.log");

    fs::path w = d.dir() / "w";
    fs::create_directories(w);
    write_file(w / "a.txt", std::string("hello\n"));
    write_file(w / "b.txt", std::string("world!\n"));
    run("cd " + sh_quote(w.string()) + " && zip -q one.zip a.txt && tar czf two.tar.gz b.txt && rm a.txt b.txt");

    pid_t fm = 0;
    std::string window = file_manager(d, w, "", fm);
    ASSERT_FALSE(window.empty()) << d.log("pcmanfm-w.log");
    std::this_thread::sleep_for(1s);
    context_menu_on_all(d, window);
    d.x("xdotool key Up Up Up Return");  // Properties, Extract To…, Extract Here
    EXPECT_TRUE(wait_for([&] { return fs::exists(w / "a.txt") && fs::exists(w / "b.txt"); }, 20s))
        << "not extracted beside themselves\n" << d.log("pcmanfm-w.log");
    if (fs::exists(w / "b.txt")) {
        EXPECT_EQ(read_text(w / "b.txt"), "world!\n");
    }
    // One item each: moved up beside its archive, no folder left behind
    // (the folder goes a moment after its item has moved).
    EXPECT_TRUE(wait_for([&] { return !fs::exists(w / "one") && !fs::exists(w / "two"); }, 10s))
        << "a folder named after an archive is left";

    d.stop(fm);  // with the ombix it started, whose panel is still open

    // The form draws itself into the file named and ends its run.
    fs::path c = d.dir() / "c";
    fs::create_directories(c);
    write_file(c / "x.txt", std::string("x"));
    write_file(c / "y.txt", std::string("y"));
    fs::path png = d.dir() / "compress.png";
    window = file_manager(d, c, "OMBIX_SCREENSHOT_CREATE=" + sh_quote(png.string()), fm);
    ASSERT_FALSE(window.empty()) << d.log("pcmanfm-c.log");
    std::this_thread::sleep_for(1s);
    context_menu_on_all(d, window);
    d.x("xdotool key Up Up Return");  // Properties, Compress…
    EXPECT_TRUE(wait_for([&] { return read_png(png).has_value(); }, 20s)) << d.log("pcmanfm-c.log");
    // The form holds both files: it looks as the one that
    // `ombix --compress x.txt y.txt` draws offscreen.
    fs::path reference = d.dir() / "reference.png";
    run("cd " + sh_quote(c.string()) + " && env -u DISPLAY QT_QPA_PLATFORM=offscreen LANG=C.UTF-8 LC_ALL= XDG_CONFIG_HOME=" +
        sh_quote((d.dir() / "ref-config").string()) + " OMBIX_SCREENSHOT_CREATE=" + sh_quote(reference.string()) +
        " " + sh_quote(test::app_bin().string()) + " --compress " + sh_quote((c / "x.txt").string()) + " " +
        sh_quote((c / "y.txt").string()));
    // Compared between the name field (focused only on the real display)
    // and the buttons (laid out a little lower there): the place, the
    // choices and the line that counts the items.
    auto pic = read_png(png);
    auto want = read_png(reference);
    ASSERT_TRUE(pic && want);
    ASSERT_EQ(pic->width, want->width);
    const uint32_t bottom = std::min(pic->height, want->height);
    ASSERT_GT(bottom, 100u);
    bool same = true;
    for (uint32_t y = 60; y + 40 < bottom; ++y)
        for (uint32_t x = 0; x < want->width; ++x) same = same && pic->at(x, y) == want->at(x, y);
    EXPECT_TRUE(same) << "the form differs from the one for x.txt and y.txt";
    if (const char* keep = std::getenv("OMBIX_KEEP_PICTURES")) {
        std::error_code ec;
        fs::copy_file(png, fs::path(keep) / "compress-pcmanfm.png", fs::copy_options::overwrite_existing, ec);
        fs::copy_file(reference, fs::path(keep) / "compress-offscreen.png", fs::copy_options::overwrite_existing, ec);
    }
}

}  // namespace
}  // namespace ombix::test
