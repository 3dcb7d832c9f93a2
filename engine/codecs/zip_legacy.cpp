#include "engine/codecs/zip_legacy.hpp"

#include <algorithm>
#include <array>
#include <string>

#include "engine/codecs/bit_input.hpp"

namespace ombix {
namespace {

// Shrink ---------------------------------------------------------------

constexpr unsigned kShrinkMaxBits = 13;
constexpr uint32_t kShrinkCodes = 1u << kShrinkMaxBits;
constexpr uint32_t kControl = 256;
constexpr uint32_t kFirstFree = 257;
constexpr uint16_t kNone = 0xFFFF;

// Each code above 256 is a prefix code number and one byte. As in PKZIP, an
// entry keeps the number of its prefix even when a partial clear frees that
// code: its string follows whatever the number means when it is used, and
// an entry that names itself can never be used. New codes come from a queue
// of free codes in ascending order, refilled by each partial clear.
class ShrinkReader final : public DecoderSource {
public:
    ShrinkReader(ByteSourcePtr packed, uint64_t size) : in_(std::move(packed)), left_(size) {
        prefix_.fill(kNone);
        for (uint32_t c = 0; c < 256; ++c) byte_[c] = static_cast<uint8_t>(c);
        for (uint32_t c = kFirstFree; c < kShrinkCodes; ++c) queue_.push_back(static_cast<uint16_t>(c));
        str_.reserve(256);
    }

private:
    size_t produce(std::span<uint8_t> out) override {
        size_t n = 0;
        while (n < out.size() && left_ > 0) {
            if (str_pos_ < str_.size()) {
                size_t k = std::min<uint64_t>({out.size() - n, str_.size() - str_pos_, left_});
                // str_ holds the string backwards.
                for (size_t i = 0; i < k; ++i) out[n + i] = str_[str_.size() - 1 - str_pos_ - i];
                n += k;
                str_pos_ += k;
                left_ -= k;
                continue;
            }
            if (!next_code()) break;
        }
        return n;
    }

    bool corrupt(const char* why) {
        set_corrupt(why);
        return false;
    }

    // Reads codes until one yields a string in str_.
    bool next_code() {
        for (;;) {
            uint32_t code = in_.get(bits_);
            if (!in_.ok()) {
                set_error(in_.error());
                return false;
            }
            if (code != kControl) return expand(code);
            uint32_t sub = in_.get(bits_);
            if (!in_.ok()) {
                set_error(in_.error());
                return false;
            }
            if (sub == 1) {
                if (bits_ == kShrinkMaxBits) return corrupt("Shrink code size beyond 13 bits");
                ++bits_;
            } else if (sub == 2) {
                partial_clear();
            } else {
                return corrupt("invalid Shrink control code");
            }
        }
    }

    uint16_t next_free() const { return queue_pos_ < queue_.size() ? queue_[queue_pos_] : kNone; }

    bool expand(uint32_t code) {
        if (prev_ == kNone) {
            if (code >= 256) return corrupt("Shrink data starts with an undefined code");
            str_.assign(1, static_cast<uint8_t>(code));
            str_pos_ = 0;
            prev_ = static_cast<uint16_t>(code);
            return true;
        }
        // The encoder added (previous code, first byte of this string) before
        // it wrote this code; the string may run through that very entry.
        const uint16_t fresh = next_free();
        uint8_t first;
        if (!first_byte(code, fresh, first)) return false;
        if (fresh != kNone) {
            prefix_[fresh] = prev_;
            byte_[fresh] = first;
            ++queue_pos_;
        }
        if (!spell(code)) return false;
        prev_ = static_cast<uint16_t>(code);
        return true;
    }

    // The first byte of a code's string; the entry about to be added counts
    // as the previous string, whose first byte is the last string's end.
    bool first_byte(uint32_t code, uint16_t fresh, uint8_t& first) {
        for (uint32_t steps = 0; code >= 256; ++steps) {
            if (code == fresh) {
                first = str_.back();
                return true;
            }
            uint16_t p = prefix_[code];
            if (p == kNone || p == code || steps == kShrinkCodes) return corrupt("Shrink code is not defined");
            code = p;
        }
        first = static_cast<uint8_t>(code);
        return true;
    }

    // Writes the string of a code into str_, last byte first.
    bool spell(uint32_t code) {
        str_.clear();
        str_pos_ = 0;
        for (;;) {
            str_.push_back(byte_[code]);
            if (code < 256) return true;
            uint16_t p = prefix_[code];
            if (p == kNone || p == code || str_.size() > kShrinkCodes) return corrupt("Shrink code is not defined");
            code = p;
        }
    }

    // Frees every code above 256 that no entry names as its prefix.
    void partial_clear() {
        std::array<bool, kShrinkCodes> is_prefix{};
        for (uint32_t c = kFirstFree; c < kShrinkCodes; ++c)
            if (prefix_[c] != kNone) is_prefix[prefix_[c]] = true;
        queue_.clear();
        queue_pos_ = 0;
        for (uint32_t c = kFirstFree; c < kShrinkCodes; ++c) {
            if (is_prefix[c]) continue;
            prefix_[c] = kNone;
            queue_.push_back(static_cast<uint16_t>(c));
        }
    }

    LsbBitInput in_;
    uint64_t left_;
    unsigned bits_ = 9;
    std::array<uint16_t, kShrinkCodes> prefix_;
    std::array<uint8_t, kShrinkCodes> byte_{};
    std::vector<uint16_t> queue_;
    size_t queue_pos_ = 0;
    uint16_t prev_ = kNone;
    std::vector<uint8_t> str_;  // the current string, backwards: back() is its first byte
    size_t str_pos_ = 0;
};

// Shared sliding window of Reduce and Implode ---------------------------------

constexpr uint32_t kWindow = 8192;

// Output through an 8 KiB window; positions before the start read as zeros.
class WindowedReader : public DecoderSource {
protected:
    WindowedReader(ByteSourcePtr packed, uint64_t size) : in_(std::move(packed)), left_(size), window_(kWindow, 0) {}

    // Decodes the next literal or match into the window state; false on error.
    virtual bool step() = 0;

    void literal(uint8_t b) {
        window_[pos_++ & (kWindow - 1)] = b;
        pending_ = 1;
        pending_from_ = pos_ - 1;
    }
    void match(uint32_t dist, uint32_t len) {
        copy_dist_ = dist;
        copy_left_ = len;
    }
    bool bits_failed() {
        if (in_.ok()) return false;
        set_error(in_.error());
        return true;
    }

    LsbBitInput in_;

private:
    size_t produce(std::span<uint8_t> out) override {
        size_t n = 0;
        while (n < out.size() && left_ > 0) {
            if (pending_) {
                out[n++] = window_[pending_from_ & (kWindow - 1)];
                pending_ = 0;
                --left_;
                continue;
            }
            if (copy_left_ > 0) {
                size_t k = std::min<uint64_t>({out.size() - n, copy_left_, left_});
                for (size_t i = 0; i < k; ++i) {
                    uint8_t b = window_[(pos_ - copy_dist_) & (kWindow - 1)];
                    window_[pos_++ & (kWindow - 1)] = b;
                    out[n++] = b;
                }
                copy_left_ -= static_cast<uint32_t>(k);
                left_ -= k;
                continue;
            }
            if (!step()) break;
        }
        return n;
    }

    uint64_t left_;
    std::vector<uint8_t> window_;
    uint64_t pos_ = 0;
    uint32_t copy_dist_ = 0, copy_left_ = 0;
    uint8_t pending_ = 0;  // a literal waiting in the window
    uint64_t pending_from_ = 0;
};

// Reduce ----------------------------------------------------------------

// Bits of a follower index for a set of n entries.
unsigned follower_bits(unsigned n) {
    unsigned b = 1;
    while ((1u << b) < n) ++b;
    return b;
}

class ReduceReader final : public WindowedReader {
public:
    ReduceReader(ByteSourcePtr packed, uint64_t size, unsigned factor)
        : WindowedReader(std::move(packed), size), factor_(factor) {}

private:
    enum class State : uint8_t { Plain, Escape, LongLength, Distance };

    bool read_sets() {
        for (int j = 255; j >= 0; --j) {
            unsigned n = in_.get(6);
            followers_[j].count = static_cast<uint8_t>(n);
            for (unsigned i = 0; i < n; ++i) followers_[j].byte[i] = static_cast<uint8_t>(in_.get(8));
            if (bits_failed()) return false;
        }
        sets_read_ = true;
        return true;
    }

    // The next byte of the follower-coded layer.
    bool next_byte(uint8_t& c) {
        const auto& set = followers_[last_];
        if (set.count == 0 || in_.get(1) == 1) {
            c = static_cast<uint8_t>(in_.get(8));
        } else {
            unsigned i = in_.get(follower_bits(set.count));
            if (i >= set.count) {
                set_corrupt("Reduce follower index out of range");
                return false;
            }
            c = set.byte[i];
        }
        if (bits_failed()) return false;
        last_ = c;
        return true;
    }

    bool step() override {
        if (!sets_read_ && !read_sets()) return false;
        const unsigned mask = 0xFFu >> factor_;
        for (;;) {
            uint8_t c;
            if (!next_byte(c)) return false;
            switch (state_) {
            case State::Plain:
                if (c == 144) {
                    state_ = State::Escape;
                    break;
                }
                literal(c);
                return true;
            case State::Escape:
                if (c == 0) {
                    state_ = State::Plain;
                    literal(144);
                    return true;
                }
                v_ = c;
                len_ = c & mask;
                state_ = len_ == mask ? State::LongLength : State::Distance;
                break;
            case State::LongLength:
                len_ += c;
                state_ = State::Distance;
                break;
            case State::Distance:
                state_ = State::Plain;
                match(((v_ >> (8 - factor_)) << 8) + c + 1, len_ + 3);
                return true;
            }
        }
    }

    struct FollowerSet {
        uint8_t count = 0;
        std::array<uint8_t, 64> byte{};
    };
    unsigned factor_;
    std::array<FollowerSet, 256> followers_{};
    bool sets_read_ = false;
    uint8_t last_ = 0;
    State state_ = State::Plain;
    unsigned v_ = 0, len_ = 0;
};

// Implode ---------------------------------------------------------------

// A Shannon-Fano code as PKZIP builds it from the stored bit lengths.
// Within one length the codes form a run that counts down as the symbol
// order goes up, so each length keeps its highest code and the index of its
// first symbol.
class ShannonFano {
public:
    // Reads the compressed length table of a code for n symbols.
    bool read(LsbBitInput& in, unsigned n) {
        unsigned bytes = in.get(8) + 1;
        std::vector<uint8_t> len;
        len.reserve(n);
        for (unsigned i = 0; i < bytes; ++i) {
            unsigned b = in.get(8);
            unsigned bits = (b & 15) + 1, count = (b >> 4) + 1;
            if (len.size() + count > n) return false;
            len.insert(len.end(), count, static_cast<uint8_t>(bits));
        }
        if (len.size() != n || !in.ok()) return false;
        // Symbols by length, keeping symbol order within a length.
        sorted_.resize(n);
        for (unsigned i = 0; i < n; ++i) sorted_[i] = static_cast<uint16_t>(i);
        std::stable_sort(sorted_.begin(), sorted_.end(), [&](uint16_t a, uint16_t b) { return len[a] < len[b]; });
        // Codes are handed out from the longest end upwards.
        std::vector<uint32_t> code(n);
        uint32_t c = 0, step = 0;
        unsigned last = 0;
        for (unsigned i = n; i-- > 0;) {
            c += step;
            unsigned l = len[sorted_[i]];
            if (l != last) {
                last = l;
                step = 1u << (16 - l);
            }
            code[i] = c;
        }
        if (c + step > 0x10000) return false;  // over-subscribed
        count_.fill(0);
        for (unsigned i = 0; i < n; ++i) {
            unsigned l = len[sorted_[i]];
            if (count_[l]++ == 0) {
                first_[l] = static_cast<uint16_t>(i);
                high_[l] = code[i] >> (16 - l);
            }
        }
        return true;
    }

    // The next symbol, or -1 when no code matches.
    int decode(LsbBitInput& in) const {
        uint32_t bits = in.peek(16);
        uint32_t acc = 0;
        for (unsigned l = 1; l <= 16; ++l) {
            acc = acc << 1 | ((bits >> (l - 1)) & 1);
            if (count_[l] && acc <= high_[l] && high_[l] - acc < count_[l]) {
                in.drop(l);
                return sorted_[first_[l] + (high_[l] - acc)];
            }
        }
        return -1;
    }

private:
    std::vector<uint16_t> sorted_;
    std::array<uint16_t, 17> count_{};
    std::array<uint16_t, 17> first_{};
    std::array<uint32_t, 17> high_{};
};

class ImplodeReader final : public WindowedReader {
public:
    ImplodeReader(ByteSourcePtr packed, uint64_t size, bool large_window, bool literal_tree)
        : WindowedReader(std::move(packed), size),
          dist_low_bits_(large_window ? 7 : 6),
          literal_tree_(literal_tree),
          min_match_(literal_tree ? 3 : 2) {}

private:
    bool read_trees() {
        if ((literal_tree_ && !literals_.read(in_, 256)) || !lengths_.read(in_, 64) || !distances_.read(in_, 64)) {
            if (!bits_failed()) set_corrupt("invalid Implode code table");
            return false;
        }
        trees_read_ = true;
        return true;
    }

    bool step() override {
        if (!trees_read_ && !read_trees()) return false;
        if (in_.get(1)) {
            int c = literal_tree_ ? literals_.decode(in_) : static_cast<int>(in_.get(8));
            if (bits_failed()) return false;
            if (c < 0) {
                set_corrupt("invalid Implode literal code");
                return false;
            }
            literal(static_cast<uint8_t>(c));
            return true;
        }
        uint32_t low = in_.get(dist_low_bits_);
        int high = distances_.decode(in_);
        int len = high < 0 ? -1 : lengths_.decode(in_);
        if (bits_failed()) return false;
        if (len < 0) {
            set_corrupt("invalid Implode match code");
            return false;
        }
        uint32_t length = static_cast<uint32_t>(len);
        if (length == 63) length += in_.get(8);
        if (bits_failed()) return false;
        match((static_cast<uint32_t>(high) << dist_low_bits_ | low) + 1, length + min_match_);
        return true;
    }

    unsigned dist_low_bits_;
    bool literal_tree_;
    unsigned min_match_;
    bool trees_read_ = false;
    ShannonFano literals_, lengths_, distances_;
};

}  // namespace

ByteSourcePtr make_shrink_reader(ByteSourcePtr packed, uint64_t size) {
    return std::make_unique<ShrinkReader>(std::move(packed), size);
}

ByteSourcePtr make_reduce_reader(ByteSourcePtr packed, uint64_t size, unsigned factor) {
    return std::make_unique<ReduceReader>(std::move(packed), size, std::clamp(factor, 1u, 4u));
}

ByteSourcePtr make_implode_reader(ByteSourcePtr packed, uint64_t size, bool large_window, bool literal_tree) {
    return std::make_unique<ImplodeReader>(std::move(packed), size, large_window, literal_tree);
}

}  // namespace ombix
