// The background side of the parallel bzip2 decoder: pieces of the
// compressed bit stream, the state shared by the scanner, the workers and
// the reader, and the helpers that rebuild one block as a bzip2 stream.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "engine/codecs/bzip2/block_decoder.hpp"
#include "engine/codecs/bzip2/bz2.hpp"
#include "engine/codecs/codec.hpp"
#include "engine/codecs/libs.hpp"
#include "engine/io/io.hpp"

namespace ombix {

inline constexpr uint64_t kBz2BlockMagic = 0x314159265359ull;
inline constexpr uint64_t kBz2EndMagic = 0x177245385090ull;
// No encoder writes a compressed block this long.
inline constexpr size_t kBz2MaxPiece = 4u << 20;

// One stretch of the compressed stream between two candidate magics.
struct Bz2Piece {
    enum Kind : uint8_t { None = 0, Block = 1, End = 2 };

    std::vector<uint8_t> bytes;  // from the byte holding the first bit to the one holding the last
    uint64_t start_bit = 0;      // absolute; bit 0 is the top bit of the first byte
    uint64_t bit_length = 0;
    bool overlong = false;       // no magic followed within kBz2MaxPiece
    uint8_t kind = None;         // the magic that opens the piece
    uint8_t level = '9';         // block size digit of the stream it seems to belong to

    uint64_t end_bit() const { return start_bit + bit_length; }
    bool decodable() const { return kind == Block && !overlong; }
};
using Bz2PiecePtr = std::shared_ptr<const Bz2Piece>;

// A piece and what became of it. Shared between the ring, a worker and the
// reader, so that a worker's result still reaches a slot the reader already
// took out of the ring.
struct Bz2Slot {
    enum Result : uint8_t { Pending, Decoded, NeedsMerge, Invalid };

    uint64_t seq = 0;
    Bz2PiecePtr piece;
    Result result = Pending;
    bool claimed = false;    // a worker is decoding it
    bool abandoned = false;  // the reader no longer wants the result
    std::vector<uint8_t> output;
    uint32_t crc = 0;
};
using Bz2SlotPtr = std::shared_ptr<Bz2Slot>;

using Bz2Buffers = std::vector<std::vector<uint8_t>>;

// Output vectors of an ordinary block's size are reused; larger ones are freed.
inline bool bz2_reusable(const std::vector<uint8_t>& v) {
    return v.capacity() >= 1 && v.capacity() <= (2u << 20);
}

struct Bz2Shared {
    explicit Bz2Shared(const Bz2Params& p)
        : threads(p.threads),
          queued_bytes_limit(p.queued_bytes_limit),
          in_flight_limit(p.in_flight_limit),
          queued_pieces_limit(p.queued_pieces_limit) {}

    // Scanner side: queues a piece; false when the reader asked to stop.
    bool push_piece(Bz2PiecePtr piece, bool last);
    // Ends the input without a further piece, optionally with the source's error.
    void finish_input(std::optional<IoError> error);
    void stop();
    void wake_all();

    // Reader side: the front slot (waiting for its result when asked and
    // when a worker will produce one), nullptr at the end of the pieces.
    // Hands some of `recycled` to the workers and frees the rest.
    IoResult<Bz2SlotPtr> take_head(bool want_result, Bz2Buffers& recycled);
    // Waits until a worker has stored the result of a claimed slot that the
    // reader already holds; false when the slot was never claimed.
    IoResult<bool> wait_result(const Bz2SlotPtr& slot);
    // The reader gives up on slots it holds.
    void abandon(std::span<const Bz2SlotPtr> slots);

    const size_t threads, queued_bytes_limit, in_flight_limit, queued_pieces_limit;

    std::mutex mu;
    std::condition_variable work_ready, memory_freed, piece_ready, queue_space;
    std::deque<Bz2SlotPtr> ring;
    uint64_t base = 0;        // sequence number of ring.front()
    uint64_t next_claim = 0;  // lowest sequence number a worker may still claim
    uint64_t in_flight = 0;   // decoded bytes held by workers and by decoded slots in the ring
    uint64_t queued_bytes = 0;
    Bz2Buffers pool;          // free output buffers
    size_t waiting_work = 0, waiting_memory = 0;
    std::optional<IoError> scan_error;
    bool input_finished = false, stopping = false, thread_failed = false;
};

namespace bz2 {

// A libbz2 decompressor in normal memory mode, ended when dropped. libbz2
// keeps a pointer to the stream record, so it never moves.
class Decompressor {
public:
    Decompressor() : init_(codec::bz2().BZ2_bzDecompressInit(&s_, 0, 0)) {}
    ~Decompressor() {
        if (init_ == BZ_OK) codec::bz2().BZ2_bzDecompressEnd(&s_);
    }
    Decompressor(const Decompressor&) = delete;
    Decompressor& operator=(const Decompressor&) = delete;

    int init_result() const { return init_; }

    struct Step {
        int rc;
        size_t consumed, produced;
    };
    // One decompression step from in to out.
    Step step(std::span<const uint8_t> in, std::span<uint8_t> out) {
        s_.next_in = const_cast<char*>(reinterpret_cast<const char*>(in.data()));
        s_.avail_in = static_cast<unsigned>(std::min<size_t>(in.size(), 1u << 30));
        s_.next_out = reinterpret_cast<char*>(out.data());
        s_.avail_out = static_cast<unsigned>(std::min<size_t>(out.size(), 1u << 30));
        unsigned in0 = s_.avail_in, out0 = s_.avail_out;
        int rc = codec::bz2().BZ2_bzDecompress(&s_);
        return {rc, in0 - s_.avail_in, out0 - s_.avail_out};
    }

private:
    bz_stream s_{};
    int init_;
};

// Appends bits MSB first and emits whole bytes.
class BitWriter {
public:
    explicit BitWriter(std::vector<uint8_t>& out) : out_(out) {}
    void put(uint32_t value, unsigned count);  // count <= 24
    void put_bytes(const uint8_t* p, size_t n);
    void pad();  // zero bits up to a byte boundary
    uint64_t whole_bits() const { return uint64_t{out_.size()} * 8; }

private:
    std::vector<uint8_t>& out_;
    uint32_t acc_ = 0;
    unsigned bits_ = 0;  // pending bits in acc_, below 8
};

void append_bits(const Bz2Piece& piece, BitWriter& w);

struct Synthetic {
    uint32_t crc = 0;       // the block's stored CRC
    size_t piece_part = 0;  // bytes before the appended trailer
    uint64_t piece_bits = 0;  // the pieces' bits, from bit 32 of the stream on
};
// Header, the pieces' bits, end-of-stream magic and the block CRC as the
// stream CRC; nullopt when the pieces are too short to hold a block.
std::optional<Synthetic> synthesize_stream(uint8_t level, std::span<const Bz2PiecePtr> pieces,
                                           std::vector<uint8_t>& out);

enum class BlockOutcome : uint8_t { Decoded, NeedsMerge, Invalid, GaveUp };
// Decodes a synthetic one-block stream into out (resized to the output),
// with own when given and libbz2 for what own leaves to it.
// before_grow is called with the bytes produced since its last call before
// the output buffer grows; returning false gives up.
BlockOutcome decode_block(std::span<const uint8_t> stream, const Synthetic& syn, uint8_t level,
                          std::vector<uint8_t>& out, const std::function<bool(size_t)>& before_grow,
                          BlockDecoder* own);

void scan_thread(std::shared_ptr<Bz2Shared> shared, std::vector<uint8_t> probe, ByteSourcePtr source);
void worker_thread(std::shared_ptr<Bz2Shared> shared);

}  // namespace bz2
}  // namespace ombix
