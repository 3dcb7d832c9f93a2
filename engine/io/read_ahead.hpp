// A decoder run on a thread of its own, a few chunks ahead of its reader,
// so that decoding overlaps with the writing the reader does between
// reads. Serves every forward-only reader of a compressed stream (tar, deb
// members, cpio and RPM payloads).
#pragma once

#include <cstdint>
#include <optional>
#include <thread>
#include <vector>

#include "engine/base/channel.hpp"
#include "engine/io/io.hpp"

namespace ombix::io {

// Chunks start small and grow once the reader asks for more than one
// holds: an archive of small entries never needs large ones. Dropping it
// stops and joins the thread.
class ReadAhead final : public ByteSource {
public:
    static constexpr size_t kFirstChunk = 32 * 1024;
    static constexpr size_t kChunk = 1u << 20;  // the largest
    static constexpr size_t kDepth = 4;

    explicit ReadAhead(ByteSourcePtr inner) : inner_(std::move(inner)) {}
    ~ReadAhead() override;
    ReadAhead(const ReadAhead&) = delete;
    ReadAhead& operator=(const ReadAhead&) = delete;

    IoResult<size_t> read(std::span<uint8_t> buf) override;

private:
    // Data (len > 0), the end (len 0) or an error.
    struct Chunk {
        std::vector<uint8_t> data;
        size_t len = 0;
        std::optional<IoError> error;
    };
    void produce();

    ByteSourcePtr inner_;
    Channel<Chunk> filled_{kDepth};
    BufferPool pool_{kFirstChunk};
    size_t chunk_ = kFirstChunk;  // the reader's side
    std::thread thread_;
    Chunk current_;
    size_t pos_ = 0;
    bool started_ = false;
    bool inline_ = false;
    bool done_ = false;
};

}  // namespace ombix::io
