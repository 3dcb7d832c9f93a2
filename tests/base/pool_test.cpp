/*
 * Checks the pool that hands numbered jobs to a limited number of workers. The callback gets the
 * job's index and its worker's index, and returns a status; run() comes back with success or with
 * the error that stopped it. Callbacks may run at the same time, so the tests guard what they
 * share with a mutex or atomics, except where one thread does all the work or no job runs.
 */
#include <gtest/gtest.h>

#include <mutex>
#include <set>
#include <thread>

#include "engine/base/pool.hpp"

using namespace ombix;

TEST(Pool, WorkerCounts) {
    // The smaller of the two numbers, but at least one, even with no jobs or no threads.
    EXPECT_EQ(pool::worker_count(8, 3), 3u);
    EXPECT_EQ(pool::worker_count(8, 0), 1u);
    EXPECT_EQ(pool::worker_count(1, 100), 1u);
    EXPECT_EQ(pool::worker_count(0, 5), 1u);
}

TEST(Pool, EveryJobOnceAcrossThreads) {
    CancelFlag c;
    Progress p(c);
    std::mutex m;
    std::multiset<size_t> done;
    std::set<std::thread::id> threads;
    auto r = pool::run(4, 200, p, [&](size_t i, size_t w) -> Status {
        EXPECT_LT(w, 4u);
        std::lock_guard g(m);
        done.insert(i);
        threads.insert(std::this_thread::get_id());
        return {};
    });
    ASSERT_TRUE(r);
    ASSERT_EQ(done.size(), 200u);
    for (size_t i = 0; i < 200; ++i) EXPECT_EQ(done.count(i), 1u);
}

TEST(Pool, OneThreadRunsInOrderOnCaller) {
    CancelFlag c;
    Progress p(c);
    std::vector<size_t> order;
    auto caller = std::this_thread::get_id();
    ASSERT_TRUE(pool::run(1, 5, p, [&](size_t i, size_t) -> Status {
        EXPECT_EQ(std::this_thread::get_id(), caller);
        order.push_back(i);
        return {};
    }));
    EXPECT_EQ(order, (std::vector<size_t>{0, 1, 2, 3, 4}));
    // With no jobs the callback is not called, or its error would come back.
    EXPECT_TRUE(pool::run(4, 0, p, [&](size_t, size_t) -> Status { return fail(EngineError::corrupt("no")); }));
}

TEST(Pool, CancelledBeforeStartRunsNothing) {
    CancelFlag c;
    Progress p(c);
    c.cancel();
    int ran = 0;
    auto r = pool::run(4, 10, p, [&](size_t, size_t) -> Status { ++ran; return {}; });
    EXPECT_EQ(r.error(), EngineError::cancelled());
    EXPECT_EQ(ran, 0);
}

TEST(Pool, FailureStopsFurtherJobsAndWins) {
    CancelFlag c;
    Progress p(c);
    std::atomic<int> started{0};
    std::atomic<bool> job5_finished{false};
    auto r = pool::run(2, 1000, p, [&](size_t i, size_t) -> Status {
        started++;
        if (i == 2) return fail(EngineError::corrupt("job 2"));
        if (i == 1) {
            // Job 1 keeps one worker busy while the other reaches job 2 and fails. run() must wait
            // for job 1, which sets the flag, yet start few of the 1000 jobs.
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            job5_finished = true;
        }
        return {};
    });
    EXPECT_EQ(r.error(), EngineError::corrupt("job 2"));
    EXPECT_TRUE(job5_finished);  // a running job is finished
    EXPECT_LT(started.load(), 10);
}

TEST(Pool, LargeFirstIsStable) {
    const uint64_t MiB = 1 << 20;
    std::vector<uint64_t> jobs = {1 * MiB, 5 * MiB, 2 * MiB, 4 * MiB};
    pool::large_first(jobs, [](uint64_t s) { return s; });
    // Only large jobs are sorted: 5 and 4 MiB move to the front in falling order, while 1 and 2
    // MiB keep their order though 2 is larger.
    EXPECT_EQ(jobs, (std::vector<uint64_t>{5 * MiB, 4 * MiB, 1 * MiB, 2 * MiB}));
}
