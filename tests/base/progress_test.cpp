/*
 * Checks how progress reaches its sink and how a job learns that it should stop. Throttled reports
 * pass at most once per 33 ms and are dropped while the sink is busy, whereas report() is not held
 * to the interval. A cancelled flag or a set stop both end a job through the same Progress object.
 * FirstError then picks which of several failures is returned.
 */
#include <gtest/gtest.h>

#include <barrier>
#include <thread>

#include "engine/base/pool.hpp"
#include "engine/base/progress.hpp"

using namespace ombix;
using namespace std::chrono_literals;

TEST(ProgressThrottle, FirstReportAtOnceThenOnePer33ms) {
    CancelFlag c;
    std::vector<ProgressEvent> seen;
    ProgressSink sink = [&](const ProgressEvent& e) { seen.push_back(e); };
    Progress p(c, &sink);
    p.add_done(5);
    p.report_throttled("a");
    EXPECT_EQ(seen.size(), 1u);
    EXPECT_FALSE(seen[0].total_known);
    // Until set_total() is called, the total is the largest 64-bit value, so total_known has to be
    // checked before it is used.
    EXPECT_EQ(seen[0].total, UINT64_MAX);
    EXPECT_EQ(seen[0].done, 5u);
    p.report_throttled("b");  // within 33 ms of the first
    EXPECT_EQ(seen.size(), 1u);
    std::this_thread::sleep_for(40ms);
    p.set_total(100);
    p.report_throttled("c");
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_TRUE(seen[1].total_known);
    EXPECT_EQ(seen[1].name, "c");
    p.report();  // unthrottled, no name
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_FALSE(seen[2].name);
}

TEST(ProgressThrottle, ManyThreadsOneReport) {
    CancelFlag c;
    std::atomic<int> calls{0};
    ProgressSink sink = [&](const ProgressEvent&) { calls++; };
    Progress p(c, &sink);
    // Holds all eight threads until the last one arrives, so that they report as close together as
    // possible.
    std::barrier sync(8);
    std::vector<std::jthread> ts;
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < 8; ++i) ts.emplace_back([&] {
        sync.arrive_and_wait();
        p.report_throttled();
    });
    // Destroying the jthreads joins them, so both the call count and the elapsed time are final
    // when read below.
    ts.clear();
    // One report per 33 ms interval: a loaded machine may spread the eight
    // threads over more than one.
    const auto intervals = (std::chrono::steady_clock::now() - t0) / 33ms;
    EXPECT_GE(calls.load(), 1);
    // The division drops the remainder: after 50 ms, intervals is 1 and up to two reports are
    // allowed.
    EXPECT_LE(calls.load(), 1 + intervals);
}

TEST(ProgressThrottle, SkippedWhileSinkBusy) {
    CancelFlag c;
    std::atomic<bool> in_sink{false}, release{false};
    std::atomic<int> calls{0};
    ProgressSink sink = [&](const ProgressEvent&) {
        calls++;
        // Only the first call waits. A second one would return and be counted, so it would show up
        // in the final check instead of hanging the test.
        if (!in_sink.exchange(true)) {
            while (!release) std::this_thread::sleep_for(1ms);
        }
    };
    Progress p(c, &sink);
    std::jthread t([&] { p.report(); });
    while (!in_sink) std::this_thread::sleep_for(1ms);
    auto t0 = std::chrono::steady_clock::now();
    p.report_throttled();  // must return at once
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
    // Must come before join(), as the thread stays in the sink until it is set.
    release = true;
    t.join();
    EXPECT_EQ(calls.load(), 1);
}

TEST(ProgressCheck, CancelAndStop) {
    CancelFlag c;
    Progress p(c);
    EXPECT_TRUE(p.check());
    p.report_throttled();  // no sink: nothing happens
    p.report();
    p.set_stop();
    // A stop set on the Progress reads as cancelled although the flag c was not touched.
    EXPECT_EQ(p.check().error(), EngineError::cancelled());
    CancelFlag c2;
    Progress p2(c2);
    c2.cancel();
    EXPECT_TRUE(p2.cancelled());
}

TEST(FirstErrorSlot, RealErrorBeatsCancelled) {
    struct Case { std::vector<EngineError> in; EngineError want; };
    const Case cases[] = {
        {{EngineError::cancelled(), EngineError::corrupt("x")}, EngineError::corrupt("x")},
        {{EngineError::corrupt("x"), EngineError::cancelled()}, EngineError::corrupt("x")},
        {{EngineError::corrupt("a"), EngineError::corrupt("b")}, EngineError::corrupt("a")},
        {{EngineError::cancelled(), EngineError::cancelled()}, EngineError::cancelled()},
    };
    for (const auto& cs : cases) {
        FirstError slot;
        std::atomic<bool> stop{false};
        // Recording also sets stop, even for a cancelled error. A real error replaces a cancelled
        // one, but not an earlier real one: "a" then "b" keeps "a".
        for (const auto& e : cs.in) slot.record(stop, e);
        EXPECT_TRUE(stop);
        EXPECT_EQ(*slot.take(), cs.want);
    }
}
