/*
 * Runs numbered jobs on a few threads that draw their indices from one atomic counter, so a slow
 * job holds up only its own worker. A failure or cancellation sets a stop flag local to the run.
 * The other workers notice it between jobs, never inside one, and the recorded error is returned
 * once all have joined.
 */
#include "engine/base/pool.hpp"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <thread>

namespace ombix::pool {

size_t worker_count(size_t threads, size_t jobs) {
    return std::max<size_t>(1, std::min(threads, std::max<size_t>(jobs, 1)));
}

size_t online_processors(size_t fallback) {
    long n = sysconf(_SC_NPROCESSORS_ONLN);
    if (n <= 0) return fallback;
    // A process held to fewer processors (taskset, a container's cpuset)
    // gains nothing from more threads, each with its own working set.
    cpu_set_t set;
    CPU_ZERO(&set);
    // If the affinity call fails, the online count stands.
    if (sched_getaffinity(0, sizeof set, &set) == 0) n = std::min<long>(n, std::max(CPU_COUNT(&set), 1));
    return static_cast<size_t>(n);
}

Status run(size_t threads, size_t jobs, Progress& progress, const JobBody& body) {
    std::atomic<uint64_t> next{0};
    std::atomic<bool> stop{false};
    FirstError first;

    auto worker = [&](size_t id) {
        if (stop.load(std::memory_order_relaxed)) return;
        for (;;) {
            if (progress.cancelled()) {
                first.record(stop, EngineError::cancelled());
                return;
            }
            // Each worker ends on a draw past the last job: with 3 jobs and 2 workers, draws 3 and
            // 4 do that.
            uint64_t i = next.fetch_add(1, std::memory_order_relaxed);
            if (i >= jobs) return;
            if (auto r = body(static_cast<size_t>(i), id); !r) {
                first.record(stop, std::move(r).error());
                return;
            }
            if (stop.load(std::memory_order_relaxed)) return;
        }
    };

    size_t n = worker_count(threads, jobs);
    // Zero jobs also come here: the body is not called, but a cancelled progress still gives
    // Cancelled.
    if (n == 1) {
        worker(0);
    } else {
        std::vector<std::jthread> pool;
        pool.reserve(n);
        for (size_t id = 0; id < n; ++id) pool.emplace_back(worker, id);
    }  // jthreads join here
    if (auto e = first.take()) return fail(std::move(*e));
    return {};
}

}  // namespace ombix::pool
