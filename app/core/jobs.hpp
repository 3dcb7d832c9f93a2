// The running background work that quitting must stop: every job thread
// registers its cancel flag while it runs; quit sets every flag and waits
// until the threads have left their bodies, so no job is cut off while it
// writes (truncated files under final names, staged files beside targets).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>

#include "engine/base/progress.hpp"

namespace ombix::app {

class JobTracker {
public:
    // Held by a job thread for as long as it runs.
    class Ticket {
    public:
        Ticket() = default;
        Ticket(JobTracker* t, uint64_t id) : tracker_(t), id_(id) {}
        Ticket(Ticket&& o) noexcept : tracker_(o.tracker_), id_(o.id_) { o.tracker_ = nullptr; }
        Ticket& operator=(Ticket&& o) noexcept {
            if (this != &o) {
                end();
                tracker_ = o.tracker_;
                id_ = o.id_;
                o.tracker_ = nullptr;
            }
            return *this;
        }
        ~Ticket() { end(); }
        void end() {
            if (tracker_) tracker_->finish(id_);
            tracker_ = nullptr;
        }

    private:
        JobTracker* tracker_ = nullptr;
        uint64_t id_ = 0;
    };

    // Registers a job before its thread starts; a job begun after quit
    // started is cancelled at once.
    Ticket begin(const CancelFlag& flag) {
        std::lock_guard g(lock_);
        uint64_t id = ++next_;
        running_.emplace(id, flag);
        if (quitting_) flag.cancel();
        return Ticket(this, id);
    }

    size_t running() const {
        std::lock_guard g(lock_);
        return running_.size();
    }

    // True once quitting has begun.
    bool quitting() const {
        std::lock_guard g(lock_);
        return quitting_;
    }

    // Sets every job's cancel flag and waits until all have ended, at most
    // `limit`; true when none is left.
    bool cancel_all_and_wait(std::chrono::milliseconds limit) {
        std::unique_lock g(lock_);
        quitting_ = true;
        for (auto& [id, flag] : running_) flag.cancel();
        return ended_.wait_for(g, limit, [this] { return running_.empty(); });
    }

    // Never destroyed: a job thread may end its ticket while the process
    // exits.
    static JobTracker& global() {
        static JobTracker* t = new JobTracker;
        return *t;
    }

private:
    void finish(uint64_t id) {
        std::lock_guard g(lock_);
        running_.erase(id);
        if (running_.empty()) ended_.notify_all();
    }

    mutable std::mutex lock_;
    std::condition_variable ended_;
    std::map<uint64_t, CancelFlag> running_;
    uint64_t next_ = 0;
    bool quitting_ = false;
};

}  // namespace ombix::app
