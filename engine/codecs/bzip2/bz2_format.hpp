// Constants of the bzip2 format shared by our block decoder and encoder:
// the magics, the limits of the Huffman stage and the block sizes.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ombix::bz2 {

inline constexpr uint64_t kBlockMagic = 0x314159265359ull;  // 48 bits, pi
inline constexpr uint64_t kEndMagic = 0x177245385090ull;    // 48 bits, sqrt(pi)
inline constexpr unsigned kMinGroups = 2;
inline constexpr unsigned kMaxGroups = 6;
inline constexpr unsigned kMaxAlpha = 258;  // RUNA, RUNB, 255 MTF values, EOB
inline constexpr unsigned kMaxCodeLen = 20;
inline constexpr unsigned kGroupSize = 50;
// 2 + 900000 / 50: more selectors than this can never be used.
inline constexpr unsigned kMaxSelectors = 18002;

// The block size of a level ('1'..'9' as 1..9), in bytes after the initial
// run-length coding.
inline constexpr size_t block_capacity(int level) { return size_t(level) * 100000; }

}  // namespace ombix::bz2
