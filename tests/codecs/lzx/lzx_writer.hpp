// A small LZX writer for tests: it encodes the blocks it is told to
// (verbatim or aligned-offset blocks of given literals and matches with
// fixed complete codes, uncompressed blocks of given bytes) into the
// frames of a cabinet folder, one per 32 KiB of output. No Debian tool
// makes LZX, so this is how the decoder meets data whose bytes are known.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <vector>

namespace ombix::lzxtest {

struct Token {
    uint8_t byte = 0;  // a literal when len is 0
    unsigned len = 0;  // a match of len bytes at distance off
    uint32_t off = 0;
    static Token lit(uint8_t b) { return {b, 0, 0}; }
    static Token match(unsigned len, uint32_t off) { return {0, len, off}; }
};

// Bits most significant first into 16-bit little-endian words.
class BitWriter {
public:
    void put(uint32_t v, unsigned bits) {
        for (unsigned i = bits; i-- > 0;) {
            acc_ = static_cast<uint16_t>(acc_ << 1 | ((v >> i) & 1));
            if (++n_ == 16) flush_word();
        }
    }
    // To the next word boundary.
    void align() {
        if (n_) put(0, 16 - n_);
    }
    // What an uncompressed block header wants: 1 to 16 bits of padding.
    void align_stored() { put(0, n_ == 0 ? 16 : 16 - n_); }
    void bytes(std::span<const uint8_t> b) { out_.insert(out_.end(), b.begin(), b.end()); }
    std::vector<uint8_t> take() {
        align();
        std::vector<uint8_t> r;
        r.swap(out_);
        return r;
    }

private:
    void flush_word() {
        out_.push_back(static_cast<uint8_t>(acc_));
        out_.push_back(static_cast<uint8_t>(acc_ >> 8));
        acc_ = 0;
        n_ = 0;
    }
    std::vector<uint8_t> out_;
    uint16_t acc_ = 0;
    unsigned n_ = 0;
};

// Complete code lengths for n symbols: as short as can be, the first ones
// one bit shorter where that fills the code.
inline std::vector<uint8_t> complete_lengths(size_t n) {
    unsigned l = 0;
    while ((size_t{1} << l) < n) ++l;
    size_t shorter = (size_t{1} << l) - n;
    std::vector<uint8_t> len(n, static_cast<uint8_t>(l));
    for (size_t i = 0; i < shorter; ++i) len[i] = static_cast<uint8_t>(l - 1);
    return len;
}

// Canonical codes for the lengths: shorter codes first, then by symbol.
inline std::vector<uint32_t> canonical(const std::vector<uint8_t>& len) {
    std::array<uint32_t, 18> count{}, next{};
    for (uint8_t l : len) ++count[l];
    count[0] = 0;
    uint32_t code = 0;
    for (unsigned b = 1; b <= 17; ++b) {
        code = (code + count[b - 1]) << 1;
        next[b] = code;
    }
    std::vector<uint32_t> codes(len.size());
    for (size_t s = 0; s < len.size(); ++s)
        if (len[s]) codes[s] = next[len[s]]++;
    return codes;
}

class LzxWriter {
public:
    static constexpr size_t kFrame = 32768;
    // Lets matches reach before the first byte (damaged streams).
    bool reach_before_start = false;

    explicit LzxWriter(unsigned window_bits, std::optional<uint32_t> e8_size = std::nullopt)
        : main_size_(256 + 8 * (window_bits == 21 ? 50 : window_bits == 20 ? 42 : 2 * window_bits)),
          main_prev_(main_size_), length_prev_(249) {
        for (unsigned i = 0; i < 50; ++i) {
            extra_[i] = i < 4 ? 0 : std::min(17u, (i - 2) / 2);
            base_[i] = i == 0 ? 0 : base_[i - 1] + (1u << extra_[i - 1]);
        }
        w_.put(e8_size ? 1 : 0, 1);
        if (e8_size) w_.put(*e8_size, 32);
    }

    // One verbatim (or aligned-offset) block of the tokens. Without long
    // matches the length tree may be sent empty.
    void compressed(const std::vector<Token>& tokens, bool aligned = false, bool empty_length_tree = false) {
        uint32_t size = 0;
        for (const Token& t : tokens) size += t.len ? t.len : 1;
        w_.put(aligned ? 2 : 1, 3);
        w_.put(size, 24);
        const std::vector<uint8_t> aligned_len(8, 3);
        if (aligned)
            for (uint8_t l : aligned_len) w_.put(l, 3);
        std::vector<uint8_t> main = complete_lengths(main_size_);
        std::vector<uint8_t> length = empty_length_tree ? std::vector<uint8_t>(249, 0) : complete_lengths(249);
        send_lengths(main_prev_, main, 0, 256);
        send_lengths(main_prev_, main, 256, main_size_);
        send_lengths(length_prev_, length, 0, 249);
        const auto main_codes = canonical(main), length_codes = canonical(length), aligned_codes = canonical(aligned_len);
        auto sym = [&](const std::vector<uint32_t>& codes, const std::vector<uint8_t>& lens, unsigned s) {
            w_.put(codes[s], lens[s]);
        };
        for (Token t : tokens) {
            if (t.len == 0) {
                sym(main_codes, main, t.byte);
                out_.push_back(t.byte);
                advance(1);
                continue;
            }
            // A match never runs over the end of a frame: cut it there (a
            // piece of one byte goes as a literal).
            while (t.len > 0) {
                unsigned room = static_cast<unsigned>(kFrame - produced_ % kFrame);
                unsigned len = std::min(t.len, room);
                const bool inside = t.off <= out_.size();
                if (!inside && !reach_before_start) throw std::logic_error("a match before the start");
                if (len == 1 && inside) {
                    sym(main_codes, main, out_[out_.size() - t.off]);
                } else {
                    put_match(len, t.off, aligned, main_codes, main, length_codes, length, aligned_codes, aligned_len);
                }
                for (unsigned i = 0; i < len; ++i) out_.push_back(inside ? out_[out_.size() - t.off] : 0);
                t.len -= len;
                advance(len);
            }
        }
    }

    // One uncompressed block of the bytes.
    void stored(std::span<const uint8_t> bytes) {
        w_.put(3, 3);
        w_.put(static_cast<uint32_t>(bytes.size()), 24);
        w_.align_stored();
        uint8_t r[12];
        for (unsigned i = 0; i < 3; ++i)
            for (unsigned k = 0; k < 4; ++k) r[4 * i + k] = static_cast<uint8_t>(r_[i] >> (8 * k));
        w_.bytes(r);
        out_.insert(out_.end(), bytes.begin(), bytes.end());
        size_t done = 0;
        while (done < bytes.size()) {
            size_t n = std::min(bytes.size() - done, kFrame - produced_ % kFrame);
            w_.bytes(bytes.subspan(done, n));
            done += n;
            advance(n);
        }
        if (bytes.size() & 1) {
            const uint8_t pad = 0;
            w_.bytes({&pad, 1});
        }
    }

    // Every frame's bytes and its output size.
    std::vector<std::pair<std::vector<uint8_t>, size_t>> frames() {
        if (produced_ % kFrame) frames_.emplace_back(w_.take(), produced_ % kFrame);
        return frames_;
    }

private:
    void advance(size_t n) {
        produced_ += n;
        if (produced_ % kFrame == 0) frames_.emplace_back(w_.take(), kFrame);
    }

    // The new lengths of [first, last) as changes of the previous ones,
    // with runs of zeros and of equal lengths where they fit.
    void send_lengths(std::vector<uint8_t>& prev, const std::vector<uint8_t>& now, unsigned first, unsigned last) {
        const std::vector<uint8_t> pre = complete_lengths(20);
        const std::vector<uint32_t> codes = canonical(pre);
        for (uint8_t l : pre) w_.put(l, 4);
        auto sym = [&](unsigned s) { w_.put(codes[s], pre[s]); };
        auto delta = [&](unsigned x) { return static_cast<unsigned>((prev[x] + 17 - now[x]) % 17); };
        for (unsigned x = first; x < last;) {
            unsigned run = 1;
            while (x + run < last && now[x + run] == now[x]) ++run;
            if (now[x] == 0 && run >= 20) {
                run = std::min(run, 51u);
                sym(18);
                w_.put(run - 20, 5);
            } else if (now[x] == 0 && run >= 4) {
                run = std::min(run, 19u);
                sym(17);
                w_.put(run - 4, 4);
            } else if (run >= 4) {
                run = std::min(run, 5u);
                sym(19);
                w_.put(run - 4, 1);
                sym(delta(x));
            } else {
                run = 1;
                sym(delta(x));
            }
            x += run;
        }
        std::copy(now.begin() + first, now.begin() + last, prev.begin() + first);
    }

    void put_match(unsigned len, uint32_t off, bool aligned, const std::vector<uint32_t>& main_codes,
                   const std::vector<uint8_t>& main, const std::vector<uint32_t>& length_codes,
                   const std::vector<uint8_t>& length, const std::vector<uint32_t>& aligned_codes,
                   const std::vector<uint8_t>& aligned_len) {
        unsigned slot;
        uint32_t footer = 0;
        if (off == r_[0]) {
            slot = 0;
        } else if (off == r_[1]) {
            slot = 1;
            std::swap(r_[0], r_[1]);
        } else if (off == r_[2]) {
            slot = 2;
            std::swap(r_[0], r_[2]);
        } else {
            const uint32_t fo = off + 2;
            slot = 3;
            while (slot + 1 < 50 && base_[slot + 1] <= fo) ++slot;
            footer = fo - base_[slot];
            r_[2] = r_[1];
            r_[1] = r_[0];
            r_[0] = off;
        }
        const unsigned head = std::min(len - 2, 7u);
        const unsigned s = 256 + (slot << 3 | head);
        w_.put(main_codes[s], main[s]);
        if (head == 7) w_.put(length_codes[len - 9], length[len - 9]);
        if (slot < 3) return;
        const unsigned extra = extra_[slot];
        if (aligned && extra >= 3) {
            w_.put(footer >> 3, extra - 3);
            w_.put(aligned_codes[footer & 7], aligned_len[footer & 7]);
        } else {
            w_.put(footer, extra);
        }
    }

    size_t main_size_;
    std::vector<uint8_t> main_prev_, length_prev_;
    std::array<unsigned, 50> extra_{};
    std::array<uint32_t, 50> base_{};
    std::array<uint32_t, 3> r_{1, 1, 1};
    BitWriter w_;
    size_t produced_ = 0;
    std::vector<uint8_t> out_;  // what the decoder will make
    std::vector<std::pair<std::vector<uint8_t>, size_t>> frames_;
};

}  // namespace ombix::lzxtest
