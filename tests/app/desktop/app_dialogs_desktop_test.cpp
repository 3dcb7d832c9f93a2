// Dialogs on a real display with a window manager (Xvfb and Openbox),
// where the offscreen pictures cannot show what goes wrong: the Compress
// action's form stays where it is when a check fails, and its launch ends
// once the archive is made; a first launch with a folder shows that form
// alone; the batch password question that follows a failed archive is as
// large as its laid-out text, keeps every line of it whole when the window
// manager is asked to shrink it, and does not hold up a SIGTERM. Skipped,
// with a message, where Xvfb, openbox, xdotool, xwininfo, zip or
// ImageMagick's import are missing.
#include <gtest/gtest.h>

#include <signal.h>

#include "desktop_support.hpp"
#include "support/png.hpp"
#include "support/test_util.hpp"

namespace ombix::test {
namespace {

using namespace std::chrono_literals;
using desktop::Desktop;
using desktop::wait_for;

bool skip_without_tools() {
    for (const char* tool : {"Xvfb", "openbox", "xdotool", "xwininfo", "zip"})
        if (!have_tool(tool)) return true;
    return false;
}

bool running(pid_t pid) { return ::kill(pid, 0) == 0; }

// A real window manager on the display, given a second to take it over.
void start_window_manager(Desktop& d) {
    d.start(d.env() + "openbox", "openbox.log");
    std::this_thread::sleep_for(1s);
}

// Where the window manager put the client area of a window.
struct Area {
    int x = 0, y = 0, width = 0, height = 0;
};
Area area_of(const Desktop& d, const std::string& id) {
    Area a;
    std::istringstream in(d.x("xwininfo -id " + id));
    for (std::string line; std::getline(in, line);) {
        auto value = [&](const char* key) -> std::optional<int> {
            auto at = line.find(key);
            if (at == std::string::npos) return std::nullopt;
            return std::stoi(line.substr(at + std::string_view(key).size()));
        };
        if (auto v = value("Absolute upper-left X:")) a.x = *v;
        if (auto v = value("Absolute upper-left Y:")) a.y = *v;
        if (auto v = value("Width:")) a.width = *v;
        if (auto v = value("Height:")) a.height = *v;
    }
    return a;
}

std::string ombix(const Desktop& d, const std::string& args) {
    return d.env() + sh_quote(test::app_bin().string()) + " " + args;
}

TEST(DesktopDialogs, CompressFormStaysInPlaceAndItsLaunchEnds) {
    if (skip_without_tools()) GTEST_SKIP() << "Xvfb, openbox, xdotool, xwininfo or zip is missing";
    Desktop d;
    ASSERT_TRUE(d.ready()) << d.log("xvfb.log");
    start_window_manager(d);
    fs::path w = d.dir() / "w";
    fs::create_directories(w);
    write_file(w / "x.txt", std::string("x\n"));

    pid_t app = d.start(ombix(d, "--compress " + sh_quote((w / "x.txt").string())), "ombix.log");
    std::string form = d.window("New Archive");
    ASSERT_FALSE(form.empty()) << d.log("ombix.log");
    std::this_thread::sleep_for(500ms);
    const Area before = area_of(d, form);

    // A name with "/" is refused; the form stays open, where it was.
    d.x("xdotool windowactivate --sync " + form + " key ctrl+a type a/b");
    d.x("xdotool key Return");
    std::this_thread::sleep_for(1s);
    d.x("xdotool key Return");  // the alert's OK
    std::this_thread::sleep_for(1s);
    ASSERT_EQ(d.window("New Archive"), form);
    const Area after = area_of(d, form);
    EXPECT_EQ(after.x, before.x);
    EXPECT_EQ(after.y, before.y);

    d.x("xdotool windowactivate --sync " + form + " key ctrl+a type made");
    d.x("xdotool key Return");
    EXPECT_TRUE(wait_for([&] { return fs::exists(w / "made.zip"); }, 20s)) << d.log("ombix.log");
    // Nothing else is open: the panel closes and the application ends.
    EXPECT_TRUE(wait_for([&] { return !running(app); }, 20s)) << "ombix still runs after the action's job";
}

// A first launch with a folder shows the New Archive form, as a folder
// handed to a running ombix does, and nothing else; closing the form ends
// the run.
TEST(DesktopDialogs, FirstLaunchWithAFolderShowsOnlyTheForm) {
    if (skip_without_tools()) GTEST_SKIP() << "Xvfb, openbox, xdotool, xwininfo or zip is missing";
    Desktop d;
    ASSERT_TRUE(d.ready()) << d.log("xvfb.log");
    start_window_manager(d);
    fs::path folder = d.dir() / "photos";
    fs::create_directories(folder);
    write_file(folder / "x.txt", std::string("x\n"));

    const pid_t app = d.start(ombix(d, sh_quote(folder.string())), "ombix.log");
    std::string form = d.window("New Archive");
    ASSERT_FALSE(form.empty()) << d.log("ombix.log");
    std::this_thread::sleep_for(1s);
    std::string windows = d.x("xdotool search --onlyvisible --pid " + std::to_string(app));
    while (!windows.empty() && windows.back() == '\n') windows.pop_back();
    EXPECT_EQ(windows, form) << "another window beside the form";
    d.x("xdotool windowactivate --sync " + form + " key Escape");
    EXPECT_TRUE(wait_for([&] { return !running(app); }, 20s)) << "ombix still runs after its form closed";
}

// The rows of a picture that hold ink (dark text or lines), as runs from
// the top: each run's first row and height.
struct InkRun {
    uint32_t top = 0, height = 0;
    bool operator==(const InkRun&) const = default;
    friend void PrintTo(const InkRun& r, std::ostream* out) { *out << "{top " << r.top << ", height " << r.height << "}"; }
};
std::vector<InkRun> ink_runs(const Picture& p) {
    std::vector<InkRun> runs;
    for (uint32_t y = 0; y < p.height; ++y) {
        bool ink = false;
        for (uint32_t x = 0; x < p.width && !ink; ++x) ink = p.at(x, y).luma() < 100;
        if (!ink) continue;
        if (!runs.empty() && runs.back().top + runs.back().height == y)
            ++runs.back().height;
        else
            runs.push_back({y, 1});
    }
    return runs;
}
// The text lines above the password field: the runs before the field's
// one-row frame, with their places relative to the first.
std::vector<InkRun> text_lines(const Picture& p) {
    std::vector<InkRun> lines;
    for (const InkRun& r : ink_runs(p)) {
        if (r.height <= 2) break;
        lines.push_back(r);
    }
    for (size_t i = lines.size(); i-- > 0;) lines[i].top -= lines.front().top;
    return lines;
}
// No ink in the outermost pixels: nothing is cut off at the window's edge.
bool clear_edges(const Picture& p) {
    for (uint32_t y = 0; y < p.height; ++y)
        for (uint32_t x = 0; x < p.width; ++x)
            if ((x < 2 || y < 2 || x + 2 >= p.width || y + 2 >= p.height) && p.at(x, y).luma() < 100) return false;
    return true;
}

TEST(DesktopDialogs, BatchPasswordQuestionFitsItsText) {
    if (skip_without_tools() || !have_tool("import"))
        GTEST_SKIP() << "Xvfb, openbox, xdotool, xwininfo, zip or import is missing";
    TempDir dir;
    write_file(dir / "secret.txt", std::string("hidden\n"));
    // A damaged archive first, then one that asks for its password.
    run("cd " + sh_quote(dir.path().string()) +
        " && zip -q -P pw locked.zip secret.txt && cp locked.zip broken.zip && truncate -s 60 broken.zip");
    const std::string files = sh_quote((dir / "broken.zip").string()) + " " + sh_quote((dir / "locked.zip").string());

    // The size the dialog's layout asks for, drawn offscreen.
    fs::path reference = dir / "reference.png";
    run("env QT_QPA_PLATFORM=offscreen LANG=C.UTF-8 XDG_CONFIG_HOME=" + sh_quote((dir / "cfg").string()) +
        " OMBIX_SCREENSHOT_BATCH_PASSWORD=" + sh_quote(reference.string()) + " " +
        sh_quote(test::app_bin().string()) + " --extract-here " + files);
    auto wanted = read_png(reference);
    ASSERT_TRUE(wanted);

    Desktop d;
    ASSERT_TRUE(d.ready()) << d.log("xvfb.log");
    start_window_manager(d);
    const pid_t app = d.start(ombix(d, "--extract-here " + files), "ombix.log");
    std::string dialog = d.window("Password");
    ASSERT_FALSE(dialog.empty()) << d.log("ombix.log");
    std::this_thread::sleep_for(1s);
    const Area shown = area_of(d, dialog);
    // The window manager gave it at least the room its text needs.
    EXPECT_GE(shown.width, static_cast<int>(wanted->width) - 2);
    EXPECT_GE(shown.height, static_cast<int>(wanted->height) - 2);
    const fs::path first = d.dir() / "shown.png";
    d.x("import -window " + dialog + " PNG24:" + sh_quote(first.string()));
    // Asked to shrink it (as a window manager may when it places a dialog),
    // it keeps the height its wrapped lines need.
    d.x("xdotool windowsize " + dialog + " 200 40");
    std::this_thread::sleep_for(1s);
    const fs::path squeezed = d.dir() / "squeezed.png";
    d.x("import -window " + dialog + " PNG24:" + sh_quote(squeezed.string()));

    // Every line of its text lies inside, whole, where the layout put it:
    // the same lines with the same heights and gaps as in the picture
    // drawn offscreen, and no ink at the window's edges.
    const std::vector<InkRun> lines = text_lines(*wanted);
    ASSERT_GE(lines.size(), 3u);  // the bold line and the wrapped explanation
    for (const fs::path& picture : {first, squeezed}) {
        SCOPED_TRACE(picture.filename().string());
        auto got = read_png(picture);
        ASSERT_TRUE(got) << "no picture of the dialog";
        EXPECT_EQ(text_lines(*got), lines);
        EXPECT_TRUE(clear_edges(*got));
    }
    // A session's end (SIGTERM) while the question is open ends the run:
    // the batch stops waiting for an answer that cannot come.
    ::kill(app, SIGTERM);
    EXPECT_TRUE(wait_for([&] { return !running(app); }, 15s)) << "ombix still runs after SIGTERM";
    if (const char* keep = std::getenv("OMBIX_KEEP_PICTURES")) {
        std::error_code ec;
        fs::copy_file(first, fs::path(keep) / "batch-password-openbox.png", fs::copy_options::overwrite_existing, ec);
        fs::copy_file(squeezed, fs::path(keep) / "batch-password-openbox-shrunk.png",
                      fs::copy_options::overwrite_existing, ec);
        fs::copy_file(reference, fs::path(keep) / "batch-password-offscreen.png", fs::copy_options::overwrite_existing,
                      ec);
    }
}

}  // namespace
}  // namespace ombix::test
