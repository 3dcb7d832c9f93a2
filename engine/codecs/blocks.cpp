// The block decoders of cabinet folders: stored, MSZIP and LZX.
#include <algorithm>
#include <cstring>
#include <vector>

#include "engine/codecs/codec.hpp"
#include "engine/codecs/inflate.hpp"
#include "engine/codecs/lzx.hpp"

namespace ombix::codec {

namespace {

constexpr size_t kHistory = 32 * 1024;

IoError data_error(std::string text) { return IoError::invalid_data(std::move(text)); }

class StoredBlocks final : public BlockDecoder {
public:
    IoResult<std::span<const uint8_t>> decode(std::span<const uint8_t> block, size_t size) override {
        if (block.size() != size) return fail(data_error("bad CAB data block"));
        return block;
    }
};

// Each block is a Deflate stream after "CK"; the folder's last 32 KiB
// stay in front of it as its dictionary.
class MsZipBlocks final : public BlockDecoder {
public:
    MsZipBlocks() { decoded_.reserve(kHistory + lzx::kMaxFrame); }

    IoResult<std::span<const uint8_t>> decode(std::span<const uint8_t> block, size_t size) override {
        if (block.size() < 2 || block[0] != 'C' || block[1] != 'K') return fail(data_error("bad MSZIP block"));
        const size_t keep = std::min(decoded_.size(), kHistory);
        std::memmove(decoded_.data(), decoded_.data() + decoded_.size() - keep, keep);
        decoded_.resize(keep + size);
        std::span<uint8_t> out(decoded_.data() + keep, size);
        auto made = inflater_.inflate(block.subspan(2), out, std::span(decoded_.data(), keep));
        if (!made) return fail(data_error("MSZIP: " + made.error().text()));
        if (*made != size) return fail(data_error("MSZIP block is cut short"));
        return out;
    }

private:
    BlockInflater inflater_;
    std::vector<uint8_t> decoded_;  // up to 32 KiB of history, then the block
};

class LzxBlocks final : public BlockDecoder {
public:
    explicit LzxBlocks(unsigned window_bits) : lzx_(window_bits) {}

    IoResult<std::span<const uint8_t>> decode(std::span<const uint8_t> block, size_t size) override {
        auto frame = lzx_.decode_frame(block, size);
        if (!frame) return fail(data_error("LZX: " + frame.error().text()));
        return *frame;
    }

private:
    lzx::LzxDecoder lzx_;
};

}  // namespace

IoResult<std::unique_ptr<BlockDecoder>> open_block_coder(BlockCoder coder, const CoderParams& params) {
    switch (coder) {
    case BlockCoder::Stored: return std::make_unique<StoredBlocks>();
    case BlockCoder::MsZip: return std::make_unique<MsZipBlocks>();
    case BlockCoder::Lzx: return std::make_unique<LzxBlocks>(params.window_bits);
    case BlockCoder::Quantum: break;
    }
    return fail(unsupported_error("Quantum compression is not supported"));
}

}  // namespace ombix::codec
