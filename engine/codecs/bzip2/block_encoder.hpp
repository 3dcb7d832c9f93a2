// Our own bzip2 encoder of a whole buffer: the initial run-length coding
// cuts the input into blocks of level x 100,000 bytes, each block is sorted
// by its rotations (libdivsufsort's suffix array of the block turned to
// its least rotation), then move-to-front with the zero-run coding, up to six
// Huffman tables chosen over groups of 50 symbols, and the bit stream. It
// replaces libbz2's compressor in the parallel block compressor, whose
// block sort is slower on most data and degrades badly on repetitive data.
//
// Thread safety: the scratch memory is per thread; any number of threads
// may encode at once.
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

}  // namespace ombix::bz2
