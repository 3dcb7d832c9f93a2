// LZ4 streams: current, legacy and skippable frames, any number in a row,
// decoded on a thread of their own ("ombix-decode") that hands large output
// buffers to the reading thread. Blocks go to liblz4's raw block decoder.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <thread>
#include <vector>

#include "engine/codecs/codec.hpp"

namespace ombix {

// xxHash32 with seed 0, the LZ4 frame format's checksum.
class Xxh32 {
public:
    void update(std::span<const uint8_t> data);
    uint32_t digest() const;
    static uint32_t of(std::span<const uint8_t> data) {
        Xxh32 h;
        h.update(data);
        return h.digest();
    }

private:
    uint32_t v_[4] = {0x9E3779B1u + 0x85EBCA77u, 0x85EBCA77u, 0, 0u - 0x9E3779B1u};
    uint8_t tail_[16] = {};
    uint32_t tail_len_ = 0;
    uint64_t total_ = 0;
};

namespace lz4 {
struct Shared;
// "LZ4 data is corrupt: {detail}", invalid data.
IoError corrupt_error(std::string_view detail);
}  // namespace lz4

class Lz4Reader final : public ByteSource {
public:
    // Starts the decode thread, which begins reading the source at once.
    static IoResult<std::unique_ptr<Lz4Reader>> make(ByteSourcePtr source);
    // Stops the decode thread and waits for it.
    ~Lz4Reader() override;
    Lz4Reader(const Lz4Reader&) = delete;
    Lz4Reader& operator=(const Lz4Reader&) = delete;

    IoResult<size_t> read(std::span<uint8_t> buf) override;

private:
    Lz4Reader() = default;

    std::vector<uint8_t> current_;
    size_t current_len_ = 0;
    size_t current_pos_ = 0;
    std::shared_ptr<lz4::Shared> shared_;
    std::thread thread_;
    bool finished_ = false;
};

}  // namespace ombix
