#include "engine/create/block_compressor.hpp"

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <list>
#include <mutex>
#include <optional>
#include <system_error>

namespace ombix {

// The job queue (bounded at the thread count) and, with a plan function,
// the blocks being coded in parts, under one lock, so that an idle worker
// waits for either.
struct BlockCompressor::Shared {
    Shared(unsigned threads, int level, codec::BlockFunction fn, codec::PlanFunction plan)
        : capacity(threads), results(SIZE_MAX), level(level), fn(fn), plan(plan), live(threads) {}

    struct Active {
        std::unique_ptr<codec::PiecePlan> plan;
        Job job;
        size_t parts = 0;
        size_t next = 0;  // the first part not yet taken
        size_t done = 0;
        IoStatus status;
    };

    std::mutex mutex;
    std::condition_variable work;  // a job or a part to take, or closed
    std::condition_variable room;  // the queue has room
    std::deque<Job> queue;
    size_t capacity;
    bool closed = false;
    std::list<Active> active;  // oldest first
    Channel<Done> results;
    int level;
    codec::BlockFunction fn;
    codec::PlanFunction plan;
    std::atomic<unsigned> live;  // the last worker to end closes `results`

    bool send(Job&& job) {
        std::unique_lock lock(mutex);
        room.wait(lock, [&] { return queue.size() < capacity || closed; });
        if (closed) return false;
        queue.push_back(std::move(job));
        work.notify_one();
        return true;
    }

    void close() {
        std::lock_guard lock(mutex);
        closed = true;
        work.notify_all();
        room.notify_all();
    }

    bool deliver(Done&& d) { return results.send(std::move(d)); }

    void whole(Job&& job) {
        Done d;
        d.seq = job.seq;
        d.out = std::move(job.out);
        d.status = fn(job.block.view(), level, d.out);
        d.block = std::move(job.block);
        (void)deliver(std::move(d));
    }

    // Plans the job; a plan of several parts joins `active` for every
    // worker to take from.
    void planned(Job&& job) {
        auto p = plan(job.block.view(), level);
        if (!p || (*p)->parts() <= 1) {
            Done d;
            d.seq = job.seq;
            d.out = std::move(job.out);
            if (!p) {
                d.status = fail(p.error());
            } else {
                if ((*p)->parts() == 1) d.status = (*p)->encode_part(0);
                if (d.status) d.status = (*p)->join(d.out);
            }
            d.block = std::move(job.block);
            (void)deliver(std::move(d));
            return;
        }
        std::lock_guard lock(mutex);
        Active a;
        a.parts = (*p)->parts();
        a.plan = std::move(*p);
        a.job = std::move(job);
        active.push_back(std::move(a));
        work.notify_all();
    }

    // Codes part i of a; the worker that codes the last part joins them.
    void part(std::list<Active>::iterator a, size_t i) {
        IoStatus st = a->plan->encode_part(i);
        std::list<Active> finished;
        {
            std::lock_guard lock(mutex);
            if (!st && a->status) a->status = std::move(st);
            if (++a->done < a->parts) return;
            finished.splice(finished.end(), active, a);
        }
        Active& f = finished.front();
        Done d;
        d.seq = f.job.seq;
        d.out = std::move(f.job.out);
        d.status = std::move(f.status);
        if (d.status) d.status = f.plan->join(d.out);
        d.block = std::move(f.job.block);
        (void)deliver(std::move(d));
    }

    void worker() {
        for (;;) {
            std::unique_lock lock(mutex);
            std::optional<Job> job;
            std::list<Active>::iterator a = active.end();
            size_t i = 0;
            for (;;) {
                // A waiting block first: planning it is quick and gives
                // every worker parts to take, where leaving it to the last
                // idle worker would keep the others waiting for its plan.
                if (!queue.empty()) {
                    job = std::move(queue.front());
                    queue.pop_front();
                    room.notify_one();
                    break;
                }
                for (auto it = active.begin(); it != active.end(); ++it) {
                    if (it->next < it->parts) {
                        a = it;
                        i = it->next++;
                        break;
                    }
                }
                if (a != active.end()) break;
                if (closed) {
                    lock.unlock();
                    if (live.fetch_sub(1) == 1) results.close();
                    return;
                }
                work.wait(lock);
            }
            lock.unlock();
            if (a != active.end()) part(a, i);
            else if (plan) planned(std::move(*job));
            else whole(std::move(*job));
        }
    }
};

namespace {

IoError worker_stopped() { return IoError::other("compression worker stopped"); }

}  // namespace

BlockCompressor::BlockCompressor(ByteSink& inner, unsigned threads) : inner_(inner), threads_(threads) {}

IoResult<std::unique_ptr<BlockCompressor>> BlockCompressor::start(ByteSink& inner, unsigned threads, int level,
                                                                  codec::BlockFunction fn,
                                                                  codec::PlanFunction plan) {
    threads = std::max(threads, 1u);
    std::unique_ptr<BlockCompressor> c(new BlockCompressor(inner, threads));
    c->shared_ = std::make_shared<Shared>(threads, level, fn, plan);
    for (unsigned i = 0; i < threads; ++i) {
        try {
            c->workers_.push_back(start_thread("ombix-compress", [s = c->shared_] { s->worker(); }));
        } catch (const std::system_error&) {
            // Workers that did start end once the job queue closes.
            c->shared_->live.fetch_sub(threads - i);
            if (i == 0) c->shared_->results.close();
            c->stop();
            return fail(IoError::other("cannot start a compression worker"));
        }
    }
    // After the workers: on a failure the destructor ends them.
    OMBIX_ASSIGN(c->current_, c->spare_block());
    return c;
}

BlockCompressor::~BlockCompressor() { stop(); }

void BlockCompressor::stop() {
    if (stopped_) return;
    stopped_ = true;
    shared_->close();
    // Every worker finishes its current block and ends.
    while (shared_->results.receive()) {
    }
    for (std::thread& t : workers_)
        if (t.joinable()) t.join();
    workers_.clear();
}

IoResult<BlockCompressor::Block> BlockCompressor::spare_block() {
    Block b;
    if (!spare_blocks_.empty()) {
        b = std::move(spare_blocks_.back());
        spare_blocks_.pop_back();
        b.size = 0;
        return b;
    }
    b.bytes = pages::allocate(kBlock);
    if (!b.bytes) return fail(IoError(IoKind::OutOfMemory, "out of memory for a compression block"));
    return b;
}

std::vector<uint8_t> BlockCompressor::spare_out(size_t capacity) {
    std::vector<uint8_t> b;
    if (!spare_outs_.empty()) {
        // Not cleared: a codec that writes over the old bytes saves
        // zeroing them again (every codec replaces the contents).
        b = std::move(spare_outs_.back());
        spare_outs_.pop_back();
    }
    b.reserve(capacity);
    return b;
}

IoStatus BlockCompressor::receive_one() {
    std::optional<Done> d = shared_->results.receive();
    if (!d) return fail(worker_stopped());
    spare_blocks_.push_back(std::move(d->block));
    if (!d->status) return fail(d->status.error());
    pending_.emplace(d->seq, std::move(d->out));
    for (auto it = pending_.find(written_); it != pending_.end(); it = pending_.find(written_)) {
        std::vector<uint8_t> bytes = std::move(it->second);
        pending_.erase(it);
        OMBIX_TRY(inner_.write_all(bytes));
        spare_outs_.push_back(std::move(bytes));
        ++written_;
    }
    return {};
}

IoStatus BlockCompressor::send_block() {
    while (sent_ - written_ >= threads_ + 1) OMBIX_TRY(receive_one());
    OMBIX_ASSIGN(Block block, spare_block());
    std::swap(block, current_);
    size_t n = block.size;
    Job job{std::move(block), sent_, spare_out(n + n / 64 + 1024)};
    if (!shared_->send(std::move(job))) return fail(worker_stopped());
    ++sent_;
    return {};
}

IoStatus BlockCompressor::write_all(std::span<const uint8_t> data) {
    if (failed_ || stopped_) return fail(worker_stopped());
    while (!data.empty()) {
        size_t n = std::min(data.size(), kBlock - current_.size);
        std::memcpy(current_.bytes.get() + current_.size, data.data(), n);
        current_.size += n;
        data = data.subspan(n);
        if (current_.size == kBlock) {
            if (auto s = send_block(); !s) {
                failed_ = true;
                return s;
            }
        }
    }
    return {};
}

IoStatus BlockCompressor::finish() {
    if (failed_ || stopped_) return fail(worker_stopped());
    IoStatus s;
    if (current_.size || sent_ == 0) s = send_block();
    while (s && written_ < sent_) s = receive_one();
    failed_ = !s;
    stop();
    return s;
}

}  // namespace ombix
