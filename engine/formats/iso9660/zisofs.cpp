// zisofs data: a 16-byte header (magic, decoded size, header size in
// words, log2 of the block size), a table of block offsets from the start
// of the file, one more than there are blocks, and each block one zlib
// stream. A block whose offsets are equal is all zeros. The table is
// checked against the stored size before anything is decoded.
#include <algorithm>
#include <cstring>

#include "engine/base/bytes.hpp"
#include "engine/codecs/inflate.hpp"
#include "engine/formats/iso9660/iso9660.hpp"

namespace ombix::iso9660 {

namespace {

constexpr uint8_t kMagic[8] = {0x37, 0xE4, 0x53, 0x96, 0xC9, 0xDB, 0xD6, 0x07};

IoError bad(const char* what) { return IoError::invalid_data(std::string("zisofs: ") + what); }

// Decodes front to back, one block at a time, and never seeks: raw_ is read forward only and
// consumed_ tells how far. The header and table are read on the first call of read, so creating a
// reader does no I/O.
class ZisofsReader final : public ByteSource {
public:
    ZisofsReader(ByteSourcePtr raw, uint64_t stored, uint64_t size, uint8_t log2_block)
        : raw_(std::move(raw)), stored_(stored), size_(size), block_(uint64_t{1} << log2_block),
          log2_block_(log2_block) {}

    IoResult<size_t> read(std::span<uint8_t> buf) override {
        if (!started_) OMBIX_TRY(start());
        if (out_pos_ == out_.size()) {
            // The table has one entry more than there are blocks, so the last entry only marks
            // where the last block ends. A file of size 0 has a single entry and ends at once.
            if (next_block_ + 1 >= table_.size()) return size_t{0};
            OMBIX_TRY(decode(next_block_++));
        }
        // Gives out at most the rest of the current block, so a read may return less than asked
        // before the end.
        const size_t n = std::min(buf.size(), out_.size() - out_pos_);
        std::memcpy(buf.data(), out_.data() + out_pos_, n);
        out_pos_ += n;
        return n;
    }

private:
    IoStatus start() {
        started_ = true;
        uint8_t head[16];
        OMBIX_TRY(io::read_exact(*raw_, head));
        consumed_ = sizeof head;
        if (std::memcmp(head, kMagic, 8) != 0) return fail(bad("no file header"));
        // The header must repeat the size and block size the caller passed in, as the block count
        // is worked out from those.
        if (le32(head + 8) != size_) return fail(bad("sizes disagree"));
        if (head[13] != log2_block_) return fail(bad("block sizes disagree"));
        const uint64_t header = uint64_t{head[12]} * 4;
        if (header < sizeof head || header > stored_) return fail(bad("bad header size"));
        OMBIX_TRY(skip(header - sizeof head));
        // Rounds up: 100000 bytes in blocks of 32768 make 4 blocks and 5 table entries.
        const uint64_t blocks = (size_ + block_ - 1) / block_;
        // Checked before the table is allocated, so its memory is bounded by the stored size.
        if (header + 4 * (blocks + 1) > stored_) return fail(bad("block table is cut short"));
        std::vector<uint8_t> raw_table(static_cast<size_t>(4 * (blocks + 1)));
        OMBIX_TRY(io::read_exact(*raw_, raw_table));
        consumed_ += raw_table.size();
        table_.resize(static_cast<size_t>(blocks + 1));
        for (size_t i = 0; i < table_.size(); ++i) table_[i] = le32(raw_table.data() + 4 * i);
        // Rising offsets keep the length computed in decode from wrapping. Equal neighbours are
        // allowed, as they mark a block of zeros.
        for (size_t i = 0; i + 1 < table_.size(); ++i)
            if (table_[i + 1] < table_[i]) return fail(bad("block table out of order"));
        // With the order known, checking both ends is enough to place every block after the table
        // and within the stored data.
        if (!table_.empty() && (table_.front() < consumed_ || table_.back() > stored_))
            return fail(bad("block outside the file"));
        return {};
    }

    // Moves forward by reading and dropping bytes, keeping consumed_ in step with raw_.
    IoStatus skip(uint64_t n) {
        uint8_t scratch[4096];
        while (n > 0) {
            const size_t want = static_cast<size_t>(std::min<uint64_t>(n, sizeof scratch));
            OMBIX_TRY(io::read_exact(*raw_, std::span(scratch, want)));
            n -= want;
            consumed_ += want;
        }
        return {};
    }

    IoStatus decode(size_t i) {
        // The last block holds only what remains: with 100000 bytes in blocks of 32768 that is
        // 1696.
        const uint64_t want = std::min(block_, size_ - uint64_t{i} * block_);
        // The zero fill is the whole content of a block with equal offsets, which returns below
        // without touching raw_.
        out_.assign(static_cast<size_t>(want), 0);
        out_pos_ = 0;
        if (table_[i] == table_[i + 1]) return {};
        // Blocks may have gaps between them. The difference cannot be negative, because the blocks
        // before this one ended at or before its offset.
        OMBIX_TRY(skip(table_[i] - consumed_));
        in_.resize(table_[i + 1] - table_[i]);
        OMBIX_TRY(io::read_exact(*raw_, in_));
        consumed_ += in_.size();
        io::SpanSource packed(in_);
        InflateReader z(packed, InflateMode::Zlib, in_.size());
        size_t got = 0;
        for (;;) {
            OMBIX_ASSIGN(size_t n, z.read(std::span(out_).subspan(got)));
            if (n == 0) break;
            got += n;
            if (got == out_.size()) {
                // The stream must end here: its check comes after the data.
                uint8_t extra;
                OMBIX_ASSIGN(size_t more, z.read(std::span(&extra, 1)));
                if (more != 0) return fail(bad("block decodes to more than its size"));
                break;
            }
        }
        // The stream may end early without an error of its own, so the length is compared here.
        if (got != out_.size()) return fail(bad("block decodes to less than its size"));
        return {};
    }

    ByteSourcePtr raw_;
    uint64_t stored_, size_, block_;
    uint8_t log2_block_;
    bool started_ = false;
    // Bytes taken from raw_ so far, on the same scale as the table's offsets.
    uint64_t consumed_ = 0;
    std::vector<uint32_t> table_;
    size_t next_block_ = 0;
    std::vector<uint8_t> in_, out_;
    // Equal to out_.size() when the block is used up, and also before the first one.
    size_t out_pos_ = 0;
};

}  // namespace

ByteSourcePtr zisofs_reader(ByteSourcePtr raw, uint64_t stored, uint64_t size, uint8_t log2_block) {
    return std::make_unique<ZisofsReader>(std::move(raw), stored, size, log2_block);
}

}  // namespace ombix::iso9660
