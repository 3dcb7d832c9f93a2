// The worker pool: a fixed number of scoped threads take job indices from a
// shared counter until the jobs run out, an error occurs or the job is
// cancelled. Every thread has ended when run returns.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "engine/base/error.hpp"
#include "engine/base/progress.hpp"

namespace ombix::pool {

inline constexpr uint64_t kLargeJob = 4u << 20;

// The job body gets the job index and the worker's number (0-based, below
// the worker count), so callers can keep one buffer per worker.
using JobBody = std::function<Status(size_t job, size_t worker)>;

// min(threads, max(jobs, 1)), and at least 1.
size_t worker_count(size_t threads, size_t jobs);

// Online processors this process may run on, or `fallback` when the
// system does not tell.
size_t online_processors(size_t fallback = 4);

Status run(size_t threads, size_t jobs, Progress& progress, const JobBody& body);

// Stable reordering: jobs of at least 4 MiB before all smaller ones.
template <class T, class SizeOf>
void large_first(std::vector<T>& jobs, SizeOf size_of) {
    std::stable_partition(jobs.begin(), jobs.end(),
                          [&](const T& j) { return static_cast<uint64_t>(size_of(j)) >= kLargeJob; });
}

}  // namespace ombix::pool
