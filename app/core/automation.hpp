// Unattended runs and measurement: the metric lines on standard error, the
// main-loop stall monitor, the process's footprint, the menu-dump line
// format and the quit rule. The OMBIX_* variables themselves are read once,
// into the record of automation_record.hpp.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace ombix::app::automation {

// An unsigned 32-bit decimal ("+" allowed, digits only), as OMBIX_CYCLE holds.
std::optional<uint32_t> parse_u32(std::string_view s);

// Milliseconds since the process started (0 when /proc cannot tell).
double process_ms();
// Writes one whole line to standard error under the process's lock.
void write_line(std::string_view line);
// "OMBIX_METRIC <name> <value with one decimal>" when OMBIX_METRICS is set.
void metric(std::string_view name);
void metric_value(std::string_view name, double ms);
std::string metric_line(std::string_view name, double value, int decimals);

// Resident plus swapped memory of this process, in bytes (0 when unknown).
uint64_t footprint_bytes();
// Hands freed heap memory back to the system.
void relieve_memory();

// The main-loop stall monitor. The platform layer reports when the loop
// wakes, when it is about to sleep, and other points of a busy stretch
// (`Tick`); stretches after arming longer than before are reported as
// max_stall_ms, those over 8 ms as stall_ms. Times are nanoseconds on a
// monotonic clock, never 0.
class StallMonitor {
public:
    enum class Activity { AfterWaiting, BeforeWaiting, Tick };
    using Writer = std::function<void(std::string_view line)>;

    explicit StallMonitor(Writer w) : write_(std::move(w)) {}

    void observe(Activity a, uint64_t now_ns);
    void arm();
    // At exit: closes the open stretch and reports it; gives up when the
    // lock is held.
    void finish(uint64_t now_ns);

    uint64_t longest() const { return longest_; }

private:
    enum class State { Off, Armed, Measuring };
    void close_stretch(uint64_t now_ns, bool change_nothing_else);

    Writer write_;
    std::mutex lock_;
    uint64_t busy_since_ = 0;
    uint64_t longest_ = 0;
    uint64_t reported_ = 0;
    State state_ = State::Off;
};

uint64_t monotonic_ns();
// The process-wide monitor (writing to standard error).
StallMonitor& stall_monitor();

// The menu-dump line: two blanks per depth, the title, two blanks, the shortcut.
std::string menu_line(int depth, std::string_view title, std::string_view shortcut);

// Whether the application should end now: no archive window registered, no
// window visible or minimised, no batch running, and no reopen cycle.
struct QuitInputs {
    size_t archive_windows = 0;
    bool any_window_shown = false;
    size_t running_batches = 0;
    bool cycle = false;
};
bool should_quit(const QuitInputs& in);

}  // namespace ombix::app::automation
