// The LZX decoder of cabinet folders: LZ77 over a window of 2^15 to 2^21
// bytes with Huffman-coded literals and matches, three repeated offsets,
// verbatim, aligned-offset and uncompressed blocks, and the Intel E8 call
// translation undone on the output. A folder's data comes as frames of at
// most 32 KiB of output, one per cabinet data block; each frame's bits
// start at the first byte of its block. Blocks of the format and the
// window run on from frame to frame; only a new decoder starts afresh, as
// cabinets do at every folder. Not thread-safe; one folder reader owns it.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "engine/base/error.hpp"
#include "engine/base/pages.hpp"

namespace ombix::lzx {

inline constexpr unsigned kMinWindowBits = 15;
inline constexpr unsigned kMaxWindowBits = 21;
inline constexpr size_t kMaxFrame = 32768;

struct Tables;

class LzxDecoder {
public:
    // window_bits from 15 to 21 (others are clamped into that range).
    explicit LzxDecoder(unsigned window_bits);
    ~LzxDecoder();
    LzxDecoder(const LzxDecoder&) = delete;
    LzxDecoder& operator=(const LzxDecoder&) = delete;

    // Decodes the next frame of exactly `out_len` bytes from one block's
    // stored bytes. The bytes stay valid until the next call. Failures are
    // invalid-data errors whose text is the reason alone (the caller puts
    // "LZX: " in front); after one, the decoder is unusable.
    IoResult<std::span<const uint8_t>> decode_frame(std::span<const uint8_t> chunk, size_t out_len);

private:
    struct Bits;
    enum class BlockType : uint8_t { None = 0, Verbatim = 1, Aligned = 2, Uncompressed = 3 };

    bool read_block_header(Bits& in);
    bool read_lengths(Bits& in, uint8_t* lens, unsigned first, unsigned last);
    bool decode_symbols(Bits& in, size_t count);
    bool copy_stored(Bits& in, size_t count);
    void translate_e8(std::span<uint8_t> frame);
    bool set_error(std::string text);

    unsigned window_bits_;
    size_t window_size_;
    pages::Buffer window_;
    size_t pos_ = 0;          // next write position in the window
    uint64_t produced_ = 0;   // bytes decoded since the start
    std::unique_ptr<Tables> t_;
    std::array<uint32_t, 3> r_{1, 1, 1};
    BlockType block_ = BlockType::None;
    uint32_t block_left_ = 0;
    uint32_t block_size_ = 0;
    bool odd_pad_ = false;    // an uncompressed block of odd length ended: one pad byte
    bool header_read_ = false;
    int32_t e8_size_ = 0;     // 0: no translation
    uint32_t frames_ = 0;
    std::vector<uint8_t> out_;
    std::string error_;
};

}  // namespace ombix::lzx
