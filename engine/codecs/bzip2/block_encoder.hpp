// Our own bzip2 encoder of a whole buffer: the initial run-length coding
// cuts the input into blocks of level x 100,000 bytes, each block is sorted
// by its rotations (libdivsufsort's suffix array of the block turned to
// its least rotation), then move-to-front with the zero-run coding, up to six
// Huffman tables chosen over groups of 50 symbols, and the bit stream. It
// replaces libbz2's compressor in the parallel block compressor, whose
// block sort is slower on most data and degrades badly on repetitive data.
//
// A stream can also be planned: cut into its blocks by the run-length
// coding, the blocks coded on different threads, then joined into the same
// bytes. Planning only finds where the blocks start; each block's run-length
// coding and CRC are made with the rest of its work, so the serial part
// stays a quick scan. Thread safety: the scratch memory is per thread; any
// number of threads may encode at once.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace ombix::bz2 {

// One complete bzip2 stream ("BZh" and the level digit, the blocks, the
// end-of-stream marker with the combined CRC) of `in`, replacing `out`'s
// contents. `level` is 1 to 9; an empty input gives a stream without
// blocks. False when memory for the block sort ran out.
bool encode_stream(std::span<const uint8_t> in, int level, std::vector<uint8_t>& out);

// One stream of `in` cut into blocks; the input must outlive the plan.
class StreamPlan {
public:
    StreamPlan(std::span<const uint8_t> in, int level);
    ~StreamPlan();
    StreamPlan(const StreamPlan&) = delete;
    StreamPlan& operator=(const StreamPlan&) = delete;
    size_t blocks() const { return blocks_.size(); }
    // Sorts and codes block i. Distinct blocks may be coded at the same
    // time on different threads. False when memory for the sort ran out.
    bool encode(size_t i);
    // Once every block is coded: the whole stream, replacing out's contents.
    void join(std::vector<uint8_t>& out) const;

private:
    struct Block {
        size_t from, to;  // in the input
        size_t coded;     // its size after the run-length coding
        uint32_t crc = 0;
        std::vector<uint8_t> bits;  // the first nbits bits are the block's
        uint64_t nbits = 0;
    };
    std::span<const uint8_t> in_;
    int level_;
    std::vector<Block> blocks_;
};

}  // namespace ombix::bz2
