// RAR 1.5's compression (unpack version 15): an adaptive scheme without
// stored tables. A flag byte, itself coded, tells for the next items
// whether each is a literal or a short or long match; literals and
// distance parts are coded as places in lists that move a symbol up each
// time it is used, read through fixed prefix codes picked by running
// averages. A run of literals switches to a mode where literals need no
// flags. 64 KiB window.
#include <array>

#include "engine/codecs/rar/rar15_window.hpp"

namespace ombix::codec::rar {

namespace {

constexpr uint32_t kWindow = 1u << 16;

// A fixed prefix code: `limits` are the left-justified upper bounds of the
// codes of each length from `start` bits on, `bases` the first value of
// each length (indexed by length).
struct PrefixCode {
    unsigned start;
    std::array<uint16_t, 11> limits;
    std::array<uint8_t, 13> bases;
};

constexpr PrefixCode kL1 = {2,
                            {0x8000, 0xa000, 0xc000, 0xd000, 0xe000, 0xea00, 0xee00, 0xf000, 0xf200, 0xf200, 0xffff},
                            {0, 0, 0, 2, 3, 5, 7, 11, 16, 20, 24, 32, 32}};
constexpr PrefixCode kL2 = {3,
                            {0xa000, 0xc000, 0xd000, 0xe000, 0xea00, 0xee00, 0xf000, 0xf200, 0xf240, 0xffff},
                            {0, 0, 0, 0, 5, 7, 9, 13, 18, 22, 26, 34, 36}};
constexpr PrefixCode kHf0 = {4,
                             {0x8000, 0xc000, 0xe000, 0xf200, 0xf200, 0xf200, 0xf200, 0xf200, 0xffff},
                             {0, 0, 0, 0, 0, 8, 16, 24, 33, 33, 33, 33, 33}};
constexpr PrefixCode kHf1 = {5,
                             {0x2000, 0xc000, 0xe000, 0xf000, 0xf200, 0xf200, 0xf7e0, 0xffff},
                             {0, 0, 0, 0, 0, 0, 4, 44, 60, 76, 80, 80, 127}};
constexpr PrefixCode kHf2 = {5,
                             {0x1000, 0x2400, 0x8000, 0xc000, 0xfa00, 0xffff},
                             {0, 0, 0, 0, 0, 0, 2, 7, 53, 117, 233, 0, 0}};
constexpr PrefixCode kHf3 = {6,
                             {0x0800, 0x2400, 0xee00, 0xfe80, 0xffff},
                             {0, 0, 0, 0, 0, 0, 0, 2, 16, 218, 251, 0, 0}};
constexpr PrefixCode kHf4 = {8, {0xff00, 0xffff}, {0, 0, 0, 0, 0, 0, 0, 0, 0, 255, 0, 0, 0}};

// The short match codes (8 bits at most), two sets picked by the average
// short length; the entry of `Buf60` in each has a length that toggles.
constexpr std::array<uint8_t, 15> kShortLen1 = {1, 3, 4, 4, 5, 6, 7, 8, 8, 4, 4, 5, 6, 6, 4};
constexpr std::array<uint8_t, 15> kShortXor1 = {0,    0xa0, 0xd0, 0xe0, 0xf0, 0xf8, 0xfc, 0xfe,
                                                0xff, 0xc0, 0x80, 0x90, 0x98, 0x9c, 0xb0};
constexpr std::array<uint8_t, 15> kShortLen2 = {2, 3, 3, 3, 4, 4, 5, 6, 6, 4, 4, 5, 6, 6, 4};
constexpr std::array<uint8_t, 15> kShortXor2 = {0,    0x40, 0x60, 0xa0, 0xd0, 0xe0, 0xf0, 0xf8,
                                                0xfc, 0xc0, 0x80, 0x90, 0x98, 0x9c, 0xb0};

// A list of 256 symbols kept in order of use: each entry holds a symbol in
// its high byte and a counter in its low byte; `place` gives, by counter,
// where the next symbol moving up lands.
struct MoveList {
    std::array<uint16_t, 256> entry{};
    std::array<uint8_t, 256> place{};

    // Gives the counters their starting values by position.
    void rebalance() {
        for (unsigned i = 0; i < 256; ++i) entry[i] = static_cast<uint16_t>((entry[i] & ~0xFF) | (7 - i / 32));
        place.fill(0);
        for (unsigned i = 0; i < 7; ++i) place[i] = static_cast<uint8_t>((7 - i) * 32);
    }

    // Moves the entry at `at` up by its counter; `overflow` tells when the
    // counter has run out and the list must be rebalanced first. Returns
    // the entry as it was.
    template <class Overflow>
    uint16_t use(unsigned at, Overflow overflow) {
        uint32_t e;
        unsigned to;
        for (;;) {
            e = entry[at];
            to = place[e & 0xFF]++;
            ++e;
            if (!overflow(e)) break;
            rebalance();
        }
        entry[at] = entry[to];
        entry[to] = static_cast<uint16_t>(e);
        return static_cast<uint16_t>(e - 1);
    }
};

class Unpacker15 final : public WindowUnpacker {
public:
    explicit Unpacker15(std::unique_ptr<uint8_t[]> window) : WindowUnpacker(std::move(window), kWindow) {}

private:
    void reset_stream() override {
        avr_plc_ = 0x3500;
        avr_plc_b_ = avr_ln1_ = avr_ln2_ = avr_ln3_ = 0;
        num_huf_ = 0;
        buf60_ = 0;
        max_dist3_ = 0x2001;
        nhfb_ = nlzb_ = 0x80;
        for (unsigned i = 0; i < 256; ++i) {
            bytes_.entry[i] = dist_b_.entry[i] = static_cast<uint16_t>(i << 8);
            dist_a_[i] = static_cast<uint16_t>(i);
            flags_.entry[i] = static_cast<uint16_t>(((0u - i) & 0xFF) << 8);
        }
        bytes_.place.fill(0);
        dist_b_.place.fill(0);
        flags_.place.fill(0);
        dist_b_.rebalance();
        old_dist_ = {};
        old_ptr_ = 0;
        last_dist_ = last_length_ = 0;
    }

    void file_begun() override {
        flags_left_ = 0;
        flag_bits_ = 0;
        st_mode_ = false;
        repeats_ = 0;
        first_ = true;
    }

    bool decode(uint64_t want) override {
        if (!more()) return true;
        if (first_) {
            first_ = false;
            if (!next_flags()) return false;
            flags_left_ = 8;
        }
        while (pending() < want && more()) {
            if (!item()) return false;
            if (!in_.ok()) return damage(in_.error());
        }
        return true;
    }

    // One item: the flags pick a literal, a long or a short match (the
    // first two trade codes by which has been more frequent).
    bool item() {
        if (st_mode_) return literal();
        if (--flags_left_ < 0) {
            if (!next_flags()) return false;
            flags_left_ = 7;
        }
        if (flag_bits_ & 0x80) {
            flag_bits_ <<= 1;
            return nlzb_ > nhfb_ ? long_match() : literal();
        }
        flag_bits_ <<= 1;
        if (--flags_left_ < 0) {
            if (!next_flags()) return false;
            flags_left_ = 7;
        }
        if (flag_bits_ & 0x80) {
            flag_bits_ <<= 1;
            return nlzb_ > nhfb_ ? literal() : long_match();
        }
        flag_bits_ <<= 1;
        return short_match();
    }

    unsigned decode_num(const PrefixCode& c) {
        uint32_t bits = in_.peek16() & 0xFFF0;
        unsigned i = 0;
        while (c.limits[i] <= bits) ++i;
        unsigned len = c.start + i;
        in_.drop(len);
        return ((bits - (i ? c.limits[i - 1] : 0)) >> (16 - len)) + c.bases[len];
    }

    bool next_flags() {
        unsigned at = decode_num(kHf2);
        if (at >= 256) return damage("bad RAR 1.5 flags");
        uint16_t e = flags_.use(at, [](uint32_t v) { return (v & 0xFF) == 0; });
        flag_bits_ = e >> 8;
        return true;
    }

    bool literal() {
        uint32_t bits = in_.peek16();
        unsigned at;
        if (avr_plc_ > 0x75ff) at = decode_num(kHf4);
        else if (avr_plc_ > 0x5dff) at = decode_num(kHf3);
        else if (avr_plc_ > 0x35ff) at = decode_num(kHf2);
        else if (avr_plc_ > 0x0dff) at = decode_num(kHf1);
        else at = decode_num(kHf0);
        at &= 0xFF;
        if (st_mode_) {
            if (at == 0 && bits > 0xfff) at = 0x100;
            if (at == 0) {
                // Place 0 leaves the literal mode or codes a short match.
                uint32_t b = in_.peek16();
                in_.drop(1);
                if (b & 0x8000) {
                    num_huf_ = 0;
                    st_mode_ = false;
                    return true;
                }
                uint32_t length = (b & 0x4000) ? 4 : 3;
                in_.drop(1);
                uint32_t distance = decode_num(kHf2) << 5;
                distance |= in_.get(5);
                return copy(distance, length);
            }
            --at;
        } else if (num_huf_++ >= 16 && flags_left_ == 0) {
            st_mode_ = true;
        }
        avr_plc_ += at;
        avr_plc_ -= avr_plc_ >> 8;
        nhfb_ += 16;
        if (nhfb_ > 0xff) {
            nhfb_ = 0x90;
            nlzb_ >>= 1;
        }
        uint16_t e = bytes_.use(at, [](uint32_t v) { return (v & 0xFF) > 0xa1; });
        put(static_cast<uint8_t>(e >> 8));
        return true;
    }

    bool short_match() {
        num_huf_ = 0;
        uint32_t bits = in_.peek16();
        if (repeats_ == 2) {
            in_.drop(1);
            if (bits >= 0x8000) return copy(last_dist_, last_length_);
            bits <<= 1;
            repeats_ = 0;
        }
        bits = (bits >> 8) & 0xFF;
        const bool first_set = avr_ln1_ < 37;
        const auto& lens = first_set ? kShortLen1 : kShortLen2;
        const auto& xors = first_set ? kShortXor1 : kShortXor2;
        const unsigned toggled = first_set ? 1 : 3;
        unsigned length = 0;
        for (;; ++length) {
            if (length == lens.size()) return damage("bad RAR 1.5 short match");
            unsigned n = length == toggled ? buf60_ + 3 : lens[length];
            if (((bits ^ xors[length]) & ~(0xFFu >> n) & 0xFF) == 0) {
                in_.drop(n);
                break;
            }
        }
        if (length >= 9) {
            if (length == 9) {
                ++repeats_;
                return copy(last_dist_, last_length_);
            }
            repeats_ = 0;
            if (length == 14) {
                uint32_t len = decode_num(kL2) + 5;
                uint32_t distance = (in_.peek16() >> 1) | 0x8000;
                in_.drop(15);
                last_length_ = len;
                last_dist_ = distance;
                return copy(distance, len);
            }
            uint32_t distance = old_dist_[(old_ptr_ - (length - 9)) & 3];
            uint32_t len = decode_num(kL1) + 2;
            if (len == 0x101 && length == 10) {
                buf60_ ^= 1;
                return true;
            }
            if (distance > 256) ++len;
            if (distance >= max_dist3_) ++len;
            return remember(distance, len);
        }
        repeats_ = 0;
        avr_ln1_ += length;
        avr_ln1_ -= avr_ln1_ >> 4;
        unsigned at = decode_num(kHf2) & 0xFF;
        uint32_t distance = dist_a_[at];
        if (at > 0) {
            // Move the distance one place up.
            dist_a_[at] = dist_a_[at - 1];
            dist_a_[at - 1] = static_cast<uint16_t>(distance);
        }
        return remember(distance + 1, length + 2);
    }

    bool long_match() {
        num_huf_ = 0;
        nlzb_ += 16;
        if (nlzb_ > 0xff) {
            nlzb_ = 0x90;
            nhfb_ >>= 1;
        }
        const unsigned old_avr2 = avr_ln2_;
        uint32_t length;
        uint32_t bits = in_.peek16();
        if (avr_ln2_ >= 122) {
            length = decode_num(kL2);
        } else if (avr_ln2_ >= 64) {
            length = decode_num(kL1);
        } else if (bits < 0x100) {
            length = bits;
            in_.drop(16);
        } else {
            length = 0;
            while (((bits << length) & 0x8000) == 0) ++length;
            in_.drop(length + 1);
        }
        avr_ln2_ += length;
        avr_ln2_ -= avr_ln2_ >> 5;

        unsigned at;
        if (avr_plc_b_ > 0x28ff) at = decode_num(kHf2);
        else if (avr_plc_b_ > 0x6ff) at = decode_num(kHf1);
        else at = decode_num(kHf0);
        avr_plc_b_ += at;
        avr_plc_b_ -= avr_plc_b_ >> 8;
        uint16_t e = dist_b_.use(at & 0xFF, [](uint32_t v) { return (v & 0xFF) == 0; });
        uint32_t distance = ((((e + 1u) & 0xFF00) | (in_.peek16() >> 8)) >> 1);
        in_.drop(7);

        const unsigned old_avr3 = avr_ln3_;
        if (length != 1 && length != 4) {
            if (length == 0 && distance <= max_dist3_) {
                ++avr_ln3_;
                avr_ln3_ -= avr_ln3_ >> 8;
            } else if (avr_ln3_ > 0) {
                --avr_ln3_;
            }
        }
        length += 3;
        if (distance >= max_dist3_) ++length;
        if (distance <= 256) length += 8;
        max_dist3_ = (old_avr3 > 0xb0 || (avr_plc_ >= 0x2a00 && old_avr2 < 0x40)) ? 0x7f00 : 0x2001;
        return remember(distance, length);
    }

    bool remember(uint32_t distance, uint32_t length) {
        old_dist_[old_ptr_++ & 3] = distance;
        old_ptr_ &= 3;
        last_length_ = length;
        last_dist_ = distance;
        return copy(distance, length);
    }

    // The adaptive state, carried across solid files.
    unsigned avr_plc_ = 0, avr_plc_b_ = 0, avr_ln1_ = 0, avr_ln2_ = 0, avr_ln3_ = 0;
    unsigned num_huf_ = 0, buf60_ = 0, max_dist3_ = 0, nhfb_ = 0, nlzb_ = 0;
    MoveList bytes_, dist_b_, flags_;
    std::array<uint16_t, 256> dist_a_{};
    std::array<uint32_t, 4> old_dist_{};
    unsigned old_ptr_ = 0;
    uint32_t last_dist_ = 0, last_length_ = 0;
    // Per file.
    int flags_left_ = 0;
    unsigned flag_bits_ = 0;
    bool st_mode_ = false;
    unsigned repeats_ = 0;
    bool first_ = true;
};

}  // namespace

IoResult<std::unique_ptr<Unpacker>> make_unpacker15(uint64_t) {
    auto window = allocate_window(kWindow);
    if (!window) return std::unexpected(window.error());
    return std::unique_ptr<Unpacker>(std::make_unique<Unpacker15>(std::move(*window)));
}

}  // namespace ombix::codec::rar
