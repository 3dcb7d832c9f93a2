/*
 * Decodes a pbzx stream on several threads while giving its bytes out in order. start() checks the
 * header on the caller's thread, then one thread splits the source into chunks and deals them out
 * in turn to the workers, each with its own job and result channel. read() visits the result
 * channels in the same turn, so no sorting is needed. The channels hold one message each, which
 * limits how far decoding runs ahead of the consumer, and two recyclers let chunk buffers be used
 * again.
 */
#include "engine/formats/xar/pbzx.hpp"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <system_error>

#include "engine/base/bytes.hpp"
#include "engine/base/channel.hpp"
#include "engine/base/pool.hpp"
#include "engine/codecs/xz.hpp"

namespace ombix {

namespace {

enum class Tag : uint8_t { Bytes, Xz, End, Failure };

// Chunk reader to worker: stored bytes, an xz chunk with its decoded size,
// the end, or a failure. Worker to reader: the same without Xz.
struct Message {
    Tag tag = Tag::End;
    std::vector<uint8_t> data;
    uint64_t size = 0;
    IoError error;
};

// Buffers kept for reuse, at most `limit`.
class Recycler {
public:
    explicit Recycler(size_t limit) : limit_(limit) {}
    // Gives an emptied buffer that keeps its capacity, or a new one without capacity when none is
    // free; callers must resize it before use.
    std::vector<uint8_t> take() {
        std::lock_guard g(lock_);
        if (free_.empty()) return {};
        std::vector<uint8_t> b = std::move(free_.back());
        free_.pop_back();
        b.clear();
        return b;
    }
    // Buffers without capacity are not worth a place, and those beyond the limit are freed on
    // return.
    void give_back(std::vector<uint8_t> b) {
        if (b.capacity() == 0) return;
        std::lock_guard g(lock_);
        if (free_.size() < limit_) free_.push_back(std::move(b));
    }

private:
    std::mutex lock_;
    std::vector<std::vector<uint8_t>> free_;
    size_t limit_;
};

// Fills buf; returns the count, short only at the end.
IoResult<size_t> read_fully(ByteSource& src, std::span<uint8_t> buf) {
    return io::fill(buf, [&](std::span<uint8_t> rest, size_t) { return src.read(rest); });
}

}  // namespace

// Held by shared_ptr in the reader and in each thread's closure. Once the threads run, only the
// chunk reader touches source.
struct PbzxReader::Shared {
    Shared(size_t k, ByteSourcePtr in, uint64_t word) : input(k + 1), output(k + 1), source(std::move(in)), header(word) {
        for (size_t i = 0; i < k; ++i) {
            jobs.push_back(std::make_unique<Channel<Message>>(1));
            results.push_back(std::make_unique<Channel<Message>>(1));
        }
    }
    std::vector<std::unique_ptr<Channel<Message>>> jobs, results;
    Recycler input, output;
    ByteSourcePtr source;
    uint64_t header;
};

// With header word 8388608 (8 MiB) and a stated size of 25165824, bit 24 is set and the result is
// 8388608. With a header word of 0, or of 16777216 or more, the stated size is returned unchanged,
// since there bit 24 can belong to the size itself.
uint64_t PbzxReader::decoded_size(uint64_t stated, uint64_t header_word) {
    constexpr uint64_t kMore = 1ull << 24;
    if (header_word != 0 && header_word < kMore && (stated & kMore)) return stated & ~kMore;
    return stated;
}

namespace {

Message failure(IoError e) {
    Message m;
    m.tag = Tag::Failure;
    m.error = std::move(e);
    return m;
}

}  // namespace

IoResult<std::unique_ptr<PbzxReader>> PbzxReader::start(ByteSourcePtr input, size_t workers) {
    const size_t k = workers ? workers : std::clamp<size_t>(pool::online_processors(1), 1, 8);
    uint8_t head[12];
    OMBIX_ASSIGN(size_t n, read_fully(*input, head));
    if (n < sizeof head) return fail(IoError::unexpected_eof("pbzx stream is cut short"));
    if (std::memcmp(head, "pbzx", 4) != 0) return fail(IoError::invalid_data("not a pbzx stream"));

    // The constructor is private, so make_unique cannot be used here.
    std::unique_ptr<PbzxReader> r(new PbzxReader());
    r->shared_ = std::make_shared<Shared>(k, std::move(input), be64(head + 4));
    std::shared_ptr<Shared> s = r->shared_;

    auto reader_body = [s, k] {
        for (uint64_t i = 0;; ++i) {
            Message m;
            uint8_t h[16];
            IoResult<size_t> got = read_fully(*s->source, h);
            if (!got) {
                m = failure(got.error());
            } else if (*got == 0) {
                m.tag = Tag::End;
            } else if (*got < sizeof h) {
                m = failure(IoError::unexpected_eof("pbzx stream is cut short"));
            } else {
                const uint64_t size = decoded_size(be64(h), s->header), stored = be64(h + 8);
                // Both sizes are checked before a buffer is resized to either of them, so a
                // chunk's header cannot ask for more than 64 MiB.
                if (size > kMaxChunk || stored > kMaxChunk) {
                    m = failure(IoError::invalid_data("pbzx chunk too large"));
                } else {
                    std::vector<uint8_t> buf = s->input.take();
                    buf.resize(static_cast<size_t>(stored));
                    IoResult<size_t> body = read_fully(*s->source, buf);
                    if (!body) {
                        m = failure(body.error());
                    } else if (*body < buf.size()) {
                        m = failure(IoError::unexpected_eof("pbzx chunk is cut short"));
                    } else {
                        // Equal sizes mean that the chunk was stored without compression.
                        m.tag = size == stored ? Tag::Bytes : Tag::Xz;
                        m.data = std::move(buf);
                        m.size = size;
                    }
                }
            }
            const bool last = m.tag == Tag::End || m.tag == Tag::Failure;
            // The end or failure goes to the worker whose turn it is. With 4 workers and 10
            // chunks, the end goes to worker 2, where read() looks after taking chunk 9.
            if (!s->jobs[i % k]->send(std::move(m)) || last) break;
        }
        // The other workers get no end message; the closed channel ends their loops.
        for (auto& c : s->jobs) c->close();
    };
    auto worker_body = [s](size_t w) {
        xz::ChunkDecoder decoder;
        Channel<Message>& jobs = *s->jobs[w];
        for (;;) {
            std::optional<Message> job = jobs.receive();
            if (!job) break;
            Message out;
            if (job->tag == Tag::Xz) {
                std::vector<uint8_t> buf = s->output.take();
                buf.resize(static_cast<size_t>(job->size));
                IoStatus st = decoder.decode(job->data, buf);
                s->input.give_back(std::move(job->data));
                if (st) {
                    out.tag = Tag::Bytes;
                    out.data = std::move(buf);
                } else {
                    out = failure(st.error());
                }
            } else {
                // Stored bytes, the end and failures pass through unchanged, so they keep their
                // place in the order.
                out = std::move(*job);
            }
            const bool end = out.tag == Tag::End;
            if (!s->results[w]->send(std::move(out)) || end) break;
        }
        // Makes a later send to this worker fail, so the chunk reader stops too; closing the
        // results tells read() that nothing more will come.
        jobs.drop_receiver();
        s->results[w]->close();
    };
    try {
        for (size_t w = 0; w < k; ++w) r->threads_.emplace_back(worker_body, w);
        r->threads_.emplace_back(reader_body);
    } catch (const std::system_error&) {
        // No chunk reader exists at this point to close the channels. Closing them lets the
        // workers already started finish, and the destructor of r joins them.
        for (auto& c : s->jobs) c->close();
        return fail(IoError::other("cannot start the pbzx decoding threads"));
    }
    return r;
}

PbzxReader::~PbzxReader() {
    if (shared_) {
        // Workers fail their next result, the chunk reader its next job;
        // every thread then ends and is joined here.
        for (auto& c : shared_->results) c->drop_receiver();
        for (auto& c : shared_->jobs) c->drop_receiver();
    }
    for (std::thread& t : threads_) t.join();
}

IoResult<size_t> PbzxReader::read(std::span<uint8_t> buf) {
    // Loops so that a chunk of zero bytes leads on to the next one; returning 0 for it would look
    // like the end of the stream.
    for (;;) {
        if (pos_ < current_.size()) {
            const size_t n = std::min(buf.size(), current_.size() - pos_);
            std::memcpy(buf.data(), current_.data() + pos_, n);
            pos_ += n;
            return n;
        }
        if (buf.empty() || done_) return size_t{0};
        shared_->output.give_back(std::move(current_));
        current_ = {};
        pos_ = 0;
        const size_t k = shared_->results.size();
        std::optional<Message> m = shared_->results[next_chunk_ % k]->receive();
        if (!m) {
            // After an error or the end, done_ makes later reads return 0 instead of waiting on a
            // channel again.
            done_ = true;
            return fail(IoError::other("pbzx decoding stopped"));
        }
        switch (m->tag) {
        case Tag::Bytes:
            current_ = std::move(m->data);
            ++next_chunk_;
            break;
        case Tag::Failure: done_ = true; return fail(std::move(m->error));
        default: done_ = true; return size_t{0};
        }
    }
}

}  // namespace ombix
