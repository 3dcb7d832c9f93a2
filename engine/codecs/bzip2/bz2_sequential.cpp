/*
 * Keeps a window of compressed bytes in in_, walks it with the bit cursor bit_, and hands out
 * decoded blocks through read(). Each turn of read() first serves what is left in out_, then
 * reports a stored error, and otherwise takes the next step: a stream header, a block or an end
 * marker. Positions are bit offsets into in_, so fill(), which drops used bytes, moves bit_ along
 * with them. A failure is kept in error_ and returned again by later reads.
 */
#include "engine/codecs/bzip2/bz2_sequential.hpp"

#include <algorithm>
#include <cstring>

#include "engine/codecs/bzip2/bz2_shared.hpp"
#include "engine/codecs/codec.hpp"

namespace ombix {

namespace {
constexpr const char* kEofText = "decompression not finished but EOF reached";
constexpr const char* kBadData = "bzip2: invalid data";
// Compressed bytes kept ahead of a block: more than any encoder writes for
// one block, so that a block is decoded in one go.
constexpr size_t kAhead = kBz2MaxPiece + 64 * 1024;
constexpr size_t kChunk = 256 * 1024;

IoError bad_data() { return {IoKind::InvalidInput, kBadData}; }
IoError cut_short() { return IoError::unexpected_eof(kEofText); }
}  // namespace

Bz2Sequential::Bz2Sequential(ByteSourcePtr src, std::vector<uint8_t> probe)
    : source_(std::move(src)), in_(std::move(probe)) {}

IoStatus Bz2Sequential::fill(size_t ahead) {
    // Drop the bytes passed over once they are most of the buffer.
    const size_t done = static_cast<size_t>(bit_ / 8);
    // Waiting for half the buffer limits how often the tail is moved. Only whole bytes go, so the
    // place within a byte stays: with 2000 bytes held, bit_ = 8003 drops 1000 of them and becomes
    // 3.
    if (done > 0 && done >= in_.size() / 2) {
        in_.erase(in_.begin(), in_.begin() + static_cast<ptrdiff_t>(done));
        bit_ -= uint64_t{done} * 8;
    }
    // Success does not promise `ahead` bytes, as the source may end sooner; callers check what
    // they got.
    while (!ended_ && in_.size() - static_cast<size_t>(bit_ / 8) < ahead) {
        const size_t old = in_.size();
        in_.resize(old + kChunk);
        auto n = source_->read(std::span(in_).subspan(old));
        if (!n) {
            in_.resize(old);
            return fail(std::move(n).error());
        }
        in_.resize(old + *n);
        if (*n == 0) ended_ = true;
    }
    return {};
}

// Reads up to 32 bits, top bit first, without moving bit_. The caller must have checked that they
// exist.
uint32_t Bz2Sequential::bits(uint64_t at, unsigned n) const {
    uint32_t v = 0;
    for (unsigned i = 0; i < n; ++i, ++at) v = v << 1 | ((in_[static_cast<size_t>(at / 8)] >> (7 - at % 8)) & 1);
    return v;
}

IoResult<size_t> Bz2Sequential::read(std::span<uint8_t> out) {
    if (out.empty()) return 0;
    for (;;) {
        if (out_pos_ < out_.size()) {
            const size_t n = std::min(out.size(), out_.size() - out_pos_);
            std::memcpy(out.data(), out_.data() + out_pos_, n);
            out_pos_ += n;
            return n;
        }
        if (error_) return fail(*error_);
        out_.clear();
        out_pos_ = 0;
        // Until a stream has ended, an empty input goes on to stream_header() and fails as cut
        // short; afterwards it is the normal end.
        if (!in_stream_ && any_stream_) {
            // Another stream follows only when bytes follow.
            if (auto s = fill(1); !s) {
                error_ = s.error();
                continue;
            }
            if (bit_ / 8 == in_.size()) return 0;
        }
        if (auto s = next_output(); !s) error_ = std::move(s).error();
    }
}

// Decodes up to the next block's output (or the end of a stream).
IoStatus Bz2Sequential::next_output() {
    if (!in_stream_) return stream_header();
    return block();
}

IoStatus Bz2Sequential::stream_header() {
    OMBIX_TRY(fill(4));
    const size_t at = static_cast<size_t>(bit_ / 8);
    const size_t have = std::min<size_t>(in_.size() - at, 4);
    static constexpr uint8_t kMagic[3] = {'B', 'Z', 'h'};
    // The bytes present are checked before their number, so a lone "BZ" is cut short but "PK" is a
    // missing header.
    for (size_t i = 0; i < have; ++i) {
        const uint8_t c = in_[at + i];
        const bool ok = i < 3 ? c == kMagic[i] : c >= '1' && c <= '9';
        if (!ok) return fail(IoError(IoKind::InvalidInput, "bzip2: bz2 header missing"));
    }
    if (have < 4) return fail(cut_short());
    level_ = in_[at + 3];
    bit_ += 32;
    combined_ = 0;
    in_stream_ = true;
    return {};
}

IoStatus Bz2Sequential::block() {
    // A source error waits until the bytes read before it are used up.
    std::optional<IoError> source_error;
    if (auto s = fill(kAhead); !s) source_error = std::move(s).error();
    auto short_of_bits = [&] { return fail(source_error ? *source_error : cut_short()); };
    if (bits_left() < 48) return short_of_bits();
    const uint64_t magic = uint64_t{bits(bit_, 24)} << 24 | bits(bit_ + 24, 24);
    if (magic == kBz2EndMagic) {
        if (bits_left() < 80) return short_of_bits();
        if (bits(bit_ + 48, 32) != combined_) return fail(bad_data());
        // 48 magic bits and 32 CRC bits are passed, then the padding up to the byte where another
        // stream may start: 37 becomes 117, then 120.
        bit_ = (bit_ + 80 + 7) / 8 * 8;
        in_stream_ = false;
        any_stream_ = true;
        return {};
    }
    if (magic != kBz2BlockMagic) return fail(bad_data());

    uint32_t crc = 0;
    uint64_t end = 0;
    switch (decoder_.decode(in_, bit_, bits_left(), level_, out_, crc, {}, &end)) {
    case bz2::OwnOutcome::Decoded:
        bit_ = end;
        // Rotating left by one before the XOR makes the order of the blocks count.
        combined_ = crc ^ (combined_ << 1 | combined_ >> 31);
        return {};
    case bz2::OwnOutcome::NeedsMerge:
        // read() serves out_ before it looks at error_, so partial output left here would be
        // handed out as decoded data.
        out_.clear();
        if (source_error || ended_) return short_of_bits();
        return fail(bad_data());
    case bz2::OwnOutcome::Fallback:
        if (auto s = randomised_block(crc); !s) return source_error ? short_of_bits() : s;
        return {};
    case bz2::OwnOutcome::Invalid:
    case bz2::OwnOutcome::GaveUp:
        break;
    }
    out_.clear();
    return fail(bad_data());
}

// libbz2 decodes the block, rebuilt as a one-block stream up to each
// following magic in turn until one cut gives a whole block.
IoStatus Bz2Sequential::randomised_block(uint32_t stored_crc) {
    std::vector<uint8_t> synth;
    bool any_cut = false;
    uint64_t acc = 0;
    const uint64_t last = uint64_t{in_.size()} * 8;
    for (uint64_t at = bit_ + 48; at < last; ++at) {
        acc = (acc << 1 | ((in_[static_cast<size_t>(at / 8)] >> (7 - at % 8)) & 1)) & 0xFFFFFFFFFFFFull;
        // acc needs 48 bits from after the block's own magic before it can match. A match ending
        // at bit 1047 puts the cut at bit 1000.
        if (at < bit_ + 48 + 47 || (acc != kBz2BlockMagic && acc != kBz2EndMagic)) continue;
        const uint64_t cut = at - 47;
        any_cut = true;
        auto piece = std::make_shared<Bz2Piece>();
        piece->start_bit = bit_;
        piece->bit_length = cut - bit_;
        piece->kind = Bz2Piece::Block;
        piece->level = level_;
        piece->bytes.assign(in_.begin() + static_cast<ptrdiff_t>(bit_ / 8),
                            in_.begin() + static_cast<ptrdiff_t>((cut + 7) / 8));
        Bz2PiecePtr p = piece;
        auto syn = bz2::synthesize_stream(level_, std::span(&p, 1), synth);
        if (!syn) continue;
        // The magic's bits can also occur by chance inside the block, so a cut that fails to
        // decode leads on to the next one.
        if (bz2::decode_block(synth, *syn, level_, out_, {}, nullptr) == bz2::BlockOutcome::Decoded) {
            // The cut is the first bit of the following magic, which the next block() call reads.
            bit_ = cut;
            combined_ = stored_crc ^ (combined_ << 1 | combined_ >> 31);
            return {};
        }
    }
    out_.clear();
    return fail(ended_ && !any_cut ? cut_short() : bad_data());
}

}  // namespace ombix
