// One folder's data blocks read in order, checked and decoded.
#include <algorithm>

#include "engine/base/bytes.hpp"
#include "engine/formats/cab/cab.hpp"

namespace ombix::cab {

namespace {

constexpr size_t kFolderBuffer = 64 * 1024;
// The largest stored block the format allows: 32 KiB and 6 KiB of slack.
constexpr size_t kInputCapacity = kMaxBlock + 6 * 1024;

IoError data_error(std::string text) { return IoError::invalid_data(std::move(text)); }

// The constructor cannot return a failure, so this result is stored whole and next_block reports
// its error at the first block.
IoResult<std::unique_ptr<codec::BlockDecoder>> block_decoder(const Folder& folder) {
    if (!folder.coder()) return fail(codec::unsupported_error("unknown compression method"));
    return codec::open_block_coder(*folder.coder(), {.window_bits = folder.window_bits()});
}

}  // namespace

FolderReader::FolderReader(const ArchiveSource& source, const Folder& folder, uint8_t data_reserve)
    : in_(source, folder.data_offset, kFolderBuffer), folder_(folder), data_reserve_(data_reserve),
      blocks_left_(folder.blocks),
      decoder_(block_decoder(folder)) {
    input_.reserve(kInputCapacity);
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
    // The reserved bytes lie between the block's header and its data and stay out of the checksum.
    in_.seek(in_.offset() + data_reserve_);
    input_.resize(packed);
    got = io::read_full(in_, input_);
    if (!got || *got != packed) return fail(data_error("CAB data is cut short"));
    // A stored sum of zero skips the check. The seed joins both size fields: packed 0x10 and size
    // 0x8000 give 0x80000010.
    if (sum != 0 && checksum(input_, le32(h + 4)) != sum) return fail(data_error("CAB data block checksum mismatch"));

    if (!decoder_) return fail(decoder_.error());
    // One decoder serves the whole folder, since MSZIP and LZX blocks refer back to earlier
    // output; blocks must therefore be decoded in order from the first.
    OMBIX_ASSIGN(block_, (*decoder_)->decode(input_, size));
    read_ = 0;
    return true;
}

IoResult<std::span<const uint8_t>> FolderReader::read_some(size_t max) {
    // Both sides start at zero, so the first call loads a block. A result never crosses a block:
    // with 100 bytes left, a request for 500 gets 100.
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
