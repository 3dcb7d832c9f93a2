/*
 * Writes metric lines to standard error and measures how long the main loop stays busy. metric and
 * metric_value check the record's metrics flag, then go through metric_line to write_line, whose
 * mutex keeps lines of different threads apart. StallMonitor turns timestamped loop events into
 * stretch lengths and reports through the writer it was given, without looking at that flag. It
 * measures nothing until arm has been called and the loop has woken after that.
 */
#include "app/core/automation.hpp"

#include <malloc.h>
#include <time.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "app/core/automation_record.hpp"

namespace ombix::app::automation {

std::optional<uint32_t> parse_u32(std::string_view s) {
    // from_chars accepts no plus sign, so one is taken off here: "+7" gives 7, while "+", "-1",
    // "7x" and 4294967296 give none.
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    uint32_t v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
    return v;
}

namespace {

// The process start in seconds since boot: field 22 of /proc/self/stat,
// in clock ticks.
std::optional<double> process_start_seconds() {
    static const std::optional<double> start = []() -> std::optional<double> {
        std::ifstream self("/proc/self/stat");
        std::string line;
        if (!std::getline(self, line)) return std::nullopt;
        // The command name may hold blanks; fields count from after ')'.
        size_t close = line.rfind(')');
        if (close == std::string::npos) return std::nullopt;
        // Skipping the bracket and the blank after it makes the stream start at field 3.
        std::istringstream rest(line.substr(close + 2));
        std::string field;
        // Field 3 is the state; the start time is field 22.
        for (int i = 3; i < 22; ++i) rest >> field;
        // The loop has consumed fields 3 to 21, so the next value is field 22.
        unsigned long long ticks = 0;
        if (!(rest >> ticks)) return std::nullopt;
        long hz = ::sysconf(_SC_CLK_TCK);
        if (hz <= 0) return std::nullopt;
        return static_cast<double>(ticks) / static_cast<double>(hz);
    }();
    return start;
}

std::mutex& stderr_lock() {
    static std::mutex m;
    return m;
}

}  // namespace

double process_ms() {
    auto start = process_start_seconds();
    if (!start) return 0;
    // The start is counted on the boot clock, so the present is too.
    timespec ts;
    ::clock_gettime(CLOCK_BOOTTIME, &ts);
    double now = static_cast<double>(ts.tv_sec) * 1000.0 + static_cast<double>(ts.tv_nsec) / 1e6;
    double ms = now - *start * 1000.0;
    return ms < 0 ? 0 : ms;
}

void write_line(std::string_view line) {
    std::lock_guard g(stderr_lock());
    // Text and line break are joined first so that they leave in a single write call.
    std::string whole(line);
    whole += '\n';
    // A failed write (closed pipe) is a lost diagnostic, nothing more.
    (void)!::write(STDERR_FILENO, whole.data(), whole.size());
}

std::string metric_line(std::string_view name, double value, int decimals) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*f", decimals, value);
    std::string out = "OMBIX_METRIC ";
    out += name;
    out += ' ';
    out += buf;
    return out;
}

void metric_value(std::string_view name, double ms) {
    if (current().metrics) write_line(metric_line(name, ms, 1));
}

void metric(std::string_view name) {
    if (current().metrics) write_line(metric_line(name, process_ms(), 1));
}

uint64_t footprint_bytes() {
    std::ifstream f("/proc/self/smaps_rollup");
    std::string key;
    uint64_t total = 0;
    // Each pass takes the first word of a line and drops the rest, so the header line passes
    // harmlessly. Values are in kB: "Rss: 2048 kB" adds 2097152 bytes.
    while (f >> key) {
        uint64_t kb = 0;
        if (key == "Rss:" || key == "Swap:") {
            f >> kb;
            total += kb * 1024;
        }
        f.ignore(1 << 20, '\n');
    }
    return total;
}

void relieve_memory() { ::malloc_trim(0); }

uint64_t monotonic_ns() {
    static const auto base = std::chrono::steady_clock::now();
    auto d = std::chrono::steady_clock::now() - base;
    // The added 1 keeps the first result above 0, the value busy_since_ uses for "no open
    // stretch".
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count()) + 1;
}

namespace {
constexpr uint64_t kStallNs = 8'000'000;
double to_ms(uint64_t ns) { return static_cast<double>(ns) / 1e6; }
}  // namespace

// The caller must hold lock_. The stretch is closed even when it is not measured. With 10 ms as
// the last reported maximum, a stretch of 12 ms writes both lines and one of 9 ms writes only
// stall_ms.
void StallMonitor::close_stretch(uint64_t now, bool) {
    uint64_t s = busy_since_;
    busy_since_ = 0;
    if (s == 0 || state_ != State::Measuring) return;
    uint64_t d = now - s;
    if (d > longest_) longest_ = d;
    // Ticks may have raised longest_ without a line, so the comparison is with the value last
    // written.
    if (longest_ > reported_) {
        reported_ = longest_;
        write_(metric_line("max_stall_ms", to_ms(longest_), 2));
    }
    if (d > kStallNs) write_(metric_line("stall_ms", to_ms(d), 2));
}

void StallMonitor::observe(Activity a, uint64_t now) {
    std::lock_guard g(lock_);
    switch (a) {
    case Activity::AfterWaiting:
        // Measuring begins at a wake, so the stretch in which arm was called is not counted.
        if (state_ == State::Armed) state_ = State::Measuring;
        busy_since_ = now;
        return;
    case Activity::BeforeWaiting: close_stretch(now, false); return;
    case Activity::Tick: break;
    }
    // A tick with no open stretch opens one, as when work runs before the first wake is reported.
    if (busy_since_ == 0) {
        busy_since_ = now;
        return;
    }
    if (state_ != State::Measuring) return;
    uint64_t d = now - busy_since_;
    if (d > longest_) longest_ = d;
    // Reports a stretch that is still running, so a hang shows before it ends. The doubling limits
    // the lines: after 10 ms has been reported, the next comes above 20 ms.
    if (longest_ > kStallNs && longest_ > 2 * reported_) {
        reported_ = longest_;
        write_(metric_line("max_stall_ms", to_ms(longest_), 2));
    }
}

void StallMonitor::arm() {
    std::lock_guard g(lock_);
    longest_ = 0;
    reported_ = 0;
    state_ = State::Armed;
}

void StallMonitor::finish(uint64_t now) {
    // Waiting could hang the exit if the lock's holder no longer runs, so the last report is given
    // up instead.
    std::unique_lock g(lock_, std::try_to_lock);
    if (!g.owns_lock()) return;
    close_stretch(now, true);
}

StallMonitor& stall_monitor() {
    static StallMonitor m([](std::string_view line) { write_line(line); });
    return m;
}

std::string menu_line(int depth, std::string_view title, std::string_view shortcut) {
    std::string out(static_cast<size_t>(depth) * 2, ' ');
    out += title;
    out += "  ";
    out += shortcut;
    return out;
}

bool should_quit(const QuitInputs& in) {
    return in.archive_windows == 0 && !in.any_window_shown && in.running_batches == 0 && !in.cycle;
}

}  // namespace ombix::app::automation
