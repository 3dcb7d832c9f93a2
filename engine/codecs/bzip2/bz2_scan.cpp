// The background side of the parallel bzip2 decoder: the scanner that cuts
// the compressed bits at every candidate magic and the workers that decode
// each block piece as a one-block stream.
#include <algorithm>
#include <array>
#include <cstring>

#include "engine/base/bytes.hpp"
#include "engine/codecs/bzip2/bz2_shared.hpp"

namespace ombix {

namespace {
constexpr size_t kChunk = 256 * 1024;
constexpr uint64_t kMagicMask = (uint64_t{1} << 48) - 1;

// Marks the byte pairs that a magic starting k bits into a byte puts 4 and
// 5 bytes further on, for every k: the only places worth a full comparison.
struct PairTable {
    // One bit for each of the 65,536 pairs: 1024 words of 64 bits.
    std::array<uint64_t, 1024> bits{};
    constexpr PairTable() {
        for (uint64_t m : {kBz2BlockMagic, kBz2EndMagic})
            for (unsigned k = 0; k < 8; ++k) {
                // A magic that starts k bits late has its last k bits beyond the pair, so the pair
                // is the low 16 bits after a shift by k. The block magic gives 0x5359 for k = 0
                // and 0x6535 for k = 4.
                unsigned pair = static_cast<unsigned>((m >> k) & 0xffff);
                bits[pair >> 6] |= uint64_t{1} << (pair & 63);
            }
    }
    bool marked(unsigned pair) const { return (bits[pair >> 6] >> (pair & 63)) & 1; }
};
constexpr PairTable kPairs;

// Runs a thread body; an escaping fault marks the pipeline broken so the
// reader stops waiting for it.
template <class F>
void guarded(Bz2Shared& sh, F&& body) {
    try {
        body();
    } catch (...) {
        {
            std::lock_guard lk(sh.mu);
            sh.thread_failed = true;
        }
        sh.wake_all();
    }
}
}  // namespace

// ---- shared state ----

bool Bz2Shared::push_piece(Bz2PiecePtr piece, bool last) {
    // Holds the scanner back while the queue is full. An empty ring takes even a piece above the
    // byte limit, as the reader would otherwise wait forever for it. False tells the scanner to
    // end.
    std::unique_lock lk(mu);
    while (!stopping && !ring.empty() &&
           (ring.size() >= queued_pieces_limit || queued_bytes >= queued_bytes_limit))
        queue_space.wait(lk);
    if (stopping) return false;
    queued_bytes += piece->bytes.size();
    auto slot = std::make_shared<Bz2Slot>();
    // base is the number of the front slot, so ring[i] has the number base + i. The workers'
    // search and every test for the front slot rest on this.
    slot->seq = base + ring.size();
    bool decodable = piece->decodable();
    slot->piece = std::move(piece);
    ring.push_back(std::move(slot));
    if (last) input_finished = true;
    lk.unlock();
    if (last) {
        // Idle workers must all see input_finished to leave, so waking one is not enough.
        wake_all();
    } else {
        if (decodable) work_ready.notify_one();
        piece_ready.notify_one();
    }
    return true;
}

// Ends the input without a further piece. An error waits until the reader has emptied the ring, so
// the pieces before it still count.
void Bz2Shared::finish_input(std::optional<IoError> error) {
    {
        std::lock_guard lk(mu);
        if (error) scan_error = std::move(error);
        input_finished = true;
    }
    wake_all();
}

void Bz2Shared::stop() {
    {
        std::lock_guard lk(mu);
        stopping = true;
    }
    wake_all();
}

void Bz2Shared::wake_all() {
    work_ready.notify_all();
    memory_freed.notify_all();
    piece_ready.notify_all();
    queue_space.notify_all();
}

IoResult<Bz2SlotPtr> Bz2Shared::take_head(bool want_result, Bz2Buffers& recycled) {
    std::unique_lock lk(mu);
    // Up to 4 spare outputs are kept for the workers; the rest is freed further down, outside the
    // lock.
    while (pool.size() < 4 && !recycled.empty()) {
        pool.push_back(std::move(recycled.back()));
        recycled.pop_back();
    }
    for (;;) {
        if (thread_failed) return fail(IoError::other("a bzip2 decoder thread stopped"));
        if (!ring.empty()) {
            const Bz2Slot& f = *ring.front();
            // A piece that is not decodable never gets a result, so waiting for one would hang.
            if (!want_result || !f.piece->decodable() || f.result != Bz2Slot::Pending) {
                Bz2SlotPtr s = std::move(ring.front());
                ring.pop_front();
                // The next slot is now the front and exempt from the memory limit, so its worker
                // may go on even if no bytes were freed. That is why waiters for work and for
                // memory are both woken below.
                ++base;
                queued_bytes -= s->piece->bytes.size();
                if (s->result == Bz2Slot::Decoded) in_flight -= s->output.size();
                bool work = waiting_work > 0, memory = waiting_memory > 0;
                lk.unlock();
                queue_space.notify_one();
                if (work) work_ready.notify_all();
                if (memory) memory_freed.notify_all();
                recycled.clear();
                return s;
            }
        } else if (input_finished) {
            // The error is given out once, after the ring has run dry; a later call gets the null
            // slot of a plain end.
            if (scan_error) {
                IoError e = std::move(*scan_error);
                scan_error.reset();
                return fail(std::move(e));
            }
            return Bz2SlotPtr{};
        }
        piece_ready.wait(lk);
    }
}

// Meant for a slot already out of the ring. If no worker has it, the reader claims it and gets
// false with the result still Pending, so it must decode the block itself.
IoResult<bool> Bz2Shared::wait_result(const Bz2SlotPtr& slot) {
    std::unique_lock lk(mu);
    if (!slot->claimed) {
        slot->claimed = true;  // out of the ring: no worker will take it now
        return false;
    }
    while (slot->result == Bz2Slot::Pending) {
        if (thread_failed) return fail(IoError::other("a bzip2 decoder thread stopped"));
        piece_ready.wait(lk);
    }
    return true;
}

// Setting the flag needs no wake-up: taking the slots out of the ring put their numbers below
// base, and a worker on such a slot is not held back for memory.
void Bz2Shared::abandon(std::span<const Bz2SlotPtr> slots) {
    std::lock_guard lk(mu);
    for (const auto& s : slots) s->abandoned = true;
}

namespace bz2 {

// ---- bits ----

void BitWriter::put(uint32_t value, unsigned count) {
    // Fewer than 8 bits stay pending between calls, so 24 new ones make at most 31. count must be
    // below 32, as the mask shifts a 32-bit one by it. With 101 pending, put(27, 5) completes the
    // byte 10111011.
    acc_ = (acc_ << count) | (value & ((uint32_t{1} << count) - 1));
    bits_ += count;
    while (bits_ >= 8) {
        bits_ -= 8;
        out_.push_back(static_cast<uint8_t>(acc_ >> bits_));
    }
    acc_ &= (uint32_t{1} << bits_) - 1;
}

void BitWriter::put_bytes(const uint8_t* p, size_t n) {
    size_t old = out_.size();
    out_.resize(old + n);
    uint8_t* d = out_.data() + old;
    if (bits_ == 0) {
        std::memcpy(d, p, n);
        return;
    }
    // Whole bytes leave the number of pending bits unchanged. With 101 pending, the byte 0xF0
    // gives 101 and 11110, which is 0xBE, and leaves 000 pending.
    const unsigned keep = bits_, take = 8 - bits_;
    uint32_t acc = acc_;
    for (size_t i = 0; i < n; ++i) {
        d[i] = static_cast<uint8_t>((acc << take) | (p[i] >> keep));
        acc = p[i] & ((1u << keep) - 1);
    }
    acc_ = acc;
}

void BitWriter::pad() {
    if (bits_) put(0, 8 - bits_);
}

void append_bits(const Bz2Piece& piece, BitWriter& w) {
    uint64_t left = piece.bit_length;
    if (left == 0) return;
    const uint8_t* p = piece.bytes.data();
    // The piece may start and end inside a byte: start_bit 35 and 20 bits give skip 3 and first 5,
    // then one whole byte and a rest of 7.
    unsigned skip = static_cast<unsigned>(piece.start_bit % 8);
    unsigned first = static_cast<unsigned>(std::min<uint64_t>(8 - skip, left));
    // The skipped bits above are still in the value; put() masks them away.
    w.put(static_cast<uint32_t>(p[0] >> (8 - skip - first)), first);
    left -= first;
    size_t whole = static_cast<size_t>(left / 8);
    w.put_bytes(p + 1, whole);
    if (unsigned rest = static_cast<unsigned>(left % 8)) w.put(p[1 + whole] >> (8 - rest), rest);
}

std::optional<Synthetic> synthesize_stream(uint8_t level, std::span<const Bz2PiecePtr> pieces,
                                           std::vector<uint8_t>& out) {
    uint64_t total = 0;
    for (const auto& p : pieces) total += p->bit_length;
    // Magic and CRC alone take 48 + 32 bits, so a shorter piece has no CRC to read.
    if (total < 80) return std::nullopt;
    out.clear();
    out.reserve(static_cast<size_t>(total / 8) + 16);
    BitWriter w(out);
    for (uint8_t b : {uint8_t('B'), uint8_t('Z'), uint8_t('h'), level}) w.put(b, 8);
    for (const auto& p : pieces) append_bits(*p, w);
    Synthetic syn;
    // 4 header bytes and 6 magic bytes come before the block's CRC; the 80-bit minimum ensures
    // that bytes 10 to 13 are written.
    syn.crc = be32(&out[10]);
    syn.piece_part = static_cast<size_t>(total / 8) + 4;
    syn.piece_bits = total;
    // The magic and the CRC go in as halves to keep within the count put() can take. With a single
    // block the combined CRC is the block's own, since the starting 0 stays 0 when rotated.
    w.put(static_cast<uint32_t>(kBz2EndMagic >> 24), 24);
    w.put(static_cast<uint32_t>(kBz2EndMagic), 24);
    w.put(syn.crc >> 16, 16);
    w.put(syn.crc, 16);
    w.pad();
    return syn;
}

BlockOutcome decode_block(std::span<const uint8_t> stream, const Synthetic& syn, uint8_t level,
                          std::vector<uint8_t>& out, const std::function<bool(size_t)>& before_grow,
                          BlockDecoder* own) {
    // The block starts behind the 32 header bits, and the trailer is left out of the length. Only
    // Fallback goes on to libbz2.
    if (own) {
        uint32_t crc = 0;
        switch (own->decode(stream, 32, syn.piece_bits, level, out, crc, before_grow)) {
        case OwnOutcome::Decoded: return BlockOutcome::Decoded;
        case OwnOutcome::NeedsMerge: return BlockOutcome::NeedsMerge;
        case OwnOutcome::Invalid: return BlockOutcome::Invalid;
        case OwnOutcome::GaveUp: return BlockOutcome::GaveUp;
        case OwnOutcome::Fallback: break;
        }
    }
    constexpr size_t kLowRoom = 64 * 1024;
    // Level '9' starts with 1,125,000 bytes for a block of 900,000. Undoing the run-length coding
    // can need far more, hence the growth below. A larger recycled buffer keeps its size.
    size_t start = static_cast<size_t>(level - '0') * 125000;
    if (out.size() < start) out.resize(start);
    Decompressor d;
    if (d.init_result() != BZ_OK) return BlockOutcome::Invalid;
    size_t fed = 0, used = 0, reported = 0;
    auto finish = [&](BlockOutcome o) {
        out.resize(used);
        return o;
    };
    for (;;) {
        if (out.size() - used < kLowRoom) {
            // Reports only the bytes written since the last report, so the callback can simply add
            // them up.
            if (before_grow && !before_grow(used - reported)) return finish(BlockOutcome::GaveUp);
            reported = used;
            // From 1,125,000 bytes the first step adds 1 MiB and gives 2,173,576; that is above
            // 2,097,153, so the next adds half, 1,086,788.
            out.resize(out.size() + (out.size() > (2u << 20) + 1 ? out.size() / 2 : size_t{1} << 20));
        }
        auto [rc, consumed, produced] = d.step(stream.subspan(fed), std::span(out).subspan(used));
        fed += consumed;
        used += produced;
        switch (rc) {
        case BZ_OK:
            // There is room for output, so a step without progress means that the input ran out
            // inside the block.
            if (consumed == 0 && produced == 0) return finish(BlockOutcome::NeedsMerge);
            continue;
        case BZ_STREAM_END:
            return finish(fed == stream.size() ? BlockOutcome::Decoded : BlockOutcome::NeedsMerge);
        case BZ_MEM_ERROR:
            return finish(BlockOutcome::Invalid);
        default:
            // An error while reading the appended trailer means the real
            // block goes on past this piece.
            return finish(fed > syn.piece_part ? BlockOutcome::NeedsMerge : BlockOutcome::Invalid);
        }
    }
}

// ---- scanner ----

namespace {

// Gathers input in acc_ and gives out a piece only once the next magic shows where it ends. So
// kind_ and level_ describe the piece that begins at cut_. Positions count from the start of the
// input, and acc_base_ is subtracted to index the buffer.
class Scanner {
public:
    explicit Scanner(Bz2Shared& sh) : sh_(sh) {}
    void run(std::vector<uint8_t> probe, ByteSource& src);

private:
    bool scan(bool eof);
    bool hit(uint64_t bit, bool end_magic);
    std::shared_ptr<Bz2Piece> cut_piece(uint64_t end_bit);

    Bz2Shared& sh_;
    std::vector<uint8_t> acc_;  // input from byte acc_base_ on
    uint64_t acc_base_ = 0;
    uint64_t next_pair_ = 4;    // absolute byte of the next pair to look at
    uint64_t cut_ = 0;          // first bit of the piece being gathered
    uint8_t kind_ = Bz2Piece::None;
    uint8_t level_ = '9';
    bool any_hit_ = false;
    bool after_end_ = false;    // the last hit was an end-of-stream magic
    uint64_t end_bit_ = 0;      // ... at this bit
};

// A byte split between two pieces is copied into both: a piece from bit 35 to bit 1003 takes bytes
// 4 to 125.
std::shared_ptr<Bz2Piece> Scanner::cut_piece(uint64_t end_bit) {
    auto p = std::make_shared<Bz2Piece>();
    p->start_bit = cut_;
    p->bit_length = end_bit - cut_;
    p->kind = kind_;
    p->level = level_;
    size_t from = static_cast<size_t>(cut_ / 8 - acc_base_);
    size_t to = static_cast<size_t>((end_bit + 7) / 8 - acc_base_);
    p->bytes.assign(acc_.begin() + from, acc_.begin() + to);
    return p;
}

bool Scanner::hit(uint64_t bit, bool end_magic) {
    uint8_t level = level_;
    if (!any_hit_ || after_end_) {
        // Where a stream header must begin: at the start, or after the
        // end-of-stream magic, its CRC and the padding.
        uint64_t p = any_hit_ ? (end_bit_ + 80 + 7) / 8 * 8 : 0;
        // Only a header ending right at this magic can change the level. Otherwise the last level
        // stays as an assumption, which the reader compares with the header it reads itself.
        if (bit == p + 32 && p / 8 >= acc_base_) {
            const uint8_t* h = acc_.data() + (p / 8 - acc_base_);
            if (h[0] == 'B' && h[1] == 'Z' && h[2] == 'h' && h[3] >= '1' && h[3] <= '9') level = h[3];
        }
    }
    // The finished piece must go out before kind_, level_ and cut_ are set for the next one.
    if (!sh_.push_piece(cut_piece(bit), false)) return false;
    level_ = level;
    cut_ = bit;
    kind_ = end_magic ? Bz2Piece::End : Bz2Piece::Block;
    any_hit_ = true;
    after_end_ = end_magic;
    if (end_magic) end_bit_ = bit;
    return true;
}

// Looks at every byte pair whose window lies in the buffer (at the end,
// past it as zero bits); false when the reader asked to stop.
bool Scanner::scan(bool eof) {
    const uint64_t end = acc_base_ + acc_.size();
    // A window reaches from i - 4 to i + 2. While more input may come, all 7 bytes must be there;
    // at the end the pair is enough.
    const uint64_t limit = eof ? (end >= 1 ? end - 1 : 0) : (end >= 2 ? end - 2 : 0);
    const uint8_t* a = acc_.data();
    for (uint64_t i = std::max(next_pair_, acc_base_ + 4); i < limit; ++i) {
        const uint8_t* p = a + (i - acc_base_);
        if (!kPairs.marked(unsigned{p[0]} << 8 | p[1])) continue;
        uint64_t w = 0;
        for (int j = -4; j <= 2; ++j) w = w << 8 | (i + j < end ? p[j] : 0);
        const uint64_t b = i - 4;
        for (unsigned k = 0; k < 8; ++k) {
            // The window has 56 bits, so the 48 bits from offset k are brought down by 8 - k: by 8
            // for k = 0, by 1 for k = 7.
            uint64_t v = (w >> (8 - k)) & kMagicMask;
            bool block = v == kBz2BlockMagic, fin = v == kBz2EndMagic;
            if (!block && !fin) continue;
            uint64_t bit = b * 8 + k;
            // The zero bits added past the end could complete a magic that is not in the input.
            if (bit + 48 > end * 8) continue;
            if (!hit(bit, fin)) return false;
        }
    }
    next_pair_ = std::max(next_pair_, limit);
    return true;
}

void Scanner::run(std::vector<uint8_t> probe, ByteSource& src) {
    acc_ = std::move(probe);
    bool eof = acc_.empty();
    std::vector<uint8_t> chunk;
    for (;;) {
        // After a read of 0 bytes this runs once more with eof set, for the windows held back
        // until then.
        if (!scan(eof)) return;
        if (eof) break;
        // Keep the current piece and the four bytes a pending window needs.
        // Dropping only once the dead front is at least half the buffer
        // moves each byte a bounded number of times.
        uint64_t keep = std::min(cut_ / 8, next_pair_ >= 4 ? next_pair_ - 4 : 0);
        if (keep > acc_base_ && (keep - acc_base_) * 2 >= acc_.size()) {
            acc_.erase(acc_.begin(), acc_.begin() + static_cast<ptrdiff_t>(keep - acc_base_));
            acc_base_ = keep;
        }
        // Bounds the buffer when no magic comes. The piece is pushed as the last one, and the
        // reader fails if it gets to it as a block.
        if (acc_base_ + acc_.size() - cut_ / 8 > kBz2MaxPiece) {
            auto p = cut_piece((acc_base_ + acc_.size()) * 8);
            p->overlong = true;
            sh_.push_piece(std::move(p), true);
            return;
        }
        chunk.resize(kChunk);
        auto n = src.read(chunk);
        if (!n) {
            // The piece being gathered is dropped, as its end is unknown.
            sh_.finish_input(n.error());
            return;
        }
        eof = *n == 0;
        acc_.insert(acc_.end(), chunk.begin(), chunk.begin() + static_cast<ptrdiff_t>(*n));
    }
    uint64_t end_bit = (acc_base_ + acc_.size()) * 8;
    if (end_bit > cut_)
        sh_.push_piece(cut_piece(end_bit), true);
    else
        sh_.finish_input(std::nullopt);
}

}  // namespace

void scan_thread(std::shared_ptr<Bz2Shared> shared, std::vector<uint8_t> probe, ByteSourcePtr source) {
    guarded(*shared, [&] { Scanner(*shared).run(std::move(probe), *source); });
    source.reset();
}

// ---- workers ----

void worker_thread(std::shared_ptr<Bz2Shared> shared) {
    Bz2Shared& sh = *shared;
    guarded(sh, [&] {
        // The scratch stream and the decoder are kept from block to block. The lock is held
        // throughout the loop except while decoding, sleeping or waking others.
        std::vector<uint8_t> scratch;
        BlockDecoder own;
        std::unique_lock lk(sh.mu);
        while (!sh.stopping) {
            // Slots before next_claim are claimed or not decodable; base can be ahead of it when
            // the reader took slots early.
            uint64_t seq = std::max(sh.next_claim, sh.base);
            Bz2SlotPtr slot;
            for (; seq < sh.base + sh.ring.size(); ++seq) {
                if (sh.ring[seq - sh.base]->piece->decodable()) {
                    slot = sh.ring[seq - sh.base];
                    break;
                }
            }
            // The front slot is decoded even at the memory limit: the reader may be waiting for
            // it, and the finished blocks behind it give back no memory until it is read.
            if (!slot || (seq != sh.base && sh.in_flight >= sh.in_flight_limit)) {
                if (!slot) {
                    sh.next_claim = sh.base + sh.ring.size();
                    if (sh.input_finished) break;
                }
                ++sh.waiting_work;
                sh.work_ready.wait(lk);
                --sh.waiting_work;
                continue;
            }
            sh.next_claim = seq + 1;
            slot->claimed = true;
            Bz2PiecePtr piece = slot->piece;
            std::vector<uint8_t> out;
            if (!sh.pool.empty()) {
                out = std::move(sh.pool.back());
                sh.pool.pop_back();
            }
            lk.unlock();

            // What this block added to in_flight while growing; taken off in one sum when it is
            // done.
            uint64_t added = 0;
            auto syn = synthesize_stream(piece->level, std::span(&piece, 1), scratch);
            // Stands when the piece is under 80 bits, as between two magics close together.
            BlockOutcome outcome = BlockOutcome::NeedsMerge;
            if (syn) {
                outcome = decode_block(scratch, *syn, piece->level, out, [&](size_t delta) {
                    std::unique_lock ml(sh.mu);
                    sh.in_flight += delta;
                    added += delta;
                    // Only slots behind the one the reader waits for hold back.
                    while (!sh.stopping && !slot->abandoned && slot->seq > sh.base &&
                           sh.in_flight >= sh.in_flight_limit) {
                        ++sh.waiting_memory;
                        sh.memory_freed.wait(ml);
                        --sh.waiting_memory;
                    }
                    return !sh.stopping && !slot->abandoned;
                }, &own);
            }

            lk.lock();
            sh.in_flight -= added;
            if (outcome != BlockOutcome::GaveUp && !slot->abandoned) {
                if (outcome == BlockOutcome::Decoded) {
                    slot->result = Bz2Slot::Decoded;
                    slot->crc = syn->crc;
                    slot->output = std::move(out);
                    // take_head() subtracts this size when the slot leaves the ring. For a slot
                    // already taken nothing would, so it is not added.
                    if (slot->seq >= sh.base) sh.in_flight += slot->output.size();
                } else {
                    slot->result = outcome == BlockOutcome::NeedsMerge ? Bz2Slot::NeedsMerge : Bz2Slot::Invalid;
                }
            }
            if (bz2_reusable(out) && sh.pool.size() < 2 * sh.threads) sh.pool.push_back(std::move(out));
            // The reader waits only for the front slot or for one it took early; the result of a
            // later slot is seen when it becomes the front.
            if (slot->seq <= sh.base) sh.piece_ready.notify_all();
            // Taking off the added bytes may have brought in_flight below its limit, so those
            // waiting for it check again.
            if (added > 0) {
                lk.unlock();
                sh.memory_freed.notify_all();
                sh.work_ready.notify_all();
                lk.lock();
            }
        }
    });
}

}  // namespace bz2
}  // namespace ombix
