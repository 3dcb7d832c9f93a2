/*
 * Passes snapshots of the shared counters to the caller's sink and keeps the error that a parallel
 * run will return. Workers report through the throttled path, which gives up rather than waits,
 * while report() takes the lock and always calls the sink.
 */
#include "engine/base/progress.hpp"

#include <utility>

namespace ombix {

ProgressEvent Progress::event(std::optional<std::string_view> name) const {
    uint64_t t = total();
    return ProgressEvent{t != kNoTotal, t, done(), items(), name};
}

// Called with lock_ held, so the sink must not call report() on the same object.
void Progress::call_sink(const ProgressEvent& ev) {
    try {
        (*sink_)(ev);
    } catch (...) {
        poisoned_ = true;
        throw;
    }
}

void Progress::report_throttled(std::optional<std::string_view> name) {
    if (!sink_ || !*sink_) return;
    auto now = std::chrono::steady_clock::now();
    uint64_t elapsed = now < start_ ? 0
                                    : static_cast<uint64_t>(
                                          std::chrono::duration_cast<std::chrono::nanoseconds>(now - start_).count());
    uint64_t next = next_report_.load(std::memory_order_relaxed);
    if (elapsed < next) return;
    // Of the threads that read the same deadline, one wins and moves it: a report at 40 ms puts
    // the next at 73 ms or later.
    if (!next_report_.compare_exchange_strong(next, elapsed + kThrottleNs, std::memory_order_relaxed)) return;
    std::unique_lock guard(lock_, std::try_to_lock);
    if (!guard.owns_lock() || poisoned_) return;
    call_sink(event(name));
}

void Progress::report() {
    if (!sink_ || !*sink_) return;
    std::lock_guard guard(lock_);
    call_sink(event(std::nullopt));
}

void FirstError::record(std::atomic<bool>& stop, EngineError e) {
    stop.store(true, std::memory_order_relaxed);
    std::lock_guard guard(lock_);
    // A worker that saw the cancel flag may get here before one whose job really failed.
    if (!error_) {
        error_ = std::move(e);
    } else if (error_->is(EngineError::Kind::Cancelled) && !e.is(EngineError::Kind::Cancelled)) {
        error_ = std::move(e);
    }
}

std::optional<EngineError> FirstError::take() {
    std::lock_guard guard(lock_);
    return std::exchange(error_, std::nullopt);
}

}  // namespace ombix
