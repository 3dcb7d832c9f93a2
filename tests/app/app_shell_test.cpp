// The shell's logic: the main task queue, the quit rule, waiting for jobs
// at quit, the stall monitor and the menu table.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "app/core/automation.hpp"
#include "app/core/jobs.hpp"
#include "app/core/main_queue.hpp"
#include "app/core/menu.hpp"

namespace ombix::app {
namespace {

// Drives the shell's logic directly through its own objects and functions, feeding in states,
// times and tasks and checking the answers, with no window opened. The queue and the job tracker
// keep state between calls, so their tests follow a strict order: schedule, drain and schedule
// again, or begin, cancel, wait and begin again. The stall monitor takes its clock readings as
// arguments, which makes its figures exact. The menu checks walk the one table returned by
// menu::bar().
TEST(MainTaskQueue, TasksRunInOrderAndNestedPushesJoinTheSameDrain) {
    MainTaskQueue q;
    std::vector<int> ran;
    int drains_asked = 0;
    // q.push returns true only when the caller has to schedule a drain. The first push gets true
    // and the second finds one already asked for, so two pushes count as one request.
    auto push = [&](MainTaskQueue::Task t) {
        if (q.push(std::move(t))) ++drains_asked;
    };
    push([&] {
        ran.push_back(1);
        push([&] { ran.push_back(3); });  // pushed while a task runs
    });
    push([&] { ran.push_back(2); });
    EXPECT_EQ(drains_asked, 1);
    EXPECT_TRUE(q.scheduled());
    // Task 1 queues its nested task behind task 2, which is already waiting, so one drain runs
    // them as 1, 2, 3.
    q.drain();
    EXPECT_EQ(ran, (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(drains_asked, 1);  // the nested push scheduled nothing
    EXPECT_FALSE(q.scheduled());
    q.drain();  // an empty drain only clears the flag
    EXPECT_FALSE(q.scheduled());
    // With the flag cleared, the next push must ask for a drain again; otherwise this task would
    // sit in the queue with nothing due to run it.
    push([] {});
    EXPECT_EQ(drains_asked, 2);
}

TEST(QuitRule, AnythingOpenOrRunningKeepsTheApplication) {
    using automation::QuitInputs;
    using automation::should_quit;
    EXPECT_TRUE(should_quit(QuitInputs{}));
    // This and the next three checks set one field each, so each condition alone has to block
    // quitting.
    EXPECT_FALSE(should_quit(QuitInputs{.archive_windows = 1}));
    EXPECT_FALSE(should_quit(QuitInputs{.any_window_shown = true}));
    EXPECT_FALSE(should_quit(QuitInputs{.running_batches = 1}));
    EXPECT_FALSE(should_quit(QuitInputs{.cycle = true}));
}

TEST(JobTracker, QuitCancelsEveryJobAndWaitsForItsThread) {
    JobTracker tracker;
    std::atomic<int> finished{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 3; ++i) {
        // The thread captures a copy of the flag, yet sees it set through the tracker: copies of a
        // CancelFlag share one state.
        CancelFlag flag;
        // The shared pointer lets the ticket outlive this pass of the loop, and the thread ends it
        // itself.
        auto ticket = std::make_shared<JobTracker::Ticket>(tracker.begin(flag));
        threads.emplace_back([flag, ticket, &finished] {
            while (!flag.is_set()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            std::this_thread::sleep_for(std::chrono::milliseconds(30));  // the last write
            finished.fetch_add(1);
            // The ticket ends after the count is raised. The wait below is released by ended
            // tickets, so ending earlier could let it return with finished still under 3.
            ticket->end();
        });
    }
    EXPECT_EQ(tracker.running(), 3u);
    // True means that every ticket ended within the limit; each thread needs about 30 ms after it
    // sees its flag.
    EXPECT_TRUE(tracker.cancel_all_and_wait(std::chrono::seconds(10)));
    EXPECT_EQ(finished.load(), 3);  // none was cut off
    CancelFlag late;
    auto t = tracker.begin(late);
    EXPECT_TRUE(late.is_set());  // a job started during quit stops at once
    t.end();
    // Destroying a thread that is still joinable terminates the program, so each one is joined
    // even though its job has ended.
    for (auto& th : threads) th.join();
}

TEST(StallMonitor, ReportsLongerStretchesAfterArming) {
    std::vector<std::string> lines;
    automation::StallMonitor m([&](std::string_view l) { lines.emplace_back(l); });
    using A = automation::StallMonitor::Activity;
    // Times are in nanoseconds, so 12'500'000 below is 12.5 ms.
    const uint64_t ms = 1'000'000;
    // A busy stretch runs from AfterWaiting to the next BeforeWaiting; this one lasts 99 ms.
    m.observe(A::AfterWaiting, 1 * ms);
    m.observe(A::BeforeWaiting, 100 * ms);  // not armed: launch stretches never count
    EXPECT_TRUE(lines.empty());
    m.arm();
    m.observe(A::AfterWaiting, 200 * ms);
    m.observe(A::BeforeWaiting, 200 * ms + 12'500'000);
    // A closed stretch that beats the maximum gives two lines, the new maximum first and then the
    // stall itself.
    EXPECT_EQ(lines, (std::vector<std::string>{"OMBIX_METRIC max_stall_ms 12.50", "OMBIX_METRIC stall_ms 12.50"}));
    lines.clear();
    m.observe(A::AfterWaiting, 300 * ms);
    // 3 ms neither beats the maximum of 12.50 nor is long enough for a stall line.
    m.observe(A::BeforeWaiting, 303 * ms);
    EXPECT_TRUE(lines.empty());

    // An ongoing stretch seen at a tick: only a max line, once it doubles.
    automation::StallMonitor n([&](std::string_view l) { lines.emplace_back(l); });
    n.arm();
    n.observe(A::AfterWaiting, 10 * ms);
    n.observe(A::BeforeWaiting, 19 * ms);  // 9 ms: max 9.00, stall 9.00
    lines.clear();
    n.observe(A::AfterWaiting, 40 * ms);
    // The open stretch is measured from 40 ms to the tick at 60 ms. Its 20 ms are more than twice
    // the maximum of 9, so the maximum is reported before the stretch ends.
    n.observe(A::Tick, 60 * ms);  // 20 ms so far
    EXPECT_EQ(lines, std::vector<std::string>{"OMBIX_METRIC max_stall_ms 20.00"});
    lines.clear();
    // Closing needs no doubling: 21 only has to exceed 20, and the stall line held back at the
    // tick comes now.
    n.finish(61 * ms);  // closed at exit: longest 21 > 20
    EXPECT_EQ(lines, (std::vector<std::string>{"OMBIX_METRIC max_stall_ms 21.00", "OMBIX_METRIC stall_ms 21.00"}));
}

TEST(MenuTable, SixMenusWithTheirShortcuts) {
    int menus = 0, depth = 0;
    for (const menu::Item& it : menu::bar()) {
        // Only a submenu opened at depth 0 counts as a menu of the bar. The depth is raised for
        // submenu items alone, since the && skips its right side for other kinds, and ending at 0
        // shows that the opens and closes balance.
        if (it.kind == menu::Item::Kind::Submenu && depth++ == 0) ++menus;
        if (it.kind == menu::Item::Kind::EndSubmenu) --depth;
    }
    EXPECT_EQ(menus, 6);
    EXPECT_EQ(depth, 0);
    // Gives the shortcut of the first item with this action, or "?" when the table has none, which
    // matches no expected text.
    auto shortcut_of = [](menu::Action a) {
        for (const menu::Item& it : menu::bar())
            if (it.action == a) return menu::shortcut_text(it.key, it.mods);
        return std::string("?");
    };
    EXPECT_EQ(shortcut_of(menu::Action::ExtractHere), "Ctrl+Shift+E");
    EXPECT_EQ(shortcut_of(menu::Action::ExtractArchives), "Ctrl+Alt+E");
    EXPECT_EQ(shortcut_of(menu::Action::ExtractArchive), "Ctrl+E");
    EXPECT_EQ(shortcut_of(menu::Action::ShowSettings), "Ctrl+,");
    EXPECT_EQ(shortcut_of(menu::Action::GoUp), "Ctrl+Up");
    EXPECT_EQ(shortcut_of(menu::Action::RenameEntry), "F2");
    // The Linux keys beside the Ctrl forms.
    auto linux_of = [](menu::Action a) {
        for (const menu::Item& it : menu::bar())
            if (it.action == a) return menu::shortcut_text(it.linux_key, it.linux_mods);
        return std::string("?");
    };
    EXPECT_EQ(linux_of(menu::Action::GoBack), "Alt+Left");
    EXPECT_EQ(linux_of(menu::Action::GoForward), "Alt+Right");
    EXPECT_EQ(linux_of(menu::Action::GoUp), "Alt+Up");
    // Only macOS has these; Ctrl+H is left free.
    for (const menu::Item& it : menu::bar()) {
        EXPECT_NE(it.action, menu::Action::Hide);
        EXPECT_NE(it.action, menu::Action::HideOthers);
        EXPECT_NE(it.action, menu::Action::ShowAll);
        EXPECT_NE(it.title, l10n::msg::kServices);
        EXPECT_FALSE(it.key == 'h' && it.mods == menu::mod::kCtrl);
    }
    // Level 1 indents the line by two spaces, and two more set the shortcut off from the title.
    EXPECT_EQ(automation::menu_line(1, "Settings…", "Ctrl+,"), "  Settings…  Ctrl+,");
}

TEST(Automation, CycleCountsParse) {
    EXPECT_EQ(automation::parse_u32("3"), 3u);
    EXPECT_EQ(automation::parse_u32("+3"), 3u);
    EXPECT_EQ(automation::parse_u32("x"), std::nullopt);
    // 4294967296 is 2^32, one more than 32 bits hold; it is refused, not wrapped to 0.
    EXPECT_EQ(automation::parse_u32("4294967296"), std::nullopt);
    // The last argument is the number of decimals, so 12.345 prints as 12.3.
    EXPECT_EQ(automation::metric_line("main", 12.345, 1), "OMBIX_METRIC main 12.3");
}

}  // namespace
}  // namespace ombix::app
