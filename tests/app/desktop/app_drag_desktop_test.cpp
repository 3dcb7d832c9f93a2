// Drag and drop with a real file manager on a virtual X display (Xvfb,
// pcmanfm, xdotool): a row dragged from the archive window onto the file
// manager's folder makes the file there with the archive's bytes, an
// archive dragged from the file manager onto the window opens it, and a
// second ombix hands its files to the running one. Skipped,
// with a message, where those programs are missing (scripts/setup installs
// them).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <map>
#include <regex>
#include <sstream>
#include <thread>

#include "support/test_util.hpp"
#include "desktop_support.hpp"

namespace ombix::test {
namespace {

using namespace std::chrono_literals;
using desktop::Desktop;
using desktop::wait_for;

TEST(DesktopDrag, RowsToTheFileManagerAndArchivesFromIt) {
    for (const char* tool : {"Xvfb", "pcmanfm", "xdotool", "convert", "import", "zip"})
        if (!have_tool(tool)) GTEST_SKIP() << tool << " is missing (scripts/setup installs it)";
    Desktop d;
    ASSERT_TRUE(d.ready()) << d.log("xvfb.log");

    // The archive with the row to drag out, and a folder holding an archive to drop in.
    fs::path in = d.dir() / "in";
    fs::create_directories(in / "docs");
    const std::string readme = "Dragged out of the archive.\n" + std::string(20000, 'r') + "\nend\n";
    write_file(in / "docs" / "readme.txt", readme);
    fs::path archive = d.dir() / "a.zip";
    run("cd " + sh_quote(in.string()) + " && zip -qr " + sh_quote(archive.string()) + " docs");
    fs::path shelf = d.dir() / "shelf";
    fs::create_directories(shelf);
    run("cd " + sh_quote(in.string()) + " && zip -qr " + sh_quote((shelf / "b.zip").string()) + " docs");

    d.start(d.env() + "pcmanfm " + sh_quote(shelf.string()), "pcmanfm.log");
    d.start(d.env() + "OMBIX_METRICS= OMBIX_SELECT=docs/readme.txt " + sh_quote(ombix::test::app_bin().string()) + " " +
                sh_quote(archive.string()),
            "ombix.log");
    std::string files = d.window("shelf");
    ASSERT_FALSE(files.empty()) << d.log("pcmanfm.log");
    std::string ours = d.window("a.zip");
    ASSERT_FALSE(ours.empty()) << d.log("ombix.log");
    std::smatch m;
    std::string log;  // the match points into it
    ASSERT_TRUE(wait_for(
        [&] {
            log = d.log("ombix.log");
            return std::regex_search(log, m, std::regex("OMBIX_SELECTED (-?\\d+) (-?\\d+)"));
        },
        20s))
        << log;
    const int row_x = std::stoi(m[1].str()), row_y = std::stoi(m[2].str());

    // Side by side: the file manager on the left, our window on the right.
    d.x("xdotool windowmove " + files + " 0 0 windowsize " + files + " 700 520");
    d.x("xdotool windowmove " + ours + " 720 0");
    std::this_thread::sleep_for(800ms);
    auto fg = d.geometry(files);
    auto og = d.geometry(ours);
    ASSERT_TRUE(fg.count("X") && og.count("X"));

    // Where pcmanfm shows b.zip: the only thing drawn in its folder view.
    fs::path shot = d.dir() / "screen.png";
    d.x("import -window root " + sh_quote(shot.string()));
    const int vx = fg["X"] + 170, vy = fg["Y"] + 70, vw = fg["WIDTH"] - 180, vh = fg["HEIGHT"] - 110;
    std::string box = d.x("convert " + sh_quote(shot.string()) + " -crop " + std::to_string(vw) + "x" +
                          std::to_string(vh) + "+" + std::to_string(vx) + "+" + std::to_string(vy) +
                          " +repage -fuzz 8% -format '%@' info:");
    ASSERT_TRUE(std::regex_search(box, m, std::regex("(\\d+)x(\\d+)\\+(\\d+)\\+(\\d+)"))) << box;
    const int icon_x = vx + std::stoi(m[3].str()) + std::stoi(m[1].str()) / 2;
    const int icon_y = vy + std::stoi(m[4].str()) + std::stoi(m[2].str()) / 3;

    // An archive dragged from the file manager onto the window opens. It is
    // dropped on the status line: on the list of this editable ZIP it would
    // be added to the archive instead.
    d.drag(icon_x, icon_y, og["X"] + og["WIDTH"] / 2, og["Y"] + og["HEIGHT"] - 10);
    std::string opened = d.window("b.zip");
    EXPECT_FALSE(opened.empty()) << d.log("ombix.log");
    if (!opened.empty()) d.x("xdotool windowmove " + opened + " 720 560");
    std::this_thread::sleep_for(500ms);

    // A row dragged onto the file manager's folder becomes a file there.
    d.drag(og["X"] + row_x, og["Y"] + row_y, fg["X"] + fg["WIDTH"] - 150, fg["Y"] + fg["HEIGHT"] - 120);
    fs::path arrived = shelf / "readme.txt";
    EXPECT_TRUE(wait_for([&] { return fs::exists(arrived) && fs::file_size(arrived) == readme.size(); }, 20s))
        << d.log("ombix.log") << d.log("pcmanfm.log");
    if (fs::exists(arrived)) {
        EXPECT_EQ(read_text(arrived), readme);
    }
    // The receiver copied it from our drag folder, where our copy stays.
    EXPECT_NE(d.log("ombix.log").find("OMBIX_METRIC drag_delivered"), std::string::npos) << d.log("ombix.log");
    bool kept = false;
    for (auto& e : fs::recursive_directory_iterator(d.dir() / "tmp"))
        if (e.path().filename() == "readme.txt" && e.path().parent_path().filename().string().starts_with("drag-"))
            kept = read_text(e.path()) == readme;
    EXPECT_TRUE(kept);
}

// A second ombix hands its arguments to the one running and ends: the
// archive opens in the running one, a folder goes to its New Archive form.
TEST(DesktopHandOver, SecondProcessPassesItsFilesOn) {
    for (const char* tool : {"Xvfb", "xdotool", "zip"})
        if (!have_tool(tool)) GTEST_SKIP() << tool << " is missing (scripts/setup installs it)";
    Desktop d;
    ASSERT_TRUE(d.ready()) << d.log("xvfb.log");
    fs::path in = d.dir() / "in";
    fs::create_directories(in / "docs");
    write_file(in / "docs" / "readme.txt", std::string("handed over\n"));
    fs::path archive = d.dir() / "a.zip";
    run("cd " + sh_quote(in.string()) + " && zip -qr " + sh_quote(archive.string()) + " docs");

    d.start(d.env() + "OMBIX_METRICS= " + sh_quote(ombix::test::app_bin().string()), "first.log");
    ASSERT_FALSE(d.window("Ombix").empty()) << d.log("first.log");
    CommandResult second = run("cd " + sh_quote(d.dir().string()) + " && " + d.env() + "timeout 20 " +
                               sh_quote(ombix::test::app_bin().string()) + " a.zip in/docs 2>&1");
    EXPECT_EQ(second.status, 0) << second.output;
    EXPECT_FALSE(d.window("a.zip").empty()) << d.log("first.log");
    EXPECT_FALSE(d.window("New Archive").empty()) << d.log("first.log");
    EXPECT_NE(d.log("first.log").find("OMBIX_METRIC archive_opened"), std::string::npos) << d.log("first.log");
}

}  // namespace
}  // namespace ombix::test
