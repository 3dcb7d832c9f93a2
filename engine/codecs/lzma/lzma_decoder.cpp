#include "engine/codecs/lzma/lzma_decoder.hpp"

#include <algorithm>
#include <cstring>

namespace ombix::lzma {

namespace {

constexpr uint32_t kTop = 1u << 24;
constexpr unsigned kModelBits = 11;
constexpr uint32_t kOne = 1u << kModelBits;
constexpr unsigned kMoveBits = 5;

template <typename T>
[[gnu::always_inline]] inline T load(const uint8_t* p) {
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
template <typename T>
[[gnu::always_inline]] inline void store(uint8_t* p, T v) {
    std::memcpy(p, &v, sizeof v);
}

// Copies n bytes of a match from src to pos inside the window. The
// destination never wraps (the caller's limit stops it at the end); the
// source may. The result is that of a forward byte copy, as a match may
// overlap its own output.
[[gnu::always_inline]] inline void copy_match(uint8_t* buf, size_t cap, size_t src, size_t pos, size_t n) {
    if (src + n > cap) {
        for (size_t i = 0; i < n; ++i) {
            buf[pos + i] = buf[src];
            if (++src == cap) src = 0;
        }
        return;
    }
    uint8_t* d = buf + pos;
    const uint8_t* s = buf + src;
    // How far back the source lies. A source ahead of the destination by
    // at least n is never overwritten; one ahead by less (a distance of
    // almost the whole window) takes the byte loop.
    const size_t dist = src > pos ? (src - pos >= n ? SIZE_MAX : 0) : pos - src;
    if (n <= 16 && dist >= n) {
        // Most matches are short: two overlapping loads and stores cover
        // any length of a class without a loop.
        if (n >= 8) {
            const uint64_t a = load<uint64_t>(s), b = load<uint64_t>(s + n - 8);
            store(d, a);
            store(d + n - 8, b);
        } else if (n >= 4) {
            const uint32_t a = load<uint32_t>(s), b = load<uint32_t>(s + n - 4);
            store(d, a);
            store(d + n - 4, b);
        } else if (n >= 2) {
            const uint16_t a = load<uint16_t>(s), b = load<uint16_t>(s + n - 2);
            store(d, a);
            store(d + n - 2, b);
        } else if (n == 1) {
            *d = *s;
        }
        return;
    }
    if (dist >= 16) {
        // Sixteen bytes a step: the loads of a step never overlap the
        // store before it. The last step ends at n and rereads bytes the
        // loop already wrote, which hold their final values.
        size_t i = 0;
        for (; i + 16 <= n; i += 16) {
            const uint64_t a = load<uint64_t>(s + i), b = load<uint64_t>(s + i + 8);
            store(d + i, a);
            store(d + i + 8, b);
        }
        if (i != n) {
            const uint64_t a = load<uint64_t>(s + n - 16), b = load<uint64_t>(s + n - 8);
            store(d + n - 16, a);
            store(d + n - 8, b);
        }
    } else if (dist >= 8) {
        size_t i = 0;
        for (; i + 8 <= n; i += 8) store(d + i, load<uint64_t>(s + i));
        if (i != n) store(d + n - 8, load<uint64_t>(s + n - 8));
    } else if (dist == 1) {
        std::memset(d, *s, n);
    } else {
        while (n--) *d++ = *s++;
    }
}

}  // namespace

std::optional<Props> props_of(uint8_t byte) {
    if (byte >= 9 * 5 * 5) return std::nullopt;
    Props p;
    p.lc = byte % 9;
    byte /= 9;
    p.lp = byte % 5;
    p.pb = byte / 5;
    return p;
}

std::optional<uint64_t> lzma2_dictionary(uint8_t byte) {
    if (byte > 40) return std::nullopt;
    if (byte == 40) return 0xFFFFFFFFull;
    return uint64_t{2u | (byte & 1u)} << (byte / 2 + 11);
}

Decoder::Decoder() {
    set_props(Props{});
    reset_state();
}

void Decoder::set_props(const Props& p) {
    props_ = p;
    const size_t need = kLiteral + (size_t{0x300} << (p.lc + p.lp));
    if (need > prob_count_) {
        probs_ = std::make_unique_for_overwrite<uint16_t[]>(need);
        prob_count_ = need;
    }
}

void Decoder::set_window(uint8_t* buf, size_t cap) {
    buf_ = buf;
    cap_ = cap;
    pos_ = 0;
    reset_dictionary();
}

void Decoder::reset_dictionary() {
    history_ = 0;
    total_ = 0;
    pending_ = 0;
}

void Decoder::reset_state() {
    std::fill_n(probs_.get(), kLiteral + (size_t{0x300} << (props_.lc + props_.lp)), uint16_t{kOne / 2});
    state_ = 0;
    rep_[0] = rep_[1] = rep_[2] = rep_[3] = 0;
    pending_ = 0;
}

bool Decoder::start(const uint8_t* in) {
    range_ = 0xFFFFFFFFu;
    code_ = uint32_t{in[1]} << 24 | uint32_t{in[2]} << 16 | uint32_t{in[3]} << 8 | in[4];
    return in[0] == 0 && code_ != 0xFFFFFFFFu;
}

void Decoder::put(const uint8_t* data, size_t n) {
    std::memcpy(buf_ + pos_, data, n);
    pos_ += n;
    total_ += static_cast<uint32_t>(n);
    history_ = std::min(history_ + n, cap_);
}

Decoder::Stop Decoder::decode(const uint8_t*& in_ref, const uint8_t* in_limit, size_t limit) {
    uint8_t* const buf = buf_;
    const size_t cap = cap_;
    size_t pos = pos_;
    uint32_t total = total_;
    size_t history = history_;
    uint32_t r0 = rep_[0];

    if (pending_ != 0) {
        const size_t n = std::min<size_t>(pending_, limit - pos);
        const size_t src = pos > r0 ? pos - r0 - 1 : pos + cap - r0 - 1;
        copy_match(buf, cap, src, pos, n);
        pos += n;
        total += static_cast<uint32_t>(n);
        history = std::min(history + n, cap);
        pending_ -= static_cast<uint32_t>(n);
        pos_ = pos;
        total_ = total;
        history_ = history;
        if (pending_ != 0) return Stop::Limit;
    }

    const uint8_t* in = in_ref;
    uint32_t range = range_;
    uint32_t code = code_;
    uint32_t state = state_;
    uint32_t r1 = rep_[1], r2 = rep_[2], r3 = rep_[3];
    uint16_t* const probs = probs_.get();
    const unsigned lc = props_.lc;
    const uint32_t lp_mask = (1u << props_.lp) - 1;
    const uint32_t pb_mask = (1u << props_.pb) - 1;
    Stop stop = Stop::Limit;
    // The byte before pos, kept at hand for the literal coder.
    uint32_t prev = history ? buf[pos ? pos - 1 : cap - 1] : 0;

    auto normalize = [&]() __attribute__((always_inline)) {
        if (range < kTop) {
            range <<= 8;
            code = (code << 8) | *in++;
        }
    };
    // Decisions that mostly go one way keep their branch.
    auto bit = [&](uint16_t& p) __attribute__((always_inline))->unsigned {
        normalize();
        const uint32_t bound = (range >> kModelBits) * p;
        if (code < bound) {
            range = bound;
            p = static_cast<uint16_t>(p + ((kOne - p) >> kMoveBits));
            return 0;
        }
        range -= bound;
        code -= bound;
        p = static_cast<uint16_t>(p - (p >> kMoveBits));
        return 1;
    };
    // Bits of trees are unpredictable: decoded without a branch.
    auto tbit = [&](uint16_t& p) __attribute__((always_inline))->unsigned {
        normalize();
        const uint32_t prob = p;
        const uint32_t bound = (range >> kModelBits) * prob;
        const uint32_t b = code >= bound;
        const uint32_t mask = 0u - b;
        range = (bound & ~mask) | ((range - bound) & mask);
        code -= bound & mask;
        // One formula for both updates: with a 0 bit, prob - ((prob - 2017)
        // >> 5), rounded down, is prob + ((2048 - prob) >> 5).
        const int32_t toward = static_cast<int32_t>(prob) - static_cast<int32_t>((kOne - (1u << kMoveBits) + 1) & ~mask);
        p = static_cast<uint16_t>(static_cast<int32_t>(prob) - (toward >> kMoveBits));
        return b;
    };
    auto tree = [&](uint16_t* pr, unsigned bits) __attribute__((always_inline))->uint32_t {
        uint32_t s = 1;
        for (unsigned i = 0; i < bits; ++i) s = (s << 1) | tbit(pr[s]);
        return s - (1u << bits);
    };
    auto reverse_tree = [&](uint16_t* pr, unsigned bits) __attribute__((always_inline))->uint32_t {
        uint32_t s = 1, r = 0;
        for (unsigned i = 0; i < bits; ++i) {
            const uint32_t b = tbit(pr[s]);
            s = (s << 1) | b;
            r |= b << i;
        }
        return r;
    };
    // Lengths less 2: choice, choice2, then low[16][8], mid[16][8], high[256].
    auto length = [&](uint16_t* l, uint32_t ps) __attribute__((always_inline))->uint32_t {
        if (!bit(l[0])) return tree(l + 2 + ps * 8, 3);
        if (!bit(l[1])) return 8 + tree(l + 2 + 128 + ps * 8, 3);
        return 16 + tree(l + 2 + 256, 8);
    };

    while (pos < limit) {
        if (in >= in_limit) {
            stop = Stop::Input;
            break;
        }
        const uint32_t ps = total & pb_mask;
        if (!bit(probs[kIsMatch + (state << 4) + ps])) {
            uint16_t* lit = probs + kLiteral + 0x300 * (((total & lp_mask) << lc) + (prev >> (8 - lc)));
            uint32_t s = 1;
            if (state < 7) {
                do s = (s << 1) | tbit(lit[s]);
                while (s < 0x100);
            } else {
                // A literal after a match is coded against the byte the
                // last distance points at, until a bit differs.
                // Without a branch: `offs` is 0x100 while the bits agree
                // and 0 after, and picks the table with the match bit.
                const size_t src = pos > r0 ? pos - r0 - 1 : pos + cap - r0 - 1;
                uint32_t mb = buf[src];
                uint32_t offs = 0x100;
                do {
                    mb <<= 1;
                    const uint32_t b = tbit(lit[offs + (mb & offs) + s]);
                    s = (s << 1) | b;
                    offs &= mb ^ (b - 1);
                } while (s < 0x100);
            }
            prev = s & 0xFF;
            buf[pos++] = static_cast<uint8_t>(prev);
            ++total;
            history += history < cap;
            state = state < 4 ? 0 : (state < 10 ? state - 3 : state - 6);
            continue;
        }

        uint32_t len;
        if (bit(probs[kIsRep + state])) {
            if (!bit(probs[kIsRepG0 + state])) {
                if (!bit(probs[kIsRep0Long + (state << 4) + ps])) {
                    if (r0 >= history) {
                        stop = Stop::Error;
                        break;
                    }
                    const size_t src = pos > r0 ? pos - r0 - 1 : pos + cap - r0 - 1;
                    prev = buf[src];
                    buf[pos] = static_cast<uint8_t>(prev);
                    ++pos;
                    ++total;
                    history += history < cap;
                    state = state < 7 ? 9 : 11;
                    continue;
                }
            } else {
                uint32_t d;
                if (!bit(probs[kIsRepG1 + state])) {
                    d = r1;
                } else {
                    if (!bit(probs[kIsRepG2 + state])) {
                        d = r2;
                    } else {
                        d = r3;
                        r3 = r2;
                    }
                    r2 = r1;
                }
                r1 = r0;
                r0 = d;
            }
            len = length(probs + kRepLen, ps);
            state = state < 7 ? 8 : 11;
        } else {
            r3 = r2;
            r2 = r1;
            r1 = r0;
            len = length(probs + kLen, ps);
            state = state < 7 ? 7 : 10;
            const uint32_t slot = tree(probs + kSlot + (std::min<uint32_t>(len, 3) << 6), 6);
            uint32_t dist;
            if (slot < 4) {
                dist = slot;
            } else {
                const unsigned direct = (slot >> 1) - 1;
                if (slot < 14) {
                    dist = (2u | (slot & 1)) << direct;
                    dist += reverse_tree(probs + kSpecial + dist - slot - 1, direct);
                } else {
                    dist = 2u | (slot & 1);
                    for (unsigned i = direct - 4; i != 0; --i) {
                        normalize();
                        range >>= 1;
                        // code < range: a 0 bit (the difference's top bit set).
                        const uint32_t t = (code - range) >> 31;
                        code -= range & (t - 1);
                        dist = (dist << 1) | (t ^ 1);
                    }
                    dist = (dist << 4) + reverse_tree(probs + kAlign, 4);
                    if (dist == 0xFFFFFFFFu) {
                        stop = Stop::EndMark;
                        r0 = dist;
                        break;
                    }
                }
            }
            r0 = dist;
        }
        if (r0 >= history) {
            stop = Stop::Error;
            break;
        }
        len += 2;
        const size_t room = limit - pos;
        const size_t n = len <= room ? len : room;
        const size_t src = pos > r0 ? pos - r0 - 1 : pos + cap - r0 - 1;
        copy_match(buf, cap, src, pos, n);
        pos += n;
        prev = buf[pos - 1];
        total += static_cast<uint32_t>(n);
        history = std::min(history + n, cap);
        if (n != len) {
            pending_ = static_cast<uint32_t>(len - n);
            break;
        }
    }
    // The last bit may leave the range short; its byte belongs to this
    // stream, so it is taken now.
    if (stop != Stop::Error) normalize();

    in_ref = in;
    range_ = range;
    code_ = code;
    state_ = state;
    rep_[0] = r0;
    rep_[1] = r1;
    rep_[2] = r2;
    rep_[3] = r3;
    pos_ = pos;
    total_ = total;
    history_ = history;
    return stop;
}

}  // namespace ombix::lzma
