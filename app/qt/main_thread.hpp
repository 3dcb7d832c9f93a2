// Reaching the main thread: workers post closures that run on a later turn
// of the main event loop (also inside modal loops, which deliver posted
// calls), and main-thread handlers queue dialog tasks on the MainTaskQueue
// so that dialogs come one at a time.
#pragma once

#include <functional>

#include "app/core/main_queue.hpp"

namespace ombix::app::ui {

// Any thread: runs `fn` on the main thread, in posting order.
void post(std::function<void()> fn);
// Main thread: runs `fn` after `ms` milliseconds.
void post_after(int ms, std::function<void()> fn);
// Main thread: queues a dialog task; a drain is scheduled when none is pending.
void push_task(MainTaskQueue::Task task);
MainTaskQueue& task_queue();

}  // namespace ombix::app::ui
