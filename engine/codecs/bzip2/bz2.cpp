/*
 * Hands out decoded bytes on the calling thread, by a way chosen at the first read: a short input,
 * a single worker or an unexpected start goes to the sequential decoder, anything else to a
 * scanner thread and a set of workers. In the second case the reading thread takes pieces of the
 * compressed bits from a shared ring in stream order and moves through stream header, blocks and
 * end marker. Each block must begin at the very bit where the last one ended. Pieces taken but not
 * yet used up wait in one queue, shared by the header, block and merge steps.
 */
#include "engine/codecs/bzip2/bz2.hpp"

#include <bzlib.h>

#include <algorithm>
#include <cstring>
#include <system_error>
#include <thread>

#include "engine/codecs/bzip2/bz2_sequential.hpp"
#include "engine/codecs/bzip2/bz2_shared.hpp"
#include "engine/base/channel.hpp"
#include "engine/base/pool.hpp"

namespace ombix {

namespace {
constexpr const char* kEofText = "decompression not finished but EOF reached";
constexpr const char* kBadData = "bzip2: invalid data";
constexpr const char* kTooLong = "bzip2: a block is longer than any encoder writes";
}  // namespace

namespace bz2 {
size_t default_threads() { return std::min<size_t>(pool::online_processors(1), 32); }
}  // namespace bz2

// The limits read the member threads, which is declared first and so is already raised to at least
// 1. With t = 4 both byte limits are 4 << 20 = 4,194,304 and 8 pieces may wait; t = 0 gives the
// limits of one thread.
Bz2Params::Bz2Params(size_t t)
    : threads(std::max<size_t>(t, 1)),
      queued_bytes_limit(threads << 20),
      in_flight_limit(threads << 20),
      queued_pieces_limit(2 * threads) {}

// ---- parallel reading side ----

namespace {
IoError invalid(const char* text) { return IoError::invalid_data(text); }
IoError truncated() { return IoError::unexpected_eof(kEofText); }

// Emptied output vectors of a useful size are kept for the workers.
void recycle(Bz2Buffers& recycled, std::vector<uint8_t>&& v) {
    if (bz2_reusable(v)) recycled.push_back(std::move(v));
}
}  // namespace

// The threads, the shared state and the reader's place in the stream.
struct Bz2Pipeline {
    enum class State : uint8_t { Header, Blocks, Finished };

    ~Bz2Pipeline() { shutdown(); }
    // Stopping comes before joining, since a sleeping thread would otherwise not wake to end. The
    // vector is cleared so that the destructor can run this again after a failed start without
    // joining twice.
    void shutdown() {
        if (shared) shared->stop();
        for (auto& t : threads) t.join();
        threads.clear();
    }

    IoResult<size_t> read(std::span<uint8_t> buf);
    IoStatus advance();
    IoStatus header();
    IoStatus blocks();
    IoStatus merge();
    IoResult<bool> ensure_bits(uint64_t pos);
    uint32_t read_bits(uint64_t pos, unsigned count) const;
    IoStatus take_next();
    void release(size_t n);
    void accept(std::vector<uint8_t>&& output, uint32_t block_crc, uint64_t bits);

    std::shared_ptr<Bz2Shared> shared;
    std::vector<std::thread> threads;
    std::vector<Bz2SlotPtr> held;  // taken out of the ring, oldest first
    std::vector<uint8_t> current;
    size_t current_pos = 0;
    Bz2Buffers recycled;
    std::vector<uint8_t> synth;  // scratch for merges
    bz2::BlockDecoder merge_decoder;
    State state = State::Header;
    bool first_stream = true;
    uint8_t level = '9';
    uint64_t header_bit = 0;  // where the due stream header begins
    uint64_t expected = 0;    // where the next block must begin
    uint32_t crc = 0;         // combined CRC of the stream so far
    std::optional<IoError> sticky;
    size_t merges = 0;
};

// Decoded bytes go out before a stored error is looked at, and one call never spans two blocks. A
// block without output just goes round again, so for a non-empty buffer 0 means the end of the
// data.
IoResult<size_t> Bz2Pipeline::read(std::span<uint8_t> buf) {
    for (;;) {
        if (current_pos < current.size()) {
            size_t n = std::min(buf.size(), current.size() - current_pos);
            std::memcpy(buf.data(), current.data() + current_pos, n);
            current_pos += n;
            return n;
        }
        if (sticky) return fail(*sticky);
        if (state == State::Finished) return 0;
        if (auto s = advance(); !s) {
            // The other threads are halted at once, as nothing they still make will be read. One
            // copy of the error is kept for later reads, the other returned.
            shared->stop();
            sticky = IoError(s.error().kind(), s.error().text(), s.error().errnum());
            return fail(std::move(s).error());
        }
    }
}

IoStatus Bz2Pipeline::advance() {
    return state == State::Header ? header() : blocks();
}

// Waits for the result too if the piece can be decoded. A null slot means that the input ended
// where a block or an end marker was still due.
IoStatus Bz2Pipeline::take_next() {
    OMBIX_ASSIGN(Bz2SlotPtr slot, shared->take_head(true, recycled));
    if (!slot) return fail(truncated());
    held.push_back(std::move(slot));
    return {};
}

// Takes pieces without waiting for their results, as only their raw bits matter here. False means
// that the input ended before pos; what was gathered stays held, so header() can see how much is
// left.
IoResult<bool> Bz2Pipeline::ensure_bits(uint64_t pos) {
    while (held.empty() || held.back()->piece->end_bit() < pos) {
        OMBIX_ASSIGN(Bz2SlotPtr slot, shared->take_head(false, recycled));
        if (!slot) return false;
        held.push_back(std::move(slot));
    }
    return true;
}

// Reads across piece borders; a bit that no held piece covers reads as 0. A piece's bytes start
// with the byte holding its first bit: for start_bit 35 and pos 42 the index is 42 / 8 - 35 / 8 =
// 1 and the shift 7 - 2 = 5.
uint32_t Bz2Pipeline::read_bits(uint64_t pos, unsigned count) const {
    uint32_t v = 0;
    size_t at = 0;
    for (unsigned i = 0; i < count; ++i, ++pos) {
        while (at < held.size() && held[at]->piece->end_bit() <= pos) ++at;
        unsigned bit = 0;
        if (at < held.size() && held[at]->piece->start_bit <= pos) {
            const Bz2Piece& p = *held[at]->piece;
            bit = (p.bytes[static_cast<size_t>(pos / 8 - p.start_bit / 8)] >> (7 - pos % 8)) & 1;
        }
        v = v << 1 | bit;
    }
    return v;
}

// The slots are marked before they are dropped, so a worker still busy with one gives up when it
// next asks to grow its output.
void Bz2Pipeline::release(size_t n) {
    shared->abandon(std::span(held.data(), n));
    held.erase(held.begin(), held.begin() + static_cast<ptrdiff_t>(n));
}

void Bz2Pipeline::accept(std::vector<uint8_t>&& output, uint32_t block_crc, uint64_t bits) {
    expected += bits;
    // The combined CRC is rotated left by one bit before the block's CRC is mixed in, which makes
    // the order of the blocks count.
    crc = block_crc ^ (crc << 1 | crc >> 31);
    recycle(recycled, std::move(current));
    current = std::move(output);
    current_pos = 0;
}

IoStatus Bz2Pipeline::header() {
    const uint64_t s = header_bit;
    OMBIX_TRY(ensure_bits(s + 32));
    uint64_t end = held.empty() ? s : held.back()->piece->end_bit();
    // The difference is unsigned, so an end at or before s must give 0 and not wrap.
    unsigned avail = static_cast<unsigned>(std::min<uint64_t>(end > s ? end - s : 0, 32));
    unsigned whole = avail / 8;
    if (whole == 0) {
        if (first_stream) return fail(truncated());
        shared->stop();  // ended cleanly at a stream boundary
        state = State::Finished;
        return {};
    }
    // The bytes that are there are checked before their number is: a tail of "BZ" counts as cut
    // short, but "BX" as no header at all.
    uint32_t got = read_bits(s, whole * 8);
    static constexpr uint8_t kMagic[3] = {'B', 'Z', 'h'};
    for (unsigned i = 0; i < whole; ++i) {
        uint8_t b = static_cast<uint8_t>(got >> (8 * (whole - 1 - i)));
        if (i < 3 ? b != kMagic[i] : (b < '1' || b > '9')) return fail(invalid("bzip2: bz2 header missing"));
    }
    if (avail < 32) return fail(truncated());
    size_t done = 0;
    while (done < held.size() && held[done]->piece->end_bit() <= s + 32) ++done;
    // Everything up to the header's last bit is used up. The scanner cuts at each magic, so the
    // next piece has to begin right behind the header.
    release(done);
    if (held.empty()) OMBIX_TRY(take_next());
    if (held.front()->piece->start_bit != s + 32) return fail(invalid(kBadData));
    level = static_cast<uint8_t>(got);
    crc = 0;
    expected = s + 32;
    state = State::Blocks;
    return {};
}

IoStatus Bz2Pipeline::blocks() {
    if (held.empty()) OMBIX_TRY(take_next());
    const Bz2SlotPtr& front = held.front();
    const Bz2Piece& p = *front->piece;
    if (p.start_bit != expected) return fail(invalid(kBadData));
    switch (p.kind) {
    case Bz2Piece::Block: {
        if (p.overlong) return fail(invalid(kTooLong));
        // A slot taken early still gets its worker's result.
        OMBIX_TRY(shared->wait_result(front));
        // A piece that may be whole still goes on to merge() in two cases: the scanner assumed
        // another level for it, or it was taken early before any worker claimed it, which leaves
        // its result Pending.
        if (p.level == level && front->result == Bz2Slot::Decoded) {
            std::vector<uint8_t> out = std::move(front->output);
            uint32_t block_crc = front->crc;
            // Copied before release(1), which erases the slot that front and p refer to.
            uint64_t bits = p.bit_length;
            release(1);
            accept(std::move(out), block_crc, bits);
            return {};
        }
        if (p.level == level && front->result == Bz2Slot::Invalid) return fail(invalid(kBadData));
        return merge();
    }
    case Bz2Piece::End: {
        const uint64_t e = p.start_bit;
        OMBIX_ASSIGN(bool there, ensure_bits(e + 80));
        if (!there) return fail(truncated());
        if (read_bits(e + 48, 32) != crc) return fail(invalid(kBadData));
        // Behind the 48-bit magic and the 32-bit CRC the next header starts on a whole byte: e =
        // 1003 gives 1083, rounded up to 1088. The piece stays held, since that header may lie in
        // it.
        header_bit = (e + 80 + 7) / 8 * 8;
        first_stream = false;
        state = State::Header;
        return {};
    }
    default:
        return fail(invalid(kBadData));
    }
}

// The front piece starts a real block that did not decode alone: a block
// magic occurred by chance inside it. Feed the following pieces to a trial
// decoder until the block ends, then decode the block from the pieces that
// make it up.
IoStatus Bz2Pipeline::merge() {
    ++merges;
    std::vector<uint8_t> joined;
    bz2::BitWriter w(joined);
    // The trial decoder needs a stream header before the raw bits; its 32 bits are taken off again
    // in w0 and w1.
    for (uint8_t b : {uint8_t('B'), uint8_t('Z'), uint8_t('h'), level}) w.put(b, 8);
    bz2::Decompressor trial;
    if (trial.init_result() != BZ_OK) return fail(invalid(kBadData));
    uint8_t scratch[4096];
    size_t fed = 0;
    for (size_t k = 0;; ++k) {
        if (k >= held.size()) {
            OMBIX_ASSIGN(Bz2SlotPtr slot, shared->take_head(false, recycled));
            if (!slot) return fail(truncated());
            held.push_back(std::move(slot));
        }
        const Bz2Piece& pk = *held[k]->piece;
        if (pk.overlong || joined.size() + pk.bytes.size() > kBz2MaxPiece) return fail(invalid(kTooLong));
        const uint64_t w0 = w.whole_bits() - 32;
        bz2::append_bits(pk, w);
        const uint64_t w1 = w.whole_bits() - 32;
        bool ended = false;
        for (;;) {
            auto [rc, consumed, produced] = trial.step(std::span(joined).subspan(fed), scratch);
            fed += consumed;
            // libbz2 gives out no bytes of a block before it has read the block to its end, so the
            // first output proves that the end was reached.
            if (produced > 0 || rc == BZ_STREAM_END) {
                ended = true;
                break;
            }
            if (rc != BZ_OK) return fail(invalid(kBadData));
            // All the input so far is read and the block is still open, so the next piece is
            // needed.
            if (consumed == 0) break;
        }
        if (!ended) continue;

        // The block ends at a piece boundary that the trial reached only with piece k.
        std::vector<Bz2PiecePtr> pieces;
        uint64_t bits = 0;
        for (size_t l = 1; l <= k + 1; ++l) {
            pieces.push_back(held[l - 1]->piece);
            bits += pieces.back()->bit_length;
            // The trial was unfinished at w0 and finished by w1, so only a boundary between the
            // two can be the block's end.
            if (bits <= w0 || bits > w1) continue;
            auto syn = bz2::synthesize_stream(level, pieces, synth);
            if (!syn) continue;
            std::vector<uint8_t> out;
            if (!recycled.empty()) {
                out = std::move(recycled.back());
                recycled.pop_back();
            }
            if (bz2::decode_block(synth, *syn, level, out, nullptr, &merge_decoder) == bz2::BlockOutcome::Decoded) {
                // Pieces behind the l-th belong to what follows the block and stay held.
                release(l);
                accept(std::move(out), syn->crc, bits);
                return {};
            }
            recycle(recycled, std::move(out));
        }
        return fail(invalid(kBadData));
    }
}

Bz2Reader::Bz2Reader(ByteSourcePtr source, Bz2Params params) : source_(std::move(source)), params_(params) {}

Bz2Reader::~Bz2Reader() = default;

namespace {
bool parallel_worth(const std::vector<uint8_t>& probe, size_t probe_size, size_t threads) {
    // A probe that came up short means a small input. The ten bytes are the header and the magic
    // of a first block or, in an empty stream, of its end.
    if (threads < 2 || probe.size() < probe_size || probe.size() < 10) return false;
    if (probe[0] != 'B' || probe[1] != 'Z' || probe[2] != 'h' || probe[3] < '1' || probe[3] > '9') return false;
    uint64_t m = 0;
    for (int i = 4; i < 10; ++i) m = m << 8 | probe[i];
    return m == kBz2BlockMagic || m == kBz2EndMagic;
}
}  // namespace

IoStatus Bz2Reader::start() {
    ByteSourcePtr src = std::move(source_);
    if (!src) return fail(IoError::other("bzip2: the input could not be read"));
    std::vector<uint8_t> probe(params_.probe_bytes);
    OMBIX_ASSIGN(size_t got, io::read_full(*src, probe));
    probe.resize(got);
    // The probe is already gone from the source, so its bytes are passed on to whichever decoder
    // is chosen.
    if (!parallel_worth(probe, params_.probe_bytes, params_.threads)) {
        sequential_ = std::make_unique<Bz2Sequential>(std::move(src), std::move(probe));
        return {};
    }
    auto pipe = std::make_unique<Bz2Pipeline>();
    pipe->shared = std::make_shared<Bz2Shared>(params_);
    try {
        // Room for the scanner and all workers is made first; growing the vector later could fail
        // and destroy a running thread unjoined.
        pipe->threads.reserve(params_.threads + 1);
        pipe->threads.push_back(
            start_thread("ombix-bzip2", bz2::scan_thread, pipe->shared, std::move(probe), std::move(src)));
        for (size_t i = 0; i < params_.threads; ++i)
            pipe->threads.push_back(start_thread("ombix-bzip2", bz2::worker_thread, pipe->shared));
    } catch (const std::system_error& e) {
        pipe->shutdown();
        return fail(IoError::other(std::string("bzip2: could not start a thread: ") + e.what()));
    }
    pipeline_ = std::move(pipe);
    return {};
}

size_t Bz2Reader::merges() const { return pipeline_ ? pipeline_->merges : 0; }

IoResult<size_t> Bz2Reader::read(std::span<uint8_t> buf) {
    if (buf.empty()) return 0;
    if (!sequential_ && !pipeline_) {
        if (auto s = start(); !s) return fail(s.error());
    }
    if (pipeline_) return pipeline_->read(buf);
    return sequential_->read(buf);
}

}  // namespace ombix
