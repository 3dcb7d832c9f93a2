#include "engine/extract/pipeline.hpp"

#include "engine/base/channel.hpp"

#include <algorithm>
#include <deque>
#include <mutex>
#include <thread>

namespace ombix {

namespace {

using Lane = Channel<WriteJob>;

}  // namespace

struct WritePipeline::Shared {
    std::vector<std::unique_ptr<Lane>> channels;
    // A lane starts with its first job: an archive of tiny entries, all
    // written by the reading thread, needs none, and one of a few files in
    // one folder needs one.
    std::function<void(size_t)> lane_main;
    std::vector<std::thread> threads;
    std::atomic<bool> stop{false};
    std::atomic<bool> cancel_seen{false};
    std::mutex error_lock;
    std::optional<EngineError> first_error;
    bool owns_tables = false;
};

WritePipeline::WritePipeline(OutputSession& session, Progress& progress, WorkerBuffer& buffer, size_t lanes)
    : session_(session), progress_(progress), buffer_(buffer), shared_(std::make_unique<Shared>()) {
    for (size_t i = 0; i < lanes; ++i) shared_->channels.push_back(std::make_unique<Lane>(kChannelSlots));
}

// Closes every channel and joins every lane, also when the body threw.
WritePipeline::~WritePipeline() {
    for (auto& c : shared_->channels) c->close();
    for (auto& t : shared_->threads)
        if (t.joinable()) t.join();
}

size_t WritePipeline::lane_count() const { return shared_->channels.size(); }
size_t WritePipeline::lanes_started() const {
    return static_cast<size_t>(std::count_if(shared_->threads.begin(), shared_->threads.end(),
                                             [](const std::thread& t) { return t.joinable(); }));
}
bool WritePipeline::stopped() const { return shared_->stop.load(std::memory_order_relaxed); }

bool WritePipeline::send(WriteJob job) {
    Shared& sh = *shared_;
    if (auto m = session_.gate(job.name, false)) {
        session_.skip_with_warning(job.name, *m);
        return !sh.stop.load(std::memory_order_relaxed);
    }
    if (sh.stop.load(std::memory_order_relaxed)) return false;
    // One folder's entries share a lane: writers making items in one folder
    // would only take turns at its lock in the kernel. Names alike share
    // their folder, so they keep archive order in their lane.
    const output::FoldHashes h = output::fold_hashes(job.name);
    size_t lane;
    {
        std::lock_guard g(session_.order_lock_);
        auto& tables = session_.collisions_;
        if (tables && sh.owns_tables && tables->lane_count() != 0) {
            const size_t m = tables->lane_count();
            if (tables->latest.size() >= std::max<size_t>(1024, 132 * m)) {
                std::erase_if(tables->latest, [&](const auto& kv) {
                    return kv.second.ticket <= tables->done_counts[kv.second.lane];
                });
            }
            lane = h.folder % m;
            tables->latest[h.path] = {++tables->tickets[lane], lane};
        } else {
            lane = h.folder % lane_count();
        }
    }
    if (sh.threads.empty()) sh.threads.resize(sh.channels.size());
    if (!sh.threads[lane].joinable())
        sh.threads[lane] = start_thread("ombix-write", [&sh, lane] { sh.lane_main(lane); });
    return sh.channels[lane]->send(std::move(job));
}

Result<bool> WritePipeline::put_file(ByteSource& data, const OutputEntry& entry) {
    OMBIX_TRY(progress_.check());
    if (first_here_ > 0 && entry.size > kStreamHereBytes) {
        // Written here anyway: streamed through the worker buffer (one large
        // page) rather than held in fresh memory, a page fault per 4 KiB.
        --first_here_;
        OMBIX_TRY(session_.write_entry(data, entry, progress_, buffer_));
        return !stopped();
    }
    if (entry.size <= kMaxJobBytes) {
        // Read at most one byte more than a lane takes: a declared size that
        // lies cannot make this buffer grow without bound.
        std::vector<uint8_t> buf(static_cast<size_t>(entry.size));
        size_t got = 0;
        std::vector<uint8_t> probe(1);
        bool more = false;
        for (;;) {
            std::span<uint8_t> dst = got < buf.size() ? std::span<uint8_t>(buf).subspan(got) : std::span(probe);
            auto r = data.read(dst);
            if (!r) return fail(EngineError::from_io(r.error(), {IoContext::Stage::Data}));
            if (*r == 0) break;
            if (got >= buf.size()) {
                more = true;
                break;
            }
            got += *r;
        }
        buf.resize(got);
        // A tiny entry is written here: for a few system calls a lane would
        // add a hand-off between threads, which costs more. So are the first
        // few of any size: an archive of a handful of files would spend more
        // starting lanes (a thread, its stack, a wake-up per file) than the
        // overlap gives back.
        const bool first = first_here_ > 0;
        if ((got <= kMaxHereBytes || first) && !more) {
            if (got > kMaxHereBytes) --first_here_;
            progress_.add_done(got);
            OMBIX_TRY(session_.write_held(entry, buf, buffer_));
            return !stopped();
        }
        if (!more) {
            progress_.add_done(got);
            return send(WriteJob{std::string(entry.path), std::move(buf), entry.mode, entry.time});
        }
        // More data than declared: write it here, like a large entry.
        OMBIX_ASSIGN(auto file, session_.begin(entry, buffer_));
        if (!file) return true;
        progress_.add_done(got + 1);
        if (auto w = file->write_all(buf); !w) return fail(EngineError::io(w.error(), file->path().string()));
        if (auto w = file->write_all(probe); !w) return fail(EngineError::io(w.error(), file->path().string()));
        OMBIX_TRY(file->copy_from(data, progress_, entry.path));
        OMBIX_TRY(session_.finish(std::move(*file)));
        return true;
    }
    OMBIX_TRY(session_.write_entry(data, entry, progress_, buffer_));
    return true;
}

Result<ExtractOutcome> WritePipeline::run(const fs::path& dest, const ExtractOptions& options, Progress& progress,
                                          const Body& body, const Closing& closing) {
    OMBIX_ASSIGN(std::unique_ptr<OutputSession> session, OutputSession::create(dest, options));
    const size_t lanes = options.writers == 0 ? kDefaultLanes : options.writers;
    WorkerBuffer buffer;
    OutputSession& s = *session;

    Status body_result;
    bool owns_tables = false;
    std::optional<EngineError> lane_error;
    bool cancel_seen = false;
    {
        WritePipeline pipe(s, progress, buffer, lanes);
        Shared& sh = *pipe.shared_;
        {
            std::lock_guard g(s.order_lock_);
            if (!s.collisions_) {
                s.collisions_.emplace(lanes);
                owns_tables = true;
            }
        }
        sh.owns_tables = owns_tables;
        s.ordered_.store(true, std::memory_order_release);

        sh.lane_main = [&s, &sh, &progress, owns_tables](size_t i) {
            Lane& ch = *sh.channels[i];
            WorkerBuffer lane_buffer;
            while (std::optional<WriteJob> job = ch.receive()) {
                if (sh.stop.load(std::memory_order_relaxed)) {
                    // drain
                } else if (progress.cancelled()) {
                    sh.cancel_seen.store(true, std::memory_order_relaxed);
                } else {
                    OutputEntry e{job->name, job->data.size(), job->mode, job->time};
                    auto r = s.write_bytes(e, job->data, lane_buffer);
                    if (!r) {
                        sh.stop.store(true, std::memory_order_relaxed);
                        std::lock_guard g(sh.error_lock);
                        if (!sh.first_error) sh.first_error = std::move(r.error());
                    }
                }
                job.reset();
                mark_done(s, owns_tables, i, 1);
            }
            mark_done(s, owns_tables, i, UINT64_MAX);
        };

        body_result = body(pipe, s, buffer);
        // Leaving the scope closes the channels and joins every lane.
        for (auto& c : sh.channels) c->close();
        for (auto& t : sh.threads)
            if (t.joinable()) t.join();
        sh.threads.clear();
        lane_error = std::move(sh.first_error);
        cancel_seen = sh.cancel_seen.load();
    }
    if (owns_tables) {
        s.ordered_.store(false, std::memory_order_release);
        {
            std::lock_guard g(s.order_lock_);
            s.collisions_.reset();
        }
        s.order_cv_.notify_all();
    }

    if (lane_error) return fail(std::move(*lane_error));
    if (body_result && cancel_seen) return fail(EngineError::cancelled());
    if (!body_result) return fail(std::move(body_result.error()));
    if (closing) OMBIX_TRY(closing(s, buffer));
    progress.report();
    return OutputSession::complete(std::move(session));
}

void WritePipeline::mark_done(OutputSession& s, bool owns_tables, size_t lane, uint64_t count) {
    if (!owns_tables) return;
    {
        std::lock_guard g(s.order_lock_);
        if (s.collisions_ && lane < s.collisions_->done_counts.size()) {
            uint64_t& d = s.collisions_->done_counts[lane];
            d = count > UINT64_MAX - d ? UINT64_MAX : d + count;
        }
    }
    s.order_cv_.notify_all();
}

}  // namespace ombix
