// A virtual X display (Xvfb) for the tests that drive ombix beside a real
// file manager with xdotool: its environment (own home, settings, runtime
// and temporary folders), programs started in the background each in a
// process group of its own (ended by that group's id, with what they
// started), window lookup and geometry, and a drag made as a hand would.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/test_util.hpp"

namespace ombix::test::desktop {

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
        // -noreset: by default the server resets when its last client
        // leaves, and drops whoever connects meanwhile ("Cannot open
        // display" for a program started while xdotool polls).
        start("Xvfb -displayfd 3 -screen 0 1600x1000x24 -nolisten tcp -noreset 3>" + sh_quote(fd.string()),
              "xvfb.log");
        for (int i = 0; i < 100 && display_.empty(); ++i) {
            std::this_thread::sleep_for(100ms);
            std::string n = fs::exists(fd) ? read_text(fd) : "";
            if (n.empty() || n.back() != '\n') continue;  // not all written yet
            while (!n.empty() && (n.back() == '\n' || n.back() == ' ')) n.pop_back();
            if (!n.empty()) display_ = ":" + n;
        }
        // Ready once it answers a client.
        bool answers = false;
        for (int i = 0; i < 100 && !display_.empty() && !answers; ++i) {
            answers = run(env() + "xdotool getdisplaygeometry >/dev/null 2>&1").status == 0;
            if (!answers) std::this_thread::sleep_for(100ms);
        }
        if (!answers) display_.clear();
    }
    ~Desktop() {
        for (auto it = pids_.rbegin(); it != pids_.rend(); ++it) {
            ::kill(-*it, SIGTERM);
            ::kill(*it, SIGTERM);
        }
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
    pid_t start(const std::string& command, const std::string& log) {
        CommandResult r = run("(exec setsid " + command + ") >" + sh_quote((dir_ / log).string()) +
                              " 2>&1 </dev/null & echo $!");
        pids_.push_back(static_cast<pid_t>(std::stol(r.output)));
        return pids_.back();
    }
    // Ends a program started here, with everything it started, and waits a
    // moment for its windows to go.
    void stop(pid_t pid) {
        ::kill(-pid, SIGTERM);
        ::kill(pid, SIGTERM);
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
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
inline bool wait_for(F done, std::chrono::milliseconds limit) {
    for (auto until = std::chrono::steady_clock::now() + limit; !done();) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(100ms);
    }
    return true;
}

}  // namespace ombix::test::desktop
