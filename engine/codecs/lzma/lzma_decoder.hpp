// Our LZMA decoder: the range decoder and LZMA's literal, match and
// repeat coding, written for speed, and LZMA2's chunk framing on top of
// it. The core decodes into a window the caller owns and uses circularly;
// a caller whose whole output fits one buffer hands that buffer over as
// the window, so nothing is copied after decoding.
//
// Input contract of Decoder::decode: symbols are decoded while the input
// pointer is below `in_limit`, and one symbol reads at most kMaxSymbolInput
// bytes. A caller that has more input to come keeps at least that many
// bytes beyond `in_limit`; at the end of its input it sets `in_limit` one
// past the last byte and keeps kMaxSymbolInput readable bytes (zeros) after
// it, then checks that decoding did not run past the end.
//
// Not thread-safe: one decoder belongs to one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

namespace ombix::lzma {

// The most input bytes one symbol can read (a match with the longest
// distance normalises at most once per bit).
inline constexpr size_t kMaxSymbolInput = 64;

// The literal and position bits: lc + lp <= 4 in LZMA2, lc <= 8 in LZMA.
struct Props {
    unsigned lc = 3;
    unsigned lp = 0;
    unsigned pb = 2;
};

// The properties byte (pb * 5 + lp) * 9 + lc; none past 224.
std::optional<Props> props_of(uint8_t byte);

// LZMA2's dictionary byte (0 to 40); none past 40.
std::optional<uint64_t> lzma2_dictionary(uint8_t byte);

class Decoder {
public:
    enum class Stop : uint8_t {
        Limit,    // the window reached the limit
        Input,    // the input reached in_limit
        EndMark,  // the end-of-stream marker
        Error,    // a distance beyond the history (damaged data)
    };

    Decoder();
    Decoder(const Decoder&) = delete;
    Decoder& operator=(const Decoder&) = delete;

    // The window: `cap` bytes at `buf`, at least 1. Position 0, no history.
    void set_window(uint8_t* buf, size_t cap);
    // Forgets the history; the position stays where it is.
    void reset_dictionary();
    // New literal and position bits; the state must be reset after.
    void set_props(const Props& p);
    // Probabilities, state and repeated distances to their start values.
    void reset_state();
    // Starts the range decoder on its 5 bytes; false when the first is not 0.
    bool start(const uint8_t* in);

    // Decodes into the window up to position `limit` (<= cap).
    Stop decode(const uint8_t*& in, const uint8_t* in_limit, size_t limit);
    // Puts stored bytes into the window (LZMA2's uncompressed chunks);
    // n <= cap - pos().
    void put(const uint8_t* data, size_t n);

    size_t pos() const { return pos_; }
    size_t capacity() const { return cap_; }
    const uint8_t* window() const { return buf_; }
    // Back to position 0 once the caller has taken the window's bytes.
    void wrap() {
        if (pos_ == cap_) pos_ = 0;
    }
    // A match cut by the limit still has bytes to give.
    bool match_pending() const { return pending_ != 0; }
    // The range decoder ended cleanly (its code is 0).
    bool finished_cleanly() const { return code_ == 0; }

private:
    // Probability offsets in probs_: fixed tables first, literals last.
    static constexpr size_t kIsMatch = 0;
    static constexpr size_t kIsRep = kIsMatch + 12 * 16;
    static constexpr size_t kIsRepG0 = kIsRep + 12;
    static constexpr size_t kIsRepG1 = kIsRepG0 + 12;
    static constexpr size_t kIsRepG2 = kIsRepG1 + 12;
    static constexpr size_t kIsRep0Long = kIsRepG2 + 12;
    static constexpr size_t kSlot = kIsRep0Long + 12 * 16;
    static constexpr size_t kSpecial = kSlot + 4 * 64;
    static constexpr size_t kAlign = kSpecial + 114;
    static constexpr size_t kLen = kAlign + 16;          // choice, choice2, low[16][8], mid[16][8], high[256]
    static constexpr size_t kLenSize = 2 + 16 * 8 * 2 + 256;
    static constexpr size_t kRepLen = kLen + kLenSize;
    static constexpr size_t kLiteral = kRepLen + kLenSize;

    std::unique_ptr<uint16_t[]> probs_;  // kLiteral + 0x300 << (lc + lp)
    size_t prob_count_ = 0;
    uint8_t* buf_ = nullptr;
    size_t cap_ = 0;
    size_t pos_ = 0;
    size_t history_ = 0;      // bytes matches may reach back to, at most cap_
    uint32_t total_ = 0;      // bytes since the reset, modulo 2^32 (position bits)
    Props props_;
    uint32_t range_ = 0;
    uint32_t code_ = 0;
    uint32_t state_ = 0;
    uint32_t rep_[4] = {0, 0, 0, 0};
    uint32_t pending_ = 0;    // bytes of a cut match still to copy
};

}  // namespace ombix::lzma
