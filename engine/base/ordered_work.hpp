// Jobs done on worker threads and taken back in the order they were given:
// the shape of a parallel decoder whose output must stay in stream order
// (xz blocks, LZMA2 segments). The owner pushes jobs and takes them from the
// front; up to `threads` workers start as jobs arrive and run the job
// function on whichever job is waiting longest. The owner thread alone
// pushes and takes; the workers touch only the jobs handed to them.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "engine/base/error.hpp"

namespace ombix {

template <class Job>
class OrderedWork {
public:
    using JobPtr = std::shared_ptr<Job>;
    using Function = std::function<IoStatus(Job&)>;

    OrderedWork(size_t threads, Function fn) : threads_(threads ? threads : 1), fn_(std::move(fn)) {}

    // Jobs not yet started are dropped; running ones finish first.
    ~OrderedWork() {
        {
            std::lock_guard g(lock_);
            stop_ = true;
        }
        work_cv_.notify_all();
        for (auto& t : workers_) t.join();
    }
    OrderedWork(const OrderedWork&) = delete;
    OrderedWork& operator=(const OrderedWork&) = delete;

    void push(JobPtr job) {
        auto slot = std::make_shared<Slot>();
        slot->job = std::move(job);
        order_.push_back(slot);
        {
            std::lock_guard g(lock_);
            todo_.push_back(slot);
        }
        if (workers_.size() < threads_ && workers_.size() < order_.size()) {
            try {
                workers_.emplace_back([this] { work(); });
            } catch (const std::system_error&) {
                // Fewer workers; with none, take() does the job itself.
            }
        }
        work_cv_.notify_one();
    }

    // Jobs pushed and not yet taken.
    size_t size() const { return order_.size(); }
    bool empty() const { return order_.empty(); }

    // Waits until the oldest job is done and hands it back with the job
    // function's result. Not on an empty queue.
    std::pair<JobPtr, IoStatus> take() {
        std::shared_ptr<Slot> slot = std::move(order_.front());
        order_.pop_front();
        if (workers_.empty()) {
            std::lock_guard g(lock_);
            todo_.pop_front();  // the same slot: jobs start in order
            slot->status = fn_(*slot->job);
            slot->done = true;
        }
        std::unique_lock g(lock_);
        done_cv_.wait(g, [&] { return slot->done; });
        return {std::move(slot->job), std::move(slot->status)};
    }

private:
    struct Slot {
        JobPtr job;
        IoStatus status;
        bool done = false;
    };

    void work() {
        for (;;) {
            std::shared_ptr<Slot> slot;
            {
                std::unique_lock g(lock_);
                work_cv_.wait(g, [&] { return stop_ || !todo_.empty(); });
                if (stop_) return;
                slot = std::move(todo_.front());
                todo_.pop_front();
            }
            IoStatus st = fn_(*slot->job);
            {
                std::lock_guard g(lock_);
                slot->status = std::move(st);
                slot->done = true;
            }
            done_cv_.notify_all();
        }
    }

    const size_t threads_;
    const Function fn_;
    std::deque<std::shared_ptr<Slot>> order_;  // the owner's: in output order

    std::mutex lock_;
    std::condition_variable work_cv_, done_cv_;
    std::deque<std::shared_ptr<Slot>> todo_;
    bool stop_ = false;
    std::vector<std::thread> workers_;
};

}  // namespace ombix
