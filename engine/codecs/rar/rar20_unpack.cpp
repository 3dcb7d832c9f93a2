// RAR 2.0's compression (unpack versions 20 and 26): LZ with Huffman
// tables sent as changes to the previous ones, and the multimedia mode, a
// delta coder with adaptive predictors for up to four interleaved
// channels. A table header switches between the two. 1 MiB window.
#include <array>
#include <cstdlib>

#include "engine/codecs/rar/rar15_window.hpp"

namespace ombix::codec::rar {

namespace {

constexpr uint32_t kWindow = 1u << 20;
constexpr unsigned kMainSize = 298;      // literals, repeats, short and long matches
constexpr unsigned kDistSize = 48;
constexpr unsigned kRepSize = 28;        // lengths of repeated distances
constexpr unsigned kLevelSize = 19;      // the code-length code
constexpr unsigned kAudioSize = 257;     // 256 deltas and the table marker
constexpr unsigned kMaxChannels = 4;
constexpr unsigned kTablesMax = kAudioSize * kMaxChannels;
constexpr unsigned kLzTables = kMainSize + kDistSize + kRepSize;

constexpr std::array<uint8_t, 28> kLengthBase = {0,  1,  2,  3,  4,  5,  6,  7,  8,  10,  12,  14,  16,  20,
                                                 24, 28, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224};
constexpr std::array<uint8_t, 28> kLengthBits = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2,
                                                 2, 2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5};
constexpr std::array<uint8_t, 8> kShortBase = {0, 4, 8, 16, 32, 64, 128, 192};
constexpr std::array<uint8_t, 8> kShortBits = {2, 2, 3, 4, 5, 6, 6, 6};

// Distance slots: the extra bits grow by one every two slots up to 16.
struct DistSlots {
    std::array<uint32_t, kDistSize> base{};
    std::array<uint8_t, kDistSize> bits{};
    constexpr DistSlots() {
        uint32_t b = 0;
        for (unsigned i = 0; i < kDistSize; ++i) {
            bits[i] = static_cast<uint8_t>(i < 4 ? 0 : std::min(16u, i / 2 - 1));
            base[i] = b;
            b += 1u << bits[i];
        }
    }
};
constexpr DistSlots kDist;
static_assert(kDist.base[32] == 65536 && kDist.base[47] == 983040 && kDist.bits[47] == 16);

const char* const kBadTable = "bad RAR 2.0 Huffman table";
const char* const kBadCode = "bad RAR 2.0 Huffman code";

// A canonical Huffman code of at most 15-bit codes, read most significant
// bit first. Incomplete codes are accepted (the format's encoder makes
// them); a code word outside the code is damage.
class Huffman {
public:
    // False for lengths that oversubscribe the code space.
    bool build(const uint8_t* lengths, unsigned n) {
        std::array<uint16_t, 17> count{};
        for (unsigned i = 0; i < n; ++i) ++count[lengths[i] & 15];
        count[0] = 0;
        int room = 1;
        for (unsigned l = 1; l <= 15; ++l) {
            room = room * 2 - count[l];
            if (room < 0) return false;
        }
        // limit_[l]: the first left-justified 16-bit code longer than l.
        std::array<uint16_t, 17> next{};
        uint32_t code = 0;
        unsigned at = 0;
        for (unsigned l = 1; l <= 15; ++l) {
            code += count[l] << (16 - l);
            limit_[l] = code;
            first_[l] = static_cast<uint16_t>(at);
            next[l] = static_cast<uint16_t>(at);
            at += count[l];
        }
        limit_[0] = 0;
        used_ = at;
        for (unsigned i = 0; i < n; ++i)
            if (unsigned l = lengths[i] & 15) symbols_[next[l]++] = static_cast<uint16_t>(i);
        // The quick table: every code of up to kQuick bits.
        quick_.fill(0);
        uint32_t c = 0;
        for (unsigned l = 1; l <= kQuick; ++l) {
            for (unsigned k = 0; k < count[l]; ++k, c += 1u << (16 - l)) {
                uint16_t sym = symbols_[first_[l] + k];
                for (uint32_t q = c >> (16 - kQuick); q < (c + (1u << (16 - l))) >> (16 - kQuick); ++q)
                    quick_[q] = static_cast<uint16_t>(sym << 4 | l);
            }
        }
        built_ = true;
        return true;
    }
    void clear() { built_ = false; }

    // The next symbol, or -1 for a code word the code does not have.
    int decode(Rar15Bits& in) const {
        if (!built_) return -1;
        uint32_t bits = in.peek16();
        if (uint16_t q = quick_[bits >> (16 - kQuick)]) {
            in.drop(q & 15);
            return q >> 4;
        }
        for (unsigned l = kQuick + 1; l <= 15; ++l) {
            if (bits < limit_[l]) {
                uint32_t index = first_[l] + ((bits - limit_[l - 1]) >> (16 - l));
                if (index >= used_) return -1;
                in.drop(l);
                return symbols_[index];
            }
        }
        return -1;
    }

private:
    static constexpr unsigned kQuick = 10;
    std::array<uint32_t, 17> limit_{};
    std::array<uint16_t, 17> first_{};
    std::array<uint16_t, kAudioSize> symbols_{};
    std::array<uint16_t, 1u << kQuick> quick_{};
    unsigned used_ = 0;
    bool built_ = false;
};

// One channel of the multimedia mode: a linear predictor from the last
// deltas whose five weights follow whichever one would have erred least.
struct AudioChannel {
    std::array<int, 5> k{};   // weights
    std::array<int, 4> d{};   // the last deltas and their differences
    int last_delta = 0;
    int last = 0;
    std::array<uint32_t, 11> error{};
    uint32_t count = 0;

    uint8_t decode(int delta, int& channel_delta) {
        ++count;
        d[3] = d[2];
        d[2] = d[1];
        d[1] = last_delta - d[0];
        d[0] = last_delta;
        int predicted = 8 * last + k[0] * d[0] + k[1] * d[1] + k[2] * d[2] + k[3] * d[3] + k[4] * channel_delta;
        predicted = (predicted >> 3) & 0xFF;
        int ch = predicted - delta;
        int e = static_cast<int8_t>(delta) * 8;
        error[0] += std::abs(e);
        for (unsigned i = 0; i < 4; ++i) {
            error[1 + 2 * i] += std::abs(e - d[i]);
            error[2 + 2 * i] += std::abs(e + d[i]);
        }
        error[9] += std::abs(e - channel_delta);
        error[10] += std::abs(e + channel_delta);
        channel_delta = last_delta = static_cast<int8_t>(ch - last);
        last = ch;
        if ((count & 0x1F) == 0) {
            // Every 32 bytes: nudge the weight whose change would have
            // erred least, within -17..16.
            unsigned best = 0;
            uint32_t least = error[0];
            for (unsigned i = 1; i < error.size(); ++i)
                if (error[i] < least) {
                    least = error[i];
                    best = i;
                }
            error.fill(0);
            if (best > 0) {
                int& w = k[(best - 1) / 2];
                if (best % 2 == 1) {
                    if (w >= -16) --w;
                } else if (w < 16) {
                    ++w;
                }
            }
        }
        return static_cast<uint8_t>(ch);
    }
};

class Unpacker20 final : public WindowUnpacker {
public:
    explicit Unpacker20(std::unique_ptr<uint8_t[]> window) : WindowUnpacker(std::move(window), kWindow) {}

private:
    void reset_stream() override {
        tables_read_ = false;
        audio_ = false;
        channels_ = 1;
        channel_ = 0;
        channel_delta_ = 0;
        audio_state_ = {};
        old_lengths_.fill(0);
        for (auto& m : audio_codes_) m.clear();
        main_.clear();
        dist_.clear();
        rep_.clear();
        old_dist_ = {};
        old_ptr_ = 0;
        last_dist_ = last_length_ = 0;
    }

    bool decode(uint64_t want) override {
        if (!more()) return true;
        if (!tables_read_ && !read_tables()) return false;
        while (pending() < want && more()) {
            if (audio_) {
                int n = audio_codes_[channel_].decode(in_);
                if (n < 0) return damage(kBadCode);
                if (n == 256) {
                    if (!read_tables()) return false;
                    continue;
                }
                put(audio_state_[channel_].decode(n, channel_delta_));
                if (++channel_ == channels_) channel_ = 0;
            } else if (!lz_symbol()) {
                return false;
            }
            if (!in_.ok()) return damage(in_.error());
        }
        return true;
    }

    // One symbol of the LZ mode.
    bool lz_symbol() {
        int n = main_.decode(in_);
        if (n < 0) return damage(kBadCode);
        unsigned s = static_cast<unsigned>(n);
        if (s < 256) {
            put(static_cast<uint8_t>(s));
            return true;
        }
        if (s > 269) {
            s -= 270;
            uint32_t length = kLengthBase[s] + 3 + in_.get(kLengthBits[s]);
            int d = dist_.decode(in_);
            if (d < 0) return damage(kBadCode);
            uint32_t distance = kDist.base[d] + 1 + in_.get(kDist.bits[d]);
            if (distance >= 0x2000) {
                ++length;
                if (distance >= 0x40000) ++length;
            }
            return match(distance, length);
        }
        if (s == 269) return read_tables();
        if (s == 256) return match(last_dist_, last_length_);
        if (s < 261) {
            uint32_t distance = old_dist_[(old_ptr_ - (s - 256)) & 3];
            int l = rep_.decode(in_);
            if (l < 0) return damage(kBadCode);
            uint32_t length = kLengthBase[l] + 2 + in_.get(kLengthBits[l]);
            if (distance >= 0x101) {
                ++length;
                if (distance >= 0x2000) {
                    ++length;
                    if (distance >= 0x40000) ++length;
                }
            }
            return match(distance, length);
        }
        s -= 261;
        return match(kShortBase[s] + 1 + in_.get(kShortBits[s]), 2);
    }

    bool match(uint32_t distance, uint32_t length) {
        last_dist_ = distance;
        old_dist_[old_ptr_++ & 3] = distance;
        old_ptr_ &= 3;
        last_length_ = length;
        return copy(distance, length);
    }

    // A table header and the code lengths it sends.
    bool read_tables() {
        std::array<uint8_t, kTablesMax> lengths{};
        unsigned size = 0;
        if (const char* e = read_lengths(lengths, size)) return damage(e);
        if (!in_.ok()) return damage(in_.error());
        if (const char* e = build_tables(lengths, size)) return damage(e);
        tables_read_ = true;
        return true;
    }

    // Reads the header and the lengths into `lengths`; the error text, or
    // null. The input may have run dry: the caller checks.
    const char* read_lengths(std::array<uint8_t, kTablesMax>& lengths, unsigned& size) {
        uint32_t head = in_.peek16();
        in_.drop(2);
        audio_ = (head & 0x8000) != 0;
        if (!(head & 0x4000)) old_lengths_.fill(0);
        if (audio_) {
            channels_ = ((head >> 12) & 3) + 1;
            if (channel_ >= channels_) channel_ = 0;
            in_.drop(2);
            size = kAudioSize * channels_;
        } else {
            size = kLzTables;
        }
        std::array<uint8_t, kLevelSize> level{};
        for (auto& l : level) l = static_cast<uint8_t>(in_.get(4));
        Huffman lc;
        if (!lc.build(level.data(), kLevelSize)) return kBadTable;
        for (unsigned i = 0; i < size;) {
            int n = lc.decode(in_);
            if (n < 0) return kBadTable;
            if (n < 16) {
                lengths[i] = static_cast<uint8_t>((n + old_lengths_[i]) & 15);
                ++i;
            } else if (n == 16) {
                if (i == 0) return kBadTable;
                unsigned run = in_.get(2) + 3;
                for (; run > 0 && i < size; --run, ++i) lengths[i] = lengths[i - 1];
            } else {
                unsigned run = n == 17 ? in_.get(3) + 3 : in_.get(7) + 11;
                for (; run > 0 && i < size; --run, ++i) lengths[i] = 0;
            }
            if (!in_.ok()) return nullptr;
        }
        return nullptr;
    }

    const char* build_tables(const std::array<uint8_t, kTablesMax>& lengths, unsigned size) {
        if (audio_) {
            for (unsigned c = 0; c < channels_; ++c)
                if (!audio_codes_[c].build(&lengths[c * kAudioSize], kAudioSize)) return kBadTable;
        } else if (!main_.build(&lengths[0], kMainSize) || !dist_.build(&lengths[kMainSize], kDistSize) ||
                   !rep_.build(&lengths[kMainSize + kDistSize], kRepSize)) {
            return kBadTable;
        }
        std::copy_n(lengths.begin(), size, old_lengths_.begin());
        return nullptr;
    }

    // A file's data may end with the tables of the next solid file.
    void file_complete() override {
        if (!in_.left_at_least(5)) return;
        int n = audio_ ? audio_codes_[channel_].decode(in_) : main_.decode(in_);
        if (n != (audio_ ? 256 : 269)) return;
        // What follows is not this file's; tables that do not read whole
        // are left for the next file to fail on, as the old ones stay.
        std::array<uint8_t, kTablesMax> lengths{};
        unsigned size = 0;
        const bool was_audio = audio_;
        const unsigned was_channels = channels_, was_channel = channel_;
        const auto was_lengths = old_lengths_;
        if (!read_lengths(lengths, size) && in_.ok() && !build_tables(lengths, size)) {
            tables_read_ = true;
            return;
        }
        audio_ = was_audio;
        channels_ = was_channels;
        channel_ = was_channel;
        old_lengths_ = was_lengths;
    }

    bool tables_read_ = false;
    bool audio_ = false;
    unsigned channels_ = 1;
    unsigned channel_ = 0;
    int channel_delta_ = 0;
    std::array<AudioChannel, kMaxChannels> audio_state_{};
    std::array<uint8_t, kTablesMax> old_lengths_{};
    Huffman main_, dist_, rep_;
    std::array<Huffman, kMaxChannels> audio_codes_;
    std::array<uint32_t, 4> old_dist_{};
    unsigned old_ptr_ = 0;
    uint32_t last_dist_ = 0, last_length_ = 0;
};

}  // namespace

IoResult<std::unique_ptr<Unpacker>> make_unpacker20(uint64_t) {
    auto window = allocate_window(kWindow);
    if (!window) return std::unexpected(window.error());
    return std::unique_ptr<Unpacker>(std::make_unique<Unpacker20>(std::move(*window)));
}

}  // namespace ombix::codec::rar
