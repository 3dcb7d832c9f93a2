// Our own decoder of one bzip2 block: table-driven Huffman decoding, the
// move-to-front and run-length stages in one loop, and the inverse
// Burrows-Wheeler transform over one packed vector (byte and next index in
// one word). It serves the parallel bzip2 decoder's workers in place of
// libbz2's block decoder, which reads its Huffman codes a bit at a time.
//
// Blocks it does not take (the obsolete randomised blocks, and code-length
// sets that are not exactly complete, which no encoder writes) come back as
// Fallback so that the caller hands them to libbz2 and keeps its behaviour.
//
// Thread safety: BlockDecoder holds only scratch memory; one instance per
// thread, any number of instances at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

namespace ombix::bz2 {

enum class OwnOutcome : uint8_t {
    Decoded,     // the block ends exactly where its bits end and its CRC matches
    NeedsMerge,  // the bits end inside the block: it goes on in a later piece
    Invalid,     // damaged, or the block ends before its bits do
    Fallback,    // a block this decoder leaves to libbz2
    GaveUp,      // before_grow said stop
};

class BlockDecoder {
public:
    BlockDecoder();
    ~BlockDecoder();
    BlockDecoder(const BlockDecoder&) = delete;
    BlockDecoder& operator=(const BlockDecoder&) = delete;

    // Decodes the block whose bits are bits [first_bit, first_bit +
    // bit_count) of data, most significant bit first, beginning with the
    // 48-bit block magic. level is the stream's block size digit ('1'..'9').
    // The decoded bytes replace out's contents (unspecified after any other
    // outcome); stored_crc receives the block's stored CRC. before_grow
    // (may be empty) is called with the bytes produced since its last call
    // before out grows past what it held; returning false gives up. With
    // end_bit given, the block may end before its bits do, and end_bit
    // receives the bit after it.
    OwnOutcome decode(std::span<const uint8_t> data, uint64_t first_bit, uint64_t bit_count, uint8_t level,
                      std::vector<uint8_t>& out, uint32_t& stored_crc,
                      const std::function<bool(size_t)>& before_grow, uint64_t* end_bit = nullptr);

private:
    struct Scratch;
    std::unique_ptr<Scratch> s_;
};

// The block CRC of bzip2 (CRC-32, polynomial 0x04C11DB7, most significant
// bit first) over data, continuing from crc (start with 0xFFFFFFFF and
// complement at the end).
uint32_t block_crc_update(uint32_t crc, std::span<const uint8_t> data);

}  // namespace ombix::bz2
