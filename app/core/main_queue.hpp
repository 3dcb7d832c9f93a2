// The main thread's task queue: closures that open dialogs run here one
// after another, so dialogs asked for by workers stand on the screen one at
// a time. The platform layer schedules a drain when push says so; a task
// that runs a modal loop suspends the drain, and tasks pushed meanwhile run
// after it returns, in order. Main thread only.
#pragma once

#include <deque>
#include <functional>

namespace ombix::app {

class MainTaskQueue {
public:
    using Task = std::function<void()>;

    // Appends the task; true when the caller must schedule a drain (none is
    // pending).
    bool push(Task task) {
        queue_.push_back(std::move(task));
        bool was = scheduled_;
        scheduled_ = true;
        return !was;
    }

    // Runs tasks from the front until the queue is empty. A task pushed by a
    // running task runs in this same drain.
    void drain() {
        while (!queue_.empty()) {
            Task t = std::move(queue_.front());
            queue_.pop_front();
            if (t) t();
        }
        scheduled_ = false;
    }

    bool scheduled() const { return scheduled_; }
    size_t size() const { return queue_.size(); }

private:
    std::deque<Task> queue_;
    bool scheduled_ = false;
};

}  // namespace ombix::app
