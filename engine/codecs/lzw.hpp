// The code stream of the Unix compress tool (.Z): LZW with codes widening
// from 9 bits, an optional CLEAR code and whole groups of codes per width.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "engine/codecs/codec.hpp"

namespace ombix {

class LzwReader final : public codec::StreamDecoder {
public:
    // Reads and checks the 3-byte header, then returns the decoder.
    static IoResult<std::unique_ptr<LzwReader>> make(ByteSourcePtr source);
    // Over the codes that follow an already checked header.
    LzwReader(ByteSourcePtr source, uint32_t max_width, bool block_mode);

    IoResult<size_t> read(std::span<uint8_t> buf) override;

private:
    enum class Next { Byte, End, Error };
    Next next_byte(uint8_t& b);
    // Skips to the end of the current group of codes.
    Next align_to_group();
    IoResult<size_t> stop(size_t written, Next why);
    size_t write_string(std::span<uint8_t> out, uint32_t code, uint32_t len);

    std::vector<uint8_t> pending_;
    size_t pending_pos_ = 0;
    bool has_prev_ = false;
    uint32_t prev_ = 0;
    uint8_t first_byte_ = 0;

    std::optional<IoError> source_error_;
    uint64_t counter_ = 3;
    uint64_t group_start_ = 3;
    uint32_t bitbuf_ = 0;
    uint32_t bits_ = 0;
    uint32_t width_ = 9;
    uint32_t mask_ = 511;
    uint32_t max_width_;
    uint32_t last_code_;
    bool block_mode_;

    std::vector<uint16_t> prefix_;
    std::vector<uint8_t> suffix_;
    std::vector<uint16_t> length_;
};

namespace lzw {
// ".Z data is corrupt: {detail}", invalid data.
IoError corrupt_error(std::string_view detail);
}  // namespace lzw

}  // namespace ombix
