/*
 * Decodes LZ4 streams on a thread of their own and passes the output to the reader in buffers of
 * about 4 MiB. The thread repeatedly asks the decoder to fill a buffer and sends it through a
 * channel with room for one message, so decoding runs only a little ahead of reading. The decoder
 * walks frame by frame and block by block, writing either straight into the output buffer or into
 * a window that keeps history for linked blocks. Emptied buffers go back to a shared pool.
 * Destroying the reader stops the decoder before joining its thread.
 */
#include "engine/codecs/lz4.hpp"

#include "engine/base/bytes.hpp"
#include "engine/base/channel.hpp"
#include "engine/codecs/libs.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>
#include <mutex>
#include <optional>
#include <system_error>

namespace ombix {

namespace {

// Multipliers of the XXH32 hash. They are unsigned because the hash relies on products and sums
// wrapping modulo 2^32.
constexpr uint32_t kP1 = 0x9E3779B1u, kP2 = 0x85EBCA77u, kP3 = 0xC2B2AE3Du, kP4 = 0x27D4EB2Fu, kP5 = 0x165667B1u;

constexpr size_t kInputSize = 256 * 1024;
constexpr size_t kOutputTarget = 4u << 20;          // a buffer is sent once this full
constexpr size_t kOutputSize = kOutputTarget + 1;   // a 4 MiB block fits an empty buffer
constexpr uint32_t kHistory = 64 * 1024;
constexpr uint32_t kLegacyBlockMax = 8u << 20;
// This is 8,388,608 + 8,388,608 / 255 + 16 = 8,421,520. `fill` also uses it to tell a legacy block
// size from the magic number of a following frame, as all the magics are larger.
constexpr uint32_t kLegacyBlockBound = 8421520;     // compress bound of an 8 MiB block

constexpr uint32_t kFrameMagic = 0x184D2204;
constexpr uint32_t kLegacyMagic = 0x184C2102;
constexpr uint32_t kSkippableMagic = 0x184D2A50;    // low four bits free

uint32_t xxh_round(uint32_t acc, uint32_t input) {
    acc += input * kP2;
    acc = std::rotl(acc, 13);
    return acc * kP1;
}

IoError truncated() { return IoError::unexpected_eof("LZ4 data is truncated"); }

}  // namespace

// Feeds the hash in pieces of any length; the result doesn't depend on where the cuts fall.
// Between calls fewer than 16 bytes wait in `tail_`. With 10 waiting and 20 new bytes, 6 complete
// the stripe and the other 14 become the new tail.
void Xxh32::update(std::span<const uint8_t> data) {
    if (data.empty()) return;
    total_ += data.size();
    const uint8_t* p = data.data();
    size_t n = data.size();
    if (tail_len_ + n < 16) {
        std::memcpy(tail_ + tail_len_, p, n);
        tail_len_ += static_cast<uint32_t>(n);
        return;
    }
    if (tail_len_ > 0) {
        size_t take = 16 - tail_len_;
        std::memcpy(tail_ + tail_len_, p, take);
        for (int i = 0; i < 4; ++i) v_[i] = xxh_round(v_[i], le32(tail_ + 4 * i));
        p += take;
        n -= take;
        tail_len_ = 0;
    }
    // The four lanes are worked on in locals during the loop and must be written back afterwards,
    // since `digest` and the next update start from `v_`.
    uint32_t v0 = v_[0], v1 = v_[1], v2 = v_[2], v3 = v_[3];
    while (n >= 16) {
        v0 = xxh_round(v0, le32(p));
        v1 = xxh_round(v1, le32(p + 4));
        v2 = xxh_round(v2, le32(p + 8));
        v3 = xxh_round(v3, le32(p + 12));
        p += 16;
        n -= 16;
    }
    v_[0] = v0, v_[1] = v1, v_[2] = v2, v_[3] = v3;
    std::memcpy(tail_, p, n);
    tail_len_ = static_cast<uint32_t>(n);
}

// Changes no state, so hashing may go on afterwards. The lanes count only once a full 16-byte
// stripe has been seen; shorter input starts from the constant. After 23 bytes the tail holds 7:
// one 4-byte word is mixed in, then 3 single bytes.
uint32_t Xxh32::digest() const {
    uint32_t h;
    if (total_ >= 16) {
        h = std::rotl(v_[0], 1) + std::rotl(v_[1], 7) + std::rotl(v_[2], 12) + std::rotl(v_[3], 18);
    } else {
        h = kP5;  // seed 0
    }
    h += static_cast<uint32_t>(total_);
    uint32_t i = 0;
    for (; i + 4 <= tail_len_; i += 4) {
        h += le32(tail_ + i) * kP3;
        h = std::rotl(h, 17) * kP4;
    }
    for (; i < tail_len_; ++i) {
        h += tail_[i] * kP5;
        h = std::rotl(h, 11) * kP1;
    }
    h ^= h >> 15;
    h *= kP2;
    h ^= h >> 13;
    h *= kP3;
    h ^= h >> 16;
    return h;
}

namespace lz4 {

IoError corrupt_error(std::string_view detail) {
    return IoError::invalid_data("LZ4 data is corrupt: " + std::string(detail));
}

// One message between the decode thread and the reader: data (len > 0),
// end (len 0, no error) or an error.
struct Message {
    std::vector<uint8_t> buffer;
    size_t len = 0;
    std::optional<IoError> error;
};

// The channel (room for one message), the pool of emptied buffers and the
// flag that stops the decoder when the reader has gone.
struct Shared {
    Channel<Message> channel{1};
    BufferPool pool{kOutputSize};
    std::atomic<bool> stop{false};

    // The flag ends a decoder busy between blocks, and dropping the receiver ends one that is
    // sending. Both are needed, as the thread may be in either place.
    void close_receiver() {
        stop = true;
        channel.drop_receiver();
    }
};

// The decode thread's state: the source, the frame in progress and the
// buffers of blocks and history.
class Decoder {
public:
    explicit Decoder(ByteSourcePtr source) : source_(std::move(source)), input_(kInputSize) {}

    enum class Fill { Full, End };
    // Decodes into out[len..] until at least 4 MiB are in it or the input ends.
    IoResult<Fill> fill(std::vector<uint8_t>& out, size_t& len, const std::atomic<bool>& stop);

private:
    enum class Got { All, Nothing };
    enum class Start { Started, Skipped, NotFrame };

    IoResult<Got> read_exact(std::span<uint8_t> dst);
    IoStatus read_all(std::span<uint8_t> dst);
    IoResult<Start> start_frame(uint32_t magic);
    void size_buffers();
    IoStatus end_frame();

    ByteSourcePtr source_;
    codec::InputBuffer input_;

    bool in_frame_ = false;
    bool legacy_ = false;
    bool linked_ = false;
    bool block_checksum_ = false;
    bool content_checksum_ = false;
    bool has_content_size_ = false;
    uint64_t content_size_ = 0;
    uint64_t decoded_ = 0;
    uint32_t block_max_ = 0;
    Xxh32 content_hash_;

    std::vector<uint8_t> block_;
    std::vector<uint8_t> window_;
    size_t window_pos_ = 0;
    size_t window_len_ = 0;
    uint64_t frames_seen_ = 0;
};

// Fills `dst` completely, or reports Nothing if the input ends before its first byte. An end after
// some bytes is a truncation error. This lets `fill` tell a clean end between frames from a cut
// inside a word.
IoResult<Decoder::Got> Decoder::read_exact(std::span<uint8_t> dst) {
    size_t got = 0;
    while (got < dst.size()) {
        if (input_.used_up()) {
            // A large read into an empty buffer goes straight to the destination.
            if (!input_.ended && dst.size() - got >= input_.data.size()) {
                OMBIX_ASSIGN(size_t n, source_->read(dst.subspan(got)));
                if (n == 0) input_.ended = true;
                got += n;
                if (n > 0) continue;
            } else {
                OMBIX_TRY(input_.refill(*source_));
            }
            if (input_.used_up()) {
                if (got == 0) return Got::Nothing;
                return fail(truncated());
            }
        }
        size_t n = std::min(dst.size() - got, input_.available());
        std::memcpy(dst.data() + got, input_.next(), n);
        input_.pos += n;
        got += n;
    }
    return Got::All;
}

// For bytes that must be there: an end of input before the first one is a truncation too.
IoStatus Decoder::read_all(std::span<uint8_t> dst) {
    OMBIX_ASSIGN(Got g, read_exact(dst));
    if (g == Got::Nothing && !dst.empty()) return fail(truncated());
    return {};
}

// Needs `block_max_`, `linked_` and `legacy_` of the new frame to be set already. Buffers only
// grow and are reused by later frames. The window is emptied so that no frame can refer to the
// data of the one before. A linked frame with 4 MiB blocks needs 4,194,304 + 65,536 + 1 bytes.
void Decoder::size_buffers() {
    size_t window = block_max_ + (linked_ ? kHistory : 0) + 1;
    size_t block = legacy_ ? kLegacyBlockBound : block_max_;
    if (window_.size() < window) window_.assign(window, 0);
    if (block_.size() < block) block_.assign(block, 0);
    window_pos_ = window_len_ = 0;
    ++frames_seen_;
}

IoResult<Decoder::Start> Decoder::start_frame(uint32_t magic) {
    if (magic == kLegacyMagic) {
        legacy_ = true;
        // A legacy frame has no descriptor, so the flags left from an earlier frame must be
        // cleared here.
        linked_ = block_checksum_ = content_checksum_ = has_content_size_ = false;
        block_max_ = kLegacyBlockMax;
        decoded_ = 0;
        size_buffers();
        in_frame_ = true;
        return Start::Started;
    }
    if ((magic & 0xFFFFFFF0u) == kSkippableMagic) {
        uint8_t word[4];
        OMBIX_TRY(read_all(word));
        uint32_t skip = le32(word);
        uint8_t scratch[8192];
        while (skip > 0) {
            uint32_t n = std::min<uint32_t>(skip, sizeof scratch);
            OMBIX_TRY(read_all(std::span(scratch, n)));
            skip -= n;
        }
        // A skipped frame counts as seen, so a stream made up of skippable frames alone ends
        // without an error.
        ++frames_seen_;
        return Start::Skipped;
    }
    if (magic != kFrameMagic) return Start::NotFrame;

    uint8_t desc[15];  // FLG, BD, content size, dictionary ID, HC
    OMBIX_TRY(read_all(std::span(desc, 2)));
    uint8_t flg = desc[0], bd = desc[1];
    // The top two bits of FLG must hold version 1, and the reserved bits of both bytes must be
    // zero.
    if ((flg >> 6) != 1 || (flg & 0x02) || (bd & 0x8F)) return fail(corrupt_error("bad frame header"));
    uint32_t code = (bd >> 4) & 7;
    if (code < 4) return fail(corrupt_error("bad block size"));
    // The optional fields decide where the header checksum lies. With FLG 0x68 there are 8
    // optional bytes, so 9 more are read and the checksum is desc[10].
    size_t optional = ((flg & 0x08) ? 8 : 0) + ((flg & 0x01) ? 4 : 0);
    OMBIX_TRY(read_all(std::span(desc + 2, optional + 1)));
    uint8_t hc = desc[2 + optional];
    // The checksum is the second lowest byte of the hash over the descriptor, without the magic
    // and the checksum byte itself.
    if (((Xxh32::of(std::span(desc, 2 + optional)) >> 8) & 0xFF) != hc)
        return fail(corrupt_error("frame header checksum"));
    if (flg & 0x01) return fail(codec::unsupported_error("LZ4 frames with a dictionary are not supported"));

    legacy_ = false;
    // The bit marks independent blocks, so a clear bit means that blocks may refer to earlier
    // ones.
    linked_ = (flg & 0x20) == 0;
    block_checksum_ = (flg & 0x10) != 0;
    has_content_size_ = (flg & 0x08) != 0;
    content_checksum_ = (flg & 0x04) != 0;
    content_size_ = 0;
    if (has_content_size_) content_size_ = le32(desc + 2) | (uint64_t{le32(desc + 6)} << 32);
    decoded_ = 0;
    content_hash_ = Xxh32();
    // Codes 4 to 7 give 64 KiB, 256 KiB, 1 MiB and 4 MiB: code 5 is 1 << 18 = 262,144.
    block_max_ = 1u << (8 + 2 * code);
    size_buffers();
    in_frame_ = true;
    return Start::Started;
}

// Runs after the zero size word. The content checksum follows that word and must be read even
// before the size is compared, as it's next in the input.
IoStatus Decoder::end_frame() {
    in_frame_ = false;
    if (content_checksum_) {
        uint8_t word[4];
        OMBIX_TRY(read_all(word));
        if (le32(word) != content_hash_.digest()) return fail(corrupt_error("content checksum"));
    }
    if (has_content_size_ && decoded_ != content_size_) return fail(corrupt_error("content size"));
    return {};
}

IoResult<Decoder::Fill> Decoder::fill(std::vector<uint8_t>& out, size_t& len, const std::atomic<bool>& stop) {
    while (len < kOutputTarget) {
        if (stop.load(std::memory_order_relaxed)) return Fill::End;
        // 1. Hand out what the window holds.
        if (window_pos_ < window_len_) {
            size_t n = std::min(window_len_ - window_pos_, out.size() - len);
            std::memcpy(out.data() + len, window_.data() + window_pos_, n);
            window_pos_ += n;
            len += n;
            // The output is full while the window still holds data. The rest stays there and is
            // handed out first by the next call.
            if (window_pos_ < window_len_) return Fill::Full;
        }
        // Within a linked frame the emptied window keeps its length, because its last bytes are
        // the history of the next block. In the other cases nothing refers back.
        if (!in_frame_ || !linked_) window_pos_ = window_len_ = 0;

        uint8_t word_bytes[4];
        if (!in_frame_) {
            // 2. Between frames.
            OMBIX_ASSIGN(Got g, read_exact(word_bytes));
            if (g == Got::Nothing) {
                if (frames_seen_ > 0) return Fill::End;
                return fail(truncated());
            }
            OMBIX_ASSIGN(Start s, start_frame(le32(word_bytes)));
            if (s == Start::NotFrame) {
                if (frames_seen_ > 0) return fail(corrupt_error("data after the last frame"));
                return fail(IoError::invalid_data("not an LZ4 stream"));
            }
            continue;
        }

        // 3. Inside a frame: the block size word.
        OMBIX_ASSIGN(Got g, read_exact(word_bytes));
        uint32_t word = le32(word_bytes);
        // Legacy frames have no end mark, so the end of the input right at a block boundary is
        // their regular end. Other frames must have had a zero word first.
        if (g == Got::Nothing) {
            if (!legacy_) return fail(truncated());
            in_frame_ = false;
            return Fill::End;
        }
        // No legacy block can be this large, so the word is taken as the magic of the next frame.
        if (legacy_ && word > kLegacyBlockBound) {
            in_frame_ = false;
            OMBIX_ASSIGN(Start s, start_frame(word));
            if (s == Start::NotFrame) return fail(corrupt_error("bad legacy block"));
            continue;
        }
        if (!legacy_ && word == 0) {
            OMBIX_TRY(end_frame());
            continue;
        }
        bool stored = !legacy_ && (word & 0x80000000u);
        uint32_t size = legacy_ ? word : word & 0x7FFFFFFFu;
        // Checked before `src` is formed, since `block_` is only guaranteed to hold this much.
        if (size > (legacy_ ? kLegacyBlockBound : block_max_)) return fail(corrupt_error("block too big"));
        std::span<uint8_t> src(block_.data(), size);
        OMBIX_TRY(read_all(src));
        // The checksum covers the block as it stands in the input, so it is compared before
        // decoding.
        if (block_checksum_) {
            OMBIX_TRY(read_all(word_bytes));
            if (le32(word_bytes) != Xxh32::of(src)) return fail(corrupt_error("block checksum"));
        }

        // 4. Decode: straight into the output when blocks are independent
        // and one fits, else into the window behind up to 64 KiB of history.
        const uint32_t m = block_max_;
        // An empty output has 4,194,305 bytes of room, so even a 4 MiB block goes in directly.
        // With 64 KiB blocks this holds up to a `len` of 4,128,768; beyond that the block goes
        // through the window.
        bool direct = !linked_ && !legacy_ && m < out.size() - len;
        size_t history = 0;
        uint8_t* dst;
        size_t room;
        if (direct) {
            dst = out.data() + len;
            room = m + 1u;
        } else {
            if (linked_) {
                history = std::min<size_t>(window_len_, kHistory);
                // The two ranges may overlap: with 100 KiB in the window, 64 KiB move from offset
                // 36 KiB to 0. The new block then lands right behind its history, and shorter
                // blocks let that history build up to 64 KiB.
                std::memmove(window_.data(), window_.data() + window_len_ - history, history);
            }
            dst = window_.data() + history;
            // The spare byte lets a block that decodes to one byte too many succeed here and be
            // reported below as too big.
            room = linked_ ? m : m + 1u;
        }
        size_t produced;
        if (stored) {
            std::memcpy(dst, src.data(), size);
            produced = size;
        } else {
            const char* in = reinterpret_cast<const char*>(src.data());
            int r = linked_ && history > 0
                        ? codec::lz4().LZ4_decompress_safe_usingDict(in, reinterpret_cast<char*>(dst), static_cast<int>(size),
                                                        static_cast<int>(room),
                                                        reinterpret_cast<const char*>(window_.data()),
                                                        static_cast<int>(history))
                        : codec::lz4().LZ4_decompress_safe(in, reinterpret_cast<char*>(dst), static_cast<int>(size),
                                              static_cast<int>(room));
            // A single zero token is the valid encoding of no data. Any other block that decodes
            // to nothing is treated as corrupt.
            bool empty_block = size == 1 && src[0] == 0;
            if (r < 0 || (r == 0 && !empty_block)) return fail(corrupt_error("bad block"));
            produced = static_cast<size_t>(r);
            if (produced > m) return fail(corrupt_error("block too big"));
        }
        decoded_ += produced;
        if (content_checksum_) content_hash_.update(std::span(dst, produced));
        if (direct) {
            len += produced;
        } else {
            // Only the new bytes are still to be handed out; the history before them has already
            // gone to the reader.
            window_pos_ = history;
            window_len_ = history + produced;
        }
    }
    return Fill::Full;
}

void decode_thread(std::shared_ptr<Shared> shared, std::unique_ptr<Decoder> decoder) {
    // Closes the channel on every way out, including an exception, so that the reader isn't left
    // waiting for a message.
    struct CloseOnExit {
        Shared& s;
        ~CloseOnExit() { s.channel.close(); }
    } close{*shared};
    for (;;) {
        std::vector<uint8_t> buf = shared->pool.take();
        size_t len = 0;
        auto r = decoder->fill(buf, len, shared->stop);
        if (r && *r == Decoder::Fill::Full) {
            if (!shared->channel.send(Message{std::move(buf), len, std::nullopt})) return;
            continue;
        }
        // Data decoded before the end or an error is sent first, so the reader gets all of it
        // before the closing message.
        if (len > 0 && !shared->channel.send(Message{std::move(buf), len, std::nullopt})) return;
        Message last;
        if (!r) last.error = std::move(r.error());
        shared->channel.send(std::move(last));
        return;
    }
}

}  // namespace lz4

IoResult<std::unique_ptr<Lz4Reader>> Lz4Reader::make(ByteSourcePtr source) {
    std::unique_ptr<Lz4Reader> r(new Lz4Reader());
    r->shared_ = std::make_shared<lz4::Shared>();
    auto decoder = std::make_unique<lz4::Decoder>(std::move(source));
    try {
        r->thread_ = start_thread("ombix-decode", lz4::decode_thread, r->shared_, std::move(decoder));
    } catch (const std::system_error& e) {
        return fail(EngineError::into_io(EngineError::io(IoError::from_errno_with_text(e.code().value(), e.what()))));
    }
    return r;
}

Lz4Reader::~Lz4Reader() {
    // This must come before the join: a decoder waiting to send into the full channel would
    // otherwise never finish.
    if (shared_) shared_->close_receiver();
    if (thread_.joinable()) thread_.join();
}

// Hands out the current buffer piece by piece and waits for a message only once it is used up. The
// end, an error or a closed channel sets `finished_`, after which calls return 0 without touching
// the channel.
IoResult<size_t> Lz4Reader::read(std::span<uint8_t> buf) {
    for (;;) {
        if (buf.empty()) return 0;
        if (current_pos_ < current_len_) {
            size_t n = std::min(buf.size(), current_len_ - current_pos_);
            std::memcpy(buf.data(), current_.data() + current_pos_, n);
            current_pos_ += n;
            return n;
        }
        if (finished_) return 0;
        shared_->pool.give_back(std::move(current_));
        current_ = {};
        current_len_ = current_pos_ = 0;
        std::optional<lz4::Message> m = shared_->channel.receive();
        if (!m) {
            finished_ = true;
            return fail(IoError::other("the decoder thread stopped"));
        }
        if (m->error) {
            finished_ = true;
            return fail(std::move(*m->error));
        }
        if (m->len == 0) {
            finished_ = true;
            return 0;
        }
        current_ = std::move(m->buffer);
        current_len_ = m->len;
    }
}

}  // namespace ombix
