// Progress reporting, cancellation and the first-error slot of parallel runs.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "engine/base/error.hpp"

namespace ombix {

// A job's shared cancel flag: the application keeps one reference, the
// worker another; setting it is a single store.
class CancelFlag {
public:
    CancelFlag() : flag_(std::make_shared<std::atomic<bool>>(false)) {}
    void cancel() const { flag_->store(true, std::memory_order_relaxed); }
    bool is_set() const { return flag_->load(std::memory_order_relaxed); }
    const std::atomic<bool>& flag() const { return *flag_; }

private:
    std::shared_ptr<std::atomic<bool>> flag_;
};

struct ProgressEvent {
    bool total_known = false;
    uint64_t total = UINT64_MAX;
    uint64_t done = 0;
    uint64_t items = 0;
    std::optional<std::string_view> name;
};

using ProgressSink = std::function<void(const ProgressEvent&)>;

// The control record of one engine call, shared by reference with every
// worker of that call.
class Progress {
public:
    static constexpr uint64_t kNoTotal = UINT64_MAX;
    static constexpr uint64_t kThrottleNs = 33'000'000;

    explicit Progress(const CancelFlag& cancel, const ProgressSink* sink = nullptr)
        : cancel_(cancel), sink_(sink) {}
    Progress(const Progress&) = delete;
    Progress& operator=(const Progress&) = delete;

    // The job is cancelled when its flag or the engine's stop flag is set.
    bool cancelled() const {
        return cancel_.is_set() || stop_.load(std::memory_order_relaxed);
    }
    // Check point: Cancelled when the job must stop.
    Status check() const {
        if (cancelled()) return fail(EngineError::cancelled());
        return {};
    }

    void set_stop() { stop_.store(true, std::memory_order_relaxed); }
    bool stop_set() const { return stop_.load(std::memory_order_relaxed); }
    std::atomic<bool>& stop_flag() { return stop_; }

    void set_total(uint64_t total) { total_.store(total, std::memory_order_relaxed); }
    uint64_t total() const { return total_.load(std::memory_order_relaxed); }
    void add_done(uint64_t n) { done_.fetch_add(n, std::memory_order_relaxed); }
    uint64_t done() const { return done_.load(std::memory_order_relaxed); }
    void add_items(uint64_t n = 1) { items_.fetch_add(n, std::memory_order_relaxed); }
    uint64_t items() const { return items_.load(std::memory_order_relaxed); }

    // At most one report per 33 ms, skipped (never waited for) when another
    // thread is reporting.
    void report_throttled(std::optional<std::string_view> name = std::nullopt);
    // A report now, regardless of the throttle.
    void report();

private:
    ProgressEvent event(std::optional<std::string_view> name) const;
    void call_sink(const ProgressEvent& ev);

    std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
    CancelFlag cancel_;
    const ProgressSink* sink_;
    std::atomic<uint64_t> done_{0};
    std::atomic<uint64_t> total_{kNoTotal};
    std::atomic<uint64_t> items_{0};
    std::atomic<uint64_t> next_report_{0};
    std::mutex lock_;
    bool poisoned_ = false;  // under lock_: a sink failed abnormally
    std::atomic<bool> stop_{false};
};

// The first failure of a parallel run; a real error replaces a stored
// Cancelled, otherwise the first one stays.
class FirstError {
public:
    void record(std::atomic<bool>& stop, EngineError e);
    std::optional<EngineError> take();

private:
    mutable std::mutex lock_;
    std::optional<EngineError> error_;
};

}  // namespace ombix
