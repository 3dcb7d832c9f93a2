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

namespace ombix::test {
namespace {

using namespace std::chrono_literals;

// One virtual display with its programs; every process started here is
// ended by its own id.
class Desktop {
public:
    Desktop() {
        fs::create_directories(dir_ / "home");
        fs::create_directories(dir_ / "config");
        fs::create_directories(dir_ / "runtime");
        fs::create_directories(dir_ / "tmp");
        fs::permissions(dir_ / "runtime", fs::perms::owner_all, fs::perm_options::replace);
        fs::path fd = dir_ / "display";
        start("Xvfb -displayfd 3 -screen 0 1600x1000x24 -nolisten tcp 3>" + sh_quote(fd.string()), "xvfb.log");
        for (int i = 0; i < 100 && display_.empty(); ++i) {
            std::this_thread::sleep_for(100ms);
            std::string n = fs::exists(fd) ? read_text(fd) : "";
            while (!n.empty() && (n.back() == '\n' || n.back() == ' ')) n.pop_back();
            if (!n.empty()) display_ = ":" + n;
        }
    }
    ~Desktop() {
        for (auto it = pids_.rbegin(); it != pids_.rend(); ++it) ::kill(*it, SIGTERM);
    }
    bool ready() const { return !display_.empty(); }
    const fs::path& dir() const { return dir_.path(); }

    std::string env() const {
        return "env -u WAYLAND_DISPLAY -u LANGUAGE -u QT_QPA_PLATFORM DISPLAY=" + display_ +
               " HOME=" + sh_quote((dir_ / "home").string()) + " XDG_CONFIG_HOME=" +
               sh_quote((dir_ / "config").string()) + " XDG_RUNTIME_DIR=" + sh_quote((dir_ / "runtime").string()) +
               " TMPDIR=" + sh_quote((dir_ / "tmp").string()) + " LANG=C.UTF-8 LC_ALL= NO_AT_BRIDGE=1 ";
    }
    // Starts a program in the background, its output in `log` (in the folder).
    void start(const std::string& command, const std::string& log) {
        CommandResult r = run("(" + command + ") >" + sh_quote((dir_ / log).string()) +
                              " 2>&1 </dev/null & echo $!");
        pids_.push_back(static_cast<pid_t>(std::stol(r.output)));
    }
    // Runs `env` plus the command (xdotool, ImageMagick) on the display.
    std::string x(const std::string& command) const { return run(env() + command + " 2>/dev/null").output; }
    std::string log(const std::string& name) const {
        return fs::exists(dir_ / name) ? read_text(dir_ / name) : std::string();
    }

    // The id of the visible window whose title is exactly `title`.
    std::string window(const std::string& title) const {
        for (int i = 0; i < 100; ++i) {
            std::string id = x("xdotool search --onlyvisible --name " + sh_quote("^" + title + "$") + " | head -1");
            while (!id.empty() && id.back() == '\n') id.pop_back();
            if (!id.empty()) return id;
            std::this_thread::sleep_for(100ms);
        }
        return {};
    }
    std::map<std::string, int> geometry(const std::string& id) const {
        std::map<std::string, int> g;
        std::istringstream in(x("xdotool getwindowgeometry --shell " + id));
        for (std::string line; std::getline(in, line);)
            if (auto eq = line.find('='); eq != std::string::npos && eq > 0)
                try {
                    g[line.substr(0, eq)] = std::stoi(line.substr(eq + 1));
                } catch (...) {
                }
        return g;
    }
    // Presses at one point and releases at another, moving in steps as a
    // hand would, so both sides see the drag start, travel and drop.
    void drag(int x0, int y0, int x1, int y1) const {
        auto at = [](int x, int y) { return std::to_string(x) + " " + std::to_string(y); };
        std::string s = "xdotool mousemove " + at(x0, y0) + " sleep 0.3 mousedown 1 sleep 0.3";
        for (int i = 1; i <= 12; ++i)
            s += " mousemove " + at(x0 + (x1 - x0) * i / 12, y0 + (y1 - y0) * i / 12) + " sleep 0.15";
        s += " sleep 0.8 mouseup 1";
        x(s);
    }

private:
    TempDir dir_;
    std::string display_;
    std::vector<pid_t> pids_;
};

template <class F>
bool wait_for(F done, std::chrono::milliseconds limit) {
    for (auto until = std::chrono::steady_clock::now() + limit; !done();) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(100ms);
    }
    return true;
}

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
