// The ordered parallel compressor: one byte stream cut into 4 MiB blocks,
// each compressed on a worker by a block function into a self-contained
// piece (gzip member, bzip2 stream, Deflate chunk), the pieces written to
// the inner sink strictly in block order. At most N + 1 blocks are in
// flight; buffers are recycled. Only the owner's thread calls it and
// writes to the inner sink. With a plan function the workers share out the
// parts of the blocks in flight (the bzip2 blocks of a 4 MiB piece), oldest
// block first, so that a slow block does not leave the others idle.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <thread>
#include <vector>

#include "engine/base/channel.hpp"
#include "engine/base/error.hpp"
#include "engine/base/pages.hpp"
#include "engine/codecs/encode.hpp"
#include "engine/io/io.hpp"

namespace ombix {

class BlockCompressor final : public ByteSink {
public:
    static constexpr size_t kBlock = 4u << 20;

    // Starts `threads` (at least 1) workers compressing with `fn` at
    // `level` into `inner` (borrowed; it must outlive the compressor).
    static IoResult<std::unique_ptr<BlockCompressor>> start(ByteSink& inner, unsigned threads, int level,
                                                            codec::BlockFunction fn,
                                                            codec::PlanFunction plan = nullptr);
    ~BlockCompressor() override;  // drops: workers drained and joined, nothing more written

    // Takes every byte; full blocks go to the workers.
    IoStatus write_all(std::span<const uint8_t> data) override;
    // Sends the last block (an empty stream still gives one), writes every
    // result and joins the workers.
    IoStatus finish();

    uint64_t blocks_written() const { return written_; }

private:
    // An input block in whole pages, huge ones where the kernel gives them:
    // a fresh 4 MiB vector was faulted in 4 KiB at a time as it filled.
    struct Block {
        pages::Buffer bytes{nullptr, pages::Unmap{}};
        size_t size = 0;
        std::span<const uint8_t> view() const { return {bytes.get(), size}; }
    };
    struct Job {
        Block block;
        uint64_t seq = 0;
        std::vector<uint8_t> out;
    };
    struct Done {
        IoStatus status;
        uint64_t seq = 0;
        Block block;
        std::vector<uint8_t> out;
    };
    struct Shared;

    BlockCompressor(ByteSink& inner, unsigned threads);
    IoStatus send_block();
    IoStatus receive_one();
    IoResult<Block> spare_block();
    std::vector<uint8_t> spare_out(size_t capacity);
    void stop();

    ByteSink& inner_;
    unsigned threads_;
    std::shared_ptr<Shared> shared_;
    std::vector<std::thread> workers_;
    Block current_;
    // Recycled buffers, inputs and outputs apart.
    std::vector<Block> spare_blocks_;
    std::vector<std::vector<uint8_t>> spare_outs_;
    std::map<uint64_t, std::vector<uint8_t>> pending_;
    uint64_t sent_ = 0;
    uint64_t written_ = 0;
    bool failed_ = false;
    bool stopped_ = false;
};

}  // namespace ombix
