#include "engine/create/block_compressor.hpp"

#include <atomic>
#include <cstring>
#include <system_error>

namespace ombix {

struct BlockCompressor::Shared {
    Shared(unsigned threads, int level, codec::BlockFunction fn)
        : jobs(threads), results(SIZE_MAX), level(level), fn(fn), live(threads) {}
    Channel<Job> jobs;
    Channel<Done> results;
    int level;
    codec::BlockFunction fn;
    std::atomic<unsigned> live;  // the last worker to end closes `results`
};

namespace {

IoError worker_stopped() { return IoError::other("compression worker stopped"); }

}  // namespace

BlockCompressor::BlockCompressor(ByteSink& inner, unsigned threads) : inner_(inner), threads_(threads) {}

IoResult<std::unique_ptr<BlockCompressor>> BlockCompressor::start(ByteSink& inner, unsigned threads, int level,
                                                                  codec::BlockFunction fn) {
    threads = std::max(threads, 1u);
    std::unique_ptr<BlockCompressor> c(new BlockCompressor(inner, threads));
    c->shared_ = std::make_shared<Shared>(threads, level, fn);
    c->current_.reserve(kBlock);
    for (unsigned i = 0; i < threads; ++i) {
        try {
            c->workers_.push_back(start_thread("ombix-compress", [s = c->shared_] {
                while (std::optional<Job> job = s->jobs.receive()) {
                    Done d;
                    d.seq = job->seq;
                    d.out = std::move(job->out);
                    d.status = s->fn(job->block, s->level, d.out);
                    d.block = std::move(job->block);
                    if (!s->results.send(std::move(d))) break;
                }
                if (s->live.fetch_sub(1) == 1) s->results.close();
            }));
        } catch (const std::system_error&) {
            // Workers that did start end once the job channel closes.
            c->shared_->live.fetch_sub(threads - i);
            if (i == 0) c->shared_->results.close();
            c->stop();
            return fail(IoError::other("cannot start a compression worker"));
        }
    }
    return c;
}

BlockCompressor::~BlockCompressor() { stop(); }

void BlockCompressor::stop() {
    if (stopped_) return;
    stopped_ = true;
    shared_->jobs.close();
    // Every worker finishes its current block and ends.
    while (shared_->results.receive()) {
    }
    for (std::thread& t : workers_)
        if (t.joinable()) t.join();
    workers_.clear();
}

std::vector<uint8_t> BlockCompressor::spare(size_t capacity) {
    std::vector<uint8_t> b;
    if (!spares_.empty()) {
        b = std::move(spares_.back());
        spares_.pop_back();
        b.clear();
    }
    b.reserve(capacity);
    return b;
}

IoStatus BlockCompressor::receive_one() {
    std::optional<Done> d = shared_->results.receive();
    if (!d) return fail(worker_stopped());
    spares_.push_back(std::move(d->block));
    if (!d->status) return fail(d->status.error());
    pending_.emplace(d->seq, std::move(d->out));
    for (auto it = pending_.find(written_); it != pending_.end(); it = pending_.find(written_)) {
        std::vector<uint8_t> bytes = std::move(it->second);
        pending_.erase(it);
        OMBIX_TRY(inner_.write_all(bytes));
        spares_.push_back(std::move(bytes));
        ++written_;
    }
    return {};
}

IoStatus BlockCompressor::send_block() {
    while (sent_ - written_ >= threads_ + 1) OMBIX_TRY(receive_one());
    std::vector<uint8_t> block = spare(kBlock);
    std::swap(block, current_);
    size_t n = block.size();
    Job job{std::move(block), sent_, spare(n + n / 64 + 1024)};
    if (!shared_->jobs.send(std::move(job))) return fail(worker_stopped());
    ++sent_;
    return {};
}

IoStatus BlockCompressor::write_all(std::span<const uint8_t> data) {
    if (failed_ || stopped_) return fail(worker_stopped());
    while (!data.empty()) {
        size_t n = std::min(data.size(), kBlock - current_.size());
        current_.insert(current_.end(), data.begin(), data.begin() + static_cast<long>(n));
        data = data.subspan(n);
        if (current_.size() == kBlock) {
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
    if (!current_.empty() || sent_ == 0) s = send_block();
    while (s && written_ < sent_) s = receive_one();
    failed_ = !s;
    stop();
    return s;
}

}  // namespace ombix
