// The sequential bzip2 decoder: one thread, for small inputs and for a
// single worker. Blocks are decoded by our own block decoder straight from
// a window of the compressed bytes; the obsolete randomised blocks go to
// libbz2, cut at the block magics that follow them. Several concatenated
// streams are decoded one after the other, every stream CRC checked.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "engine/codecs/bzip2/block_decoder.hpp"
#include "engine/io/io.hpp"

namespace ombix {

struct Bz2Sequential {
    // The probe's bytes are the first input.
    Bz2Sequential(ByteSourcePtr src, std::vector<uint8_t> probe);
    IoResult<size_t> read(std::span<uint8_t> out);

private:
    IoStatus next_output();
    IoStatus stream_header();
    IoStatus block();
    IoStatus randomised_block(uint32_t stored_crc);
    IoStatus fill(size_t ahead);
    uint64_t bits_left() const { return uint64_t{in_.size()} * 8 - bit_; }
    uint32_t bits(uint64_t at, unsigned n) const;

    ByteSourcePtr source_;
    std::vector<uint8_t> in_;  // compressed bytes not yet passed over
    uint64_t bit_ = 0;         // the next bit of in_ to read
    bool ended_ = false;       // the source has no more bytes
    bz2::BlockDecoder decoder_;
    std::vector<uint8_t> out_;
    size_t out_pos_ = 0;
    bool in_stream_ = false;
    bool any_stream_ = false;  // a stream has ended at least once
    uint8_t level_ = '9';
    uint32_t combined_ = 0;    // combined CRC of the stream so far
    std::optional<IoError> error_;
};

}  // namespace ombix
