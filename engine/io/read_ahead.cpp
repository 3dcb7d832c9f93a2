/*
 * Moves decoding to a thread that starts at the first non-empty read and passes filled chunks
 * through a channel to the reader. Once it runs, inner_ belongs to that thread; the reader touches
 * inner_ only when no thread could be started.
 */
#include "engine/io/read_ahead.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <system_error>

namespace ombix::io {

ReadAhead::~ReadAhead() {
    // Must come before the join: it makes the producer's send fail, which ends its loop.
    filled_.drop_receiver();
    if (thread_.joinable()) thread_.join();
}

void ReadAhead::produce() {
    for (;;) {
        Chunk c{pool_.take()};
        IoResult<size_t> n = inner_->read(c.data);
        if (!n) c.error = n.error();
        else c.len = *n;
        bool last = c.error || c.len == 0;
        // The end or error chunk is sent too, before the loop stops, so the reader learns how the
        // stream ended.
        if (!filled_.send(std::move(c)) || last) break;
    }
    filled_.close();
}

IoResult<size_t> ReadAhead::read(std::span<uint8_t> buf) {
    if (buf.empty() || done_) return size_t{0};
    if (!started_) {
        started_ = true;
        try {
            thread_ = start_thread("ombix-decode", [this] { produce(); });
        } catch (const std::system_error&) {
            inline_ = true;  // no thread to be had: decode on the caller's thread
        }
    }
    if (inline_) return inner_->read(buf);
    if (buf.size() > chunk_ && chunk_ < kChunk) {
        // A 100 KiB read raises the size to 128 KiB; a 3 MiB read is held to 1 MiB.
        chunk_ = std::min(kChunk, std::bit_ceil(buf.size()));
        pool_.resize(chunk_);
    }
    if (pos_ == current_.len) {
        pool_.give_back(std::move(current_.data));
        current_ = Chunk{};
        pos_ = 0;
        std::optional<Chunk> next = filled_.receive();
        // An error is returned once; done_ makes later reads report the end.
        if (!next || next->error || next->len == 0) {
            done_ = true;
            if (next && next->error) return fail(*next->error);
            return size_t{0};
        }
        current_ = std::move(*next);
    }
    size_t n = std::min(buf.size(), current_.len - pos_);
    std::memcpy(buf.data(), current_.data.data() + pos_, n);
    pos_ += n;
    return n;
}

}  // namespace ombix::io
