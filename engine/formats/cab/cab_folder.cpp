// One folder's data blocks read in order, checked and decoded.
#include <algorithm>
#include <cstring>

#include "engine/base/bytes.hpp"
#include "engine/formats/cab/cab.hpp"

namespace ombix::cab {

namespace {

constexpr size_t kFolderBuffer = 64 * 1024;
constexpr size_t kHistory = 32 * 1024;
// The largest stored block the format allows: 32 KiB and 6 KiB of slack.
constexpr size_t kInputCapacity = kMaxBlock + 6 * 1024;

IoError data_error(std::string text) { return IoError::invalid_data(std::move(text)); }

}  // namespace

FolderReader::FolderReader(const ArchiveSource& source, const Folder& folder, uint8_t data_reserve)
    : in_(source, folder.data_offset, kFolderBuffer), folder_(folder), data_reserve_(data_reserve),
      blocks_left_(folder.blocks) {
    input_.reserve(kInputCapacity);
    if (folder.method() == kMethodMszip) {
        decoded_.reserve(kHistory + kMaxBlock);
        inflater_ = std::make_unique<BlockInflater>();
    } else if (folder.method() == kMethodLzx) {
        lzx_ = std::make_unique<lzx::LzxDecoder>(folder.window_bits());
    }
}

IoResult<bool> FolderReader::next_block() {
    if (blocks_left_ == 0) return false;
    --blocks_left_;
    uint8_t h[8];
    auto got = io::read_full(in_, h);
    if (!got || *got != sizeof h) return fail(data_error("CAB data is cut short"));
    const uint32_t sum = le32(h);
    const uint16_t packed = le16(h + 4);
    const uint16_t size = le16(h + 6);
    if (size == 0)
        return fail(IoError(IoKind::Unsupported, "the folder continues in another cabinet, which is not supported"));
    if (size > kMaxBlock) return fail(data_error("bad CAB data block"));
    in_.seek(in_.offset() + data_reserve_);
    input_.resize(packed);
    got = io::read_full(in_, input_);
    if (!got || *got != packed) return fail(data_error("CAB data is cut short"));
    if (sum != 0 && checksum(input_, le32(h + 4)) != sum) return fail(data_error("CAB data block checksum mismatch"));

    switch (folder_.method()) {
    case kMethodStored:
        if (packed != size) return fail(data_error("bad CAB data block"));
        block_ = input_;
        break;
    case kMethodMszip: {
        if (packed < 2 || input_[0] != 'C' || input_[1] != 'K') return fail(data_error("bad MSZIP block"));
        // The folder's last 32 KiB stay in front as the next block's dictionary.
        const size_t keep = std::min(decoded_.size(), kHistory);
        std::memmove(decoded_.data(), decoded_.data() + decoded_.size() - keep, keep);
        decoded_.resize(keep + size);
        std::span<uint8_t> out(decoded_.data() + keep, size);
        auto made = inflater_->inflate(std::span(input_).subspan(2), out, std::span(decoded_.data(), keep));
        if (!made) return fail(data_error("MSZIP: " + made.error().text()));
        if (*made != size) return fail(data_error("MSZIP block is cut short"));
        block_ = out;
        break;
    }
    default: {
        auto frame = lzx_->decode_frame(input_, size);
        if (!frame) return fail(data_error("LZX: " + frame.error().text()));
        block_ = *frame;
        break;
    }
    }
    read_ = 0;
    return true;
}

IoResult<std::span<const uint8_t>> FolderReader::read_some(size_t max) {
    while (read_ == block_.size()) {
        OMBIX_ASSIGN(bool more, next_block());
        if (!more) return std::span<const uint8_t>();
    }
    const size_t n = std::min(max, block_.size() - read_);
    std::span<const uint8_t> out = block_.subspan(read_, n);
    read_ += n;
    position_ += n;
    return out;
}

}  // namespace ombix::cab
