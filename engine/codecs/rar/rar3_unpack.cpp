// RAR 2.9/3.x decoding: LZ blocks with Huffman tables, PPMd variant H
// blocks with RAR's range coder, the switches between them, and the
// standard VM filters applied as their blocks leave the window.
//
// Positions are absolute byte counts of the solid stream (the window index
// is the position masked), so a filter block, the write border and the
// file's end compare without wrap-around arithmetic.
#include <algorithm>
#include <array>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "engine/base/bytes.hpp"
#include "engine/codecs/codec.hpp"
#include "engine/codecs/ppmd/ppmd_model.hpp"
#include "engine/codecs/rar/rar3_filters.hpp"
#include "engine/codecs/rar/unpack.hpp"

namespace ombix::codec::rar {

namespace {

using v3::FilterParams;
using v3::FilterType;

constexpr unsigned kMainSize = 299;
constexpr unsigned kDistSize = 60;
constexpr unsigned kLowDistSize = 17;
constexpr unsigned kRepSize = 28;
constexpr unsigned kLevelSize = 20;
constexpr unsigned kTableSize = kMainSize + kDistSize + kLowDistSize + kRepSize;

constexpr uint32_t kMaxWindow = 4u << 20;
// Room for the largest filter block with the bytes decoded past it.
constexpr uint32_t kFullMinWindow = 512u << 10;
// A symbol writes at most this many bytes (a PPMd match of 255 + 32).
constexpr uint32_t kMaxSymbolBytes = 300;
constexpr uint32_t kWindowMargin = 2 * kMaxSymbolBytes;
constexpr size_t kMaxPendingFilters = 8192;
constexpr size_t kMaxFilterPrograms = 1024;
constexpr uint32_t kVmMemory = 0x40000;

constexpr uint8_t kLengthBase[28] = {0,  1,  2,  3,  4,  5,  6,  7,  8,  10,  12,  14,  16,  20,
                                     24, 28, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224};
constexpr uint8_t kLengthBits[28] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5};
constexpr uint8_t kShortBase[8] = {0, 4, 8, 16, 32, 64, 128, 192};
constexpr uint8_t kShortBits[8] = {2, 2, 3, 4, 5, 6, 6, 6};

// Distance slots: how many slots have each count of extra bits.
struct DistSlots {
    std::array<uint32_t, kDistSize> base{};
    std::array<uint8_t, kDistSize> bits{};
    constexpr DistSlots() {
        constexpr uint8_t kCounts[19] = {4, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 14, 0, 12};
        uint32_t dist = 0;
        unsigned slot = 0;
        for (unsigned b = 0; b < 19; ++b) {
            for (unsigned j = 0; j < kCounts[b]; ++j, ++slot, dist += 1u << b) {
                base[slot] = dist;
                bits[slot] = static_cast<uint8_t>(b);
            }
        }
    }
};
constexpr DistSlots kDist;

uint32_t ceil_pow2(uint64_t n) {
    uint32_t w = 1u << 16;
    while (w < n && w < kMaxWindow) w <<= 1;
    return w;
}

// The packed bytes of one file, read MSB first through a 64-bit buffer
// for the LZ blocks and byte by byte for the range coder. Past the end it
// reads zeros; consuming them is an overrun the decoder reports.
class Input final : public ppmd::ByteFeed {
public:
    Input() : buf_(new uint8_t[kCapacity + kPad]) { reset(nullptr); }

    void reset(ByteSource* src) {
        src_ = src;
        next_ = end_ = buf_.get();
        eof_ = src == nullptr;
        overrun_ = false;
        error_.reset();
        bits_ = 0;
        count_ = 0;
        std::memset(end_, 0, kPad);
        border_ = end_ - 1;  // the first ensure() fills
    }

    // Called before each symbol: keeps enough bytes ahead of the bit buffer
    // for one symbol. False once the bits consumed run past the input.
    bool ensure() {
        if (next_ <= border_) [[likely]]
            return true;
        return slow();
    }
    // Tops the bit buffer up to at least 56 bits.
    void refill() {
        if (count_ <= 56) {
            bits_ |= be64(next_) >> count_;
            next_ += (63 - count_) >> 3;
            count_ |= 56;
        }
    }
    // The next n bits, 1 <= n <= 32, without consuming them.
    uint32_t peek(unsigned n) const { return static_cast<uint32_t>(bits_ >> (64 - n)); }
    void drop(unsigned n) {
        bits_ <<= n;
        count_ -= n;
    }
    uint32_t get(unsigned n) {
        if (n == 0) return 0;
        refill();
        uint32_t v = peek(n);
        drop(n);
        return v;
    }
    void align() { drop(count_ & 7); }

    // Byte mode for the range coder: the bit buffer is given back.
    void to_bytes() {
        align();
        next_ -= count_ >> 3;
        bits_ = 0;
        count_ = 0;
    }
    uint8_t next() override {
        if (next_ < end_) [[likely]]
            return *next_++;
        if (!eof_) {
            fill();
            if (next_ < end_) return *next_++;
        }
        overrun_ = true;
        return 0;
    }

    bool overrun() const { return overrun_ || consumed_past_end(); }
    // Whether bytes are left that the reader has not consumed.
    bool has_unread() {
        if (!eof_ && next_ >= end_ && count_ == 0) fill();
        return !eof_ || (end_ - next_) * 8 + static_cast<ptrdiff_t>(count_) > 0;
    }
    const std::optional<IoError>& error() const { return error_; }

private:
    static constexpr size_t kCapacity = 64 * 1024;
    static constexpr size_t kPad = 64;
    static constexpr size_t kAhead = 32;  // bytes one symbol may take

    bool consumed_past_end() const { return eof_ && (next_ - end_) * 8 > static_cast<ptrdiff_t>(count_); }

    bool slow() {
        if (!eof_) fill();
        if (consumed_past_end()) {
            overrun_ = true;
            return false;
        }
        return true;
    }

    void fill() {
        uint8_t* const base = buf_.get();
        const size_t keep = next_ < end_ ? static_cast<size_t>(end_ - next_) : 0;
        std::memmove(base, next_, keep);
        next_ = base;
        end_ = base + keep;
        while (!eof_ && static_cast<size_t>(end_ - base) < kCapacity / 2) {
            auto n = src_->read(std::span<uint8_t>(end_, base + kCapacity));
            if (!n) {
                error_ = n.error();
                eof_ = true;
            } else if (*n == 0) {
                eof_ = true;
            } else {
                end_ += *n;
            }
        }
        std::memset(end_, 0, kPad);
        border_ = eof_ ? end_ : end_ - kAhead;
    }

    std::unique_ptr<uint8_t[]> buf_;
    ByteSource* src_ = nullptr;
    uint8_t* next_ = nullptr;
    uint8_t* end_ = nullptr;
    uint8_t* border_ = nullptr;
    uint64_t bits_ = 0;
    unsigned count_ = 0;
    bool eof_ = true;
    bool overrun_ = false;
    std::optional<IoError> error_;
};

// A canonical Huffman code as RAR sends it: codes in order of length, then
// of symbol. Codes up to 10 bits decode with one lookup.
class Huffman {
public:
    static constexpr unsigned kInvalid = 0xFFFF;

    // False for over-subscribed lengths; an incomplete code is fine until
    // one of its missing patterns turns up.
    bool build(const uint8_t* lengths, unsigned n) {
        unsigned counts[16] = {};
        for (unsigned i = 0; i < n; ++i) counts[lengths[i] & 15]++;
        counts[0] = 0;
        uint32_t code = 0;
        limit_[0] = 0;
        first_[0] = 0;
        for (unsigned len = 1; len <= 15; ++len) {
            code += counts[len] << (16 - len);
            if (code > 0x10000) return false;
            limit_[len] = code;
            first_[len] = first_[len - 1] + counts[len - 1];
        }
        unsigned next[16];
        std::copy(std::begin(first_), std::begin(first_) + 16, next);
        for (unsigned s = 0; s < n; ++s) {
            if (const unsigned len = lengths[s] & 15) sorted_[next[len]++] = static_cast<uint16_t>(s);
        }
        std::fill(std::begin(quick_), std::end(quick_), uint16_t{0});
        for (unsigned len = 1; len <= kQuickBits; ++len) {
            for (unsigned k = first_[len]; k < first_[len] + counts[len]; ++k) {
                const uint32_t start = (limit_[len - 1] + ((k - first_[len]) << (16 - len))) >> (16 - kQuickBits);
                const auto entry = static_cast<uint16_t>(len << 9 | sorted_[k]);
                std::fill_n(quick_ + start, 1u << (kQuickBits - len), entry);
            }
        }
        return true;
    }

    // The next symbol; the reader holds at least 16 bits.
    unsigned decode(Input& in) const {
        const unsigned e = quick_[in.peek(kQuickBits)];
        if (e != 0) [[likely]] {
            in.drop(e >> 9);
            return e & 0x1FF;
        }
        const uint32_t bits = in.peek(16);
        unsigned len = kQuickBits + 1;
        while (len <= 15 && bits >= limit_[len]) ++len;
        if (len > 15) return kInvalid;
        in.drop(len);
        return sorted_[first_[len] + ((bits - limit_[len - 1]) >> (16 - len))];
    }

private:
    static constexpr unsigned kQuickBits = 10;
    uint16_t quick_[1u << kQuickBits] = {};  // length << 9 | symbol; 0: longer or no code
    uint32_t limit_[16] = {};                // codes up to L bits lie below, aligned to 16 bits
    uint32_t first_[16] = {};                // index in sorted_ of the first L-bit code
    uint16_t sorted_[kMainSize] = {};
};

// Reads the numbers of a filter definition, MSB first, from its bytes.
class CodeBits {
public:
    explicit CodeBits(std::span<const uint8_t> b) : b_(b) {}
    uint32_t bits16() const {
        uint32_t v = 0;
        for (size_t i = 0; i < 3; ++i) {
            const size_t at = pos_ / 8 + i;
            v = v << 8 | (at < b_.size() ? b_[at] : 0);
        }
        return (v >> (8 - pos_ % 8)) & 0xFFFF;
    }
    void skip(unsigned n) { pos_ += n; }
    bool overrun() const { return pos_ > b_.size() * 8; }
    // RAR's variable-length number: 4, 8 (or a negative 8), 16 or 32 bits.
    uint32_t number() {
        uint32_t v = bits16();
        switch (v & 0xC000) {
        case 0: skip(6); return (v >> 10) & 0xF;
        case 0x4000:
            if ((v & 0x3C00) == 0) {
                skip(14);
                return 0xFFFFFF00u | ((v >> 2) & 0xFF);
            }
            skip(10);
            return (v >> 6) & 0xFF;
        case 0x8000:
            skip(2);
            v = bits16();
            skip(16);
            return v;
        default:
            skip(2);
            v = bits16() << 16;
            skip(16);
            v |= bits16();
            skip(16);
            return v;
        }
    }
    size_t byte_pos() const { return pos_ / 8; }

private:
    std::span<const uint8_t> b_;
    size_t pos_ = 0;
};

struct Pending {
    uint64_t start = 0;
    uint32_t length = 0;
    FilterParams params;
};

const char* const kEarlyEnd = "compressed data ends early";

class Unpack29 final : public Unpacker {
public:
    explicit Unpack29(uint64_t dictionary)
        : full_window_(std::max(ceil_pow2(std::min<uint64_t>(dictionary, kMaxWindow)), kFullMinWindow)) {}

    IoStatus begin_file(ByteSource& packed, std::optional<uint64_t> size, bool solid) override;
    IoResult<size_t> read(std::span<uint8_t> out) override;

private:
    // Decoding ------------------------------------------------------------
    bool decode_until(uint64_t stop);
    void finish_tail();
    bool decode_lz(uint64_t stop);
    bool decode_ppm(uint64_t stop);
    bool read_tables();
    bool start_ppm();
    bool read_filter_lz();
    bool read_filter_ppm();
    bool add_filter(uint8_t first, std::span<const uint8_t> code);
    bool copy_match(uint32_t length, uint32_t distance);
    int ppm_symbol();

    // Output --------------------------------------------------------------
    bool apply_filters(size_t at);
    size_t emit(std::span<uint8_t> out);
    bool ensure_window(uint64_t need, bool keep);

    bool fail(IoError e) {
        if (!error_) error_ = std::move(e);
        return false;
    }
    bool corrupt(const char* text) { return fail(IoError::invalid_data(text)); }
    bool input_failed() {
        if (in_.error()) return fail(*in_.error());
        return corrupt(kEarlyEnd);
    }

    const uint32_t full_window_;
    std::unique_ptr<uint8_t[]> window_;
    uint32_t win_size_ = 0;
    uint32_t mask_ = 0;

    Input in_;
    std::optional<IoError> error_;
    std::optional<IoError> tail_error_;  // damage after a file's bytes, for a file continuing the stream
    bool started_ = false;     // a file was begun
    bool file_ended_ = true;   // the data's end mark of the current file was read
    bool need_tables_ = true;  // read a table (or PPMd header) before decoding

    uint64_t pos_ = 0;      // bytes decoded in the stream
    uint64_t out_pos_ = 0;  // bytes handed out or passed over
    uint64_t file_start_ = 0;
    uint64_t file_end_ = 0;  // UINT64_MAX while unknown

    // LZ state
    Huffman main_, dist_, low_dist_, rep_;
    std::array<uint8_t, kTableSize> lengths_{};
    bool tables_read_ = false;
    bool ppm_mode_ = false;
    std::array<uint32_t, 4> old_dist_{};
    uint32_t last_length_ = 0;
    uint32_t prev_low_dist_ = 0;
    unsigned low_dist_reps_ = 0;

    // PPMd state
    std::unique_ptr<ppmd::ModelH> model_;
    std::unique_ptr<ppmd::RangeDecoderRar> rc_;
    uint32_t model_mb_ = 0;
    bool model_ready_ = false;
    int esc_char_ = 2;

    // Filters: the programs seen (their type and last block length) and the
    // blocks waiting to be filtered, in the order they were defined.
    struct Program {
        FilterType type;
        uint32_t last_length = 0;
    };
    std::vector<Program> programs_;
    size_t last_program_ = 0;
    std::deque<Pending> pending_;
    std::vector<uint8_t> vm_;
    const uint8_t* filtered_ = nullptr;  // filtered bytes not yet handed out
    size_t filtered_left_ = 0;
    uint64_t filtered_pos_ = 0;  // stream position of filtered_[0]
};

bool Unpack29::ensure_window(uint64_t need, bool keep) {
    const uint32_t size = std::min(full_window_, std::max(ceil_pow2(need), uint32_t{1} << 16));
    if (size <= win_size_) return true;
    std::unique_ptr<uint8_t[]> w(new (std::nothrow) uint8_t[size + 16]);
    if (!w) {
        return fail(IoError(IoKind::OutOfMemory,
                            "cannot reserve a RAR window of " + std::to_string(size >> 10) + " KiB"));
    }
    std::memset(w.get(), 0, size + 16);
    if (keep && window_) {
        // The stream goes on: the bytes the old window holds move to their
        // places in the new one.
        const uint64_t have = std::min<uint64_t>(pos_, win_size_);
        for (uint64_t p = pos_ - have; p < pos_; ++p) w[p & (size - 1)] = window_[p & mask_];
    }
    window_ = std::move(w);
    win_size_ = size;
    mask_ = size - 1;
    return true;
}

IoStatus Unpack29::begin_file(ByteSource& packed, std::optional<uint64_t> size, bool solid) {
    if (error_) return std::unexpected(*error_);
    solid = solid && started_;
    if (solid && !file_ended_) {
        return std::unexpected(IoError::invalid_data("the previous file of a solid RAR stream was not decoded to its end"));
    }
    if (solid && tail_error_) return std::unexpected(*tail_error_);
    tail_error_.reset();
    started_ = true;
    pending_.clear();
    filtered_left_ = 0;
    if (!solid) {
        pos_ = 0;
        old_dist_.fill(0);
        last_length_ = 0;
        lengths_.fill(0);
        tables_read_ = false;
        ppm_mode_ = false;
        model_ready_ = false;
        esc_char_ = 2;
        programs_.clear();
        last_program_ = 0;
    }
    out_pos_ = pos_;
    file_start_ = pos_;
    file_end_ = size ? pos_ + *size : UINT64_MAX;
    // A lone file of known size needs no more window than its size.
    const uint64_t need = !solid && size ? *size + kWindowMargin : full_window_;
    if (!ensure_window(need, solid)) return std::unexpected(*error_);
    in_.reset(&packed);
    file_ended_ = false;
    need_tables_ = !solid || !tables_read_;
    return {};
}

bool Unpack29::read_tables() {
    if (!in_.ensure()) return input_failed();
    in_.refill();
    in_.align();
    in_.refill();
    if (in_.peek(1)) {
        ppm_mode_ = true;
        return start_ppm();
    }
    ppm_mode_ = false;
    prev_low_dist_ = 0;
    low_dist_reps_ = 0;
    if (!in_.peek(2)) lengths_.fill(0);  // bit 0x4000 clear: no previous lengths to add to
    in_.drop(2);

    uint8_t level[kLevelSize];
    for (unsigned i = 0; i < kLevelSize;) {
        const unsigned len = in_.get(4);
        if (len == 15) {
            unsigned zeros = in_.get(4);
            if (zeros == 0) {
                level[i++] = 15;
            } else {
                for (zeros += 2; zeros > 0 && i < kLevelSize; --zeros) level[i++] = 0;
            }
        } else {
            level[i++] = static_cast<uint8_t>(len);
        }
    }
    Huffman pre;
    if (!pre.build(level, kLevelSize)) return corrupt("invalid RAR code lengths");

    std::array<uint8_t, kTableSize> table{};
    for (unsigned i = 0; i < kTableSize;) {
        if (!in_.ensure()) return input_failed();
        in_.refill();
        const unsigned sym = pre.decode(in_);
        if (sym < 16) {
            table[i] = static_cast<uint8_t>((sym + lengths_[i]) & 15);
            ++i;
        } else if (sym < 18) {
            unsigned n = sym == 16 ? in_.get(3) + 3 : in_.get(7) + 11;
            if (i == 0) return corrupt("invalid RAR code lengths");
            for (; n > 0 && i < kTableSize; --n, ++i) table[i] = table[i - 1];
        } else if (sym < 20) {
            unsigned n = sym == 18 ? in_.get(3) + 3 : in_.get(7) + 11;
            for (; n > 0 && i < kTableSize; --n) table[i++] = 0;
        } else {
            return corrupt("invalid RAR code lengths");
        }
    }
    if (!in_.ensure()) return input_failed();
    const uint8_t* t = table.data();
    if (!main_.build(t, kMainSize) || !dist_.build(t + kMainSize, kDistSize) ||
        !low_dist_.build(t + kMainSize + kDistSize, kLowDistSize) ||
        !rep_.build(t + kMainSize + kDistSize + kLowDistSize, kRepSize))
        return corrupt("invalid RAR code lengths");
    lengths_ = table;
    tables_read_ = true;
    return true;
}

bool Unpack29::start_ppm() {
    in_.to_bytes();
    const unsigned flags = in_.next();
    const bool reset = flags & 0x20;
    unsigned mb = 0;
    if (reset) mb = in_.next();
    else if (!model_ready_) return corrupt("RAR PPMd block continues a model never started");
    if (flags & 0x40) esc_char_ = in_.next();
    if (!rc_) rc_ = std::make_unique<ppmd::RangeDecoderRar>(in_);
    if (!rc_->init()) return corrupt("RAR PPMd data does not start right");
    if (reset) {
        unsigned order = (flags & 0x1F) + 1;
        if (order > 16) order = 16 + (order - 16) * 3;
        if (order < 2) return corrupt("RAR PPMd order out of range");
        model_ready_ = false;
        if (!model_) model_ = std::make_unique<ppmd::ModelH>();
        if (model_mb_ != mb + 1) {
            model_mb_ = 0;
            if (!model_->allocate((mb + 1) << 20)) {
                return fail(IoError(IoKind::OutOfMemory,
                                    "cannot reserve " + std::to_string(mb + 1) + " MiB for RAR PPMd"));
            }
            model_mb_ = mb + 1;
        }
        model_->init(order);
        model_ready_ = true;
    }
    if (in_.overrun()) return input_failed();
    return true;
}

// One PPMd symbol; -1 after an error (recorded).
int Unpack29::ppm_symbol() {
    const int c = model_->decode(*rc_);
    if (c < 0 || rc_->bad()) {
        model_ready_ = false;
        if (in_.overrun()) input_failed();
        else corrupt("RAR PPMd data is damaged");
        return -1;
    }
    return c;
}

bool Unpack29::copy_match(uint32_t length, uint32_t distance) {
    uint64_t pos = pos_;
    if (distance == 0 || distance > pos || distance > win_size_) return corrupt("RAR match reaches before the data");
    uint8_t* const w = window_.get();
    const uint32_t mask = mask_;
    uint32_t dst = static_cast<uint32_t>(pos) & mask;
    uint32_t src = (dst - distance) & mask;
    if (dst + length <= mask && src + length <= mask) {
        uint8_t* d = w + dst;
        const uint8_t* s = w + src;
        if (distance >= 8) {
            // Whole words; the window's tail has room for the last one.
            for (uint32_t i = 0; i < length; i += 8) std::memcpy(d + i, s + i, 8);
        } else if (distance == 1) {
            std::memset(d, *s, length);
        } else {
            for (uint32_t i = 0; i < length; ++i) d[i] = s[i];
        }
    } else {
        for (uint32_t i = 0; i < length; ++i) w[(dst + i) & mask] = w[(src + i) & mask];
    }
    pos_ = pos + length;
    return true;
}

bool Unpack29::decode_lz(uint64_t stop) {
    uint8_t* const w = window_.get();
    const uint32_t mask = mask_;
    while (pos_ < stop) {
        if (!in_.ensure()) return input_failed();
        in_.refill();
        const unsigned sym = main_.decode(in_);
        if (sym < 256) {
            w[pos_++ & mask] = static_cast<uint8_t>(sym);
            continue;
        }
        if (sym >= 271) {
            const unsigned ls = sym - 271;
            if (ls >= 28) return corrupt("invalid RAR code");
            uint32_t length = kLengthBase[ls] + 3u;
            if (const unsigned b = kLengthBits[ls]) length += in_.get(b);
            in_.refill();
            const unsigned ds = dist_.decode(in_);
            if (ds >= kDistSize) return corrupt("invalid RAR code");
            uint32_t distance = kDist.base[ds] + 1;
            if (const unsigned b = kDist.bits[ds]) {
                if (ds > 9) {
                    if (b > 4) distance += in_.get(b - 4) << 4;
                    if (low_dist_reps_ > 0) {
                        --low_dist_reps_;
                        distance += prev_low_dist_;
                    } else {
                        in_.refill();
                        const unsigned low = low_dist_.decode(in_);
                        if (low == 16) {
                            low_dist_reps_ = 15 - 1;
                            distance += prev_low_dist_;
                        } else if (low < 16) {
                            distance += low;
                            prev_low_dist_ = low;
                        } else {
                            return corrupt("invalid RAR code");
                        }
                    }
                } else {
                    distance += in_.get(b);
                }
            }
            if (distance >= 0x2000) {
                ++length;
                if (distance >= 0x40000) ++length;
            }
            old_dist_ = {distance, old_dist_[0], old_dist_[1], old_dist_[2]};
            last_length_ = length;
            if (!copy_match(length, distance)) return false;
            continue;
        }
        if (sym == 256) {
            // End of a block: "1" new tables here; "0x" the file ends, x
            // telling whether the next file starts with new tables.
            in_.refill();
            if (in_.get(1)) {
                if (!read_tables()) return false;
                if (ppm_mode_) return true;
                continue;
            }
            tables_read_ = !in_.get(1);
            need_tables_ = !tables_read_;
            file_ended_ = true;
            return true;
        }
        if (sym == 257) {
            if (!read_filter_lz()) return false;
            continue;
        }
        if (sym == 258) {
            if (last_length_ != 0 && !copy_match(last_length_, old_dist_[0])) return false;
            continue;
        }
        if (sym < 263) {
            const unsigned k = sym - 259;
            const uint32_t distance = old_dist_[k];
            for (unsigned i = k; i > 0; --i) old_dist_[i] = old_dist_[i - 1];
            old_dist_[0] = distance;
            const unsigned ls = rep_.decode(in_);
            if (ls >= 28) return corrupt("invalid RAR code");
            uint32_t length = kLengthBase[ls] + 2u;
            if (const unsigned b = kLengthBits[ls]) length += in_.get(b);
            last_length_ = length;
            if (!copy_match(length, distance)) return false;
            continue;
        }
        if (sym < 271) {
            const unsigned k = sym - 263;
            const uint32_t distance = kShortBase[k] + 1u + in_.get(kShortBits[k]);
            old_dist_ = {distance, old_dist_[0], old_dist_[1], old_dist_[2]};
            last_length_ = 2;
            if (!copy_match(2, distance)) return false;
            continue;
        }
        return corrupt("invalid RAR code");
    }
    return true;
}

bool Unpack29::decode_ppm(uint64_t stop) {
    uint8_t* const w = window_.get();
    const uint32_t mask = mask_;
    while (pos_ < stop) {
        int c = ppm_symbol();
        if (c < 0) return false;
        if (in_.overrun()) return input_failed();
        if (c == esc_char_) {
            const int next = ppm_symbol();
            if (next < 0) return false;
            switch (next) {
            case 0:  // back to LZ, or a new PPMd block
                if (!read_tables()) return false;
                if (!ppm_mode_) return true;
                continue;
            case 2:  // the file's end
                file_ended_ = true;
                return true;
            case 3:
                if (!read_filter_ppm()) return false;
                continue;
            case 4: {  // a match: three distance bytes, one length byte
                uint32_t distance = 0;
                for (int i = 0; i < 3; ++i) {
                    const int b = ppm_symbol();
                    if (b < 0) return false;
                    distance = distance << 8 | static_cast<uint32_t>(b);
                }
                const int len = ppm_symbol();
                if (len < 0) return false;
                if (!copy_match(static_cast<uint32_t>(len) + 32, distance + 2)) return false;
                continue;
            }
            case 5: {  // a run of the last byte
                const int len = ppm_symbol();
                if (len < 0) return false;
                if (!copy_match(static_cast<uint32_t>(len) + 4, 1)) return false;
                continue;
            }
            default: break;  // 1: the escape byte itself
            }
        }
        w[pos_++ & mask] = static_cast<uint8_t>(c);
    }
    return true;
}

bool Unpack29::read_filter_lz() {
    in_.refill();
    const unsigned first = in_.get(8);
    unsigned length = (first & 7) + 1;
    if (length == 7) {
        length = in_.get(8) + 7;
    } else if (length == 8) {
        in_.refill();
        length = in_.get(16);
    }
    if (length == 0) return corrupt("invalid RAR filter");
    std::vector<uint8_t> code(length);
    for (unsigned i = 0; i < length; ++i) {
        if (!in_.ensure()) return input_failed();
        code[i] = static_cast<uint8_t>(in_.get(8));
    }
    return add_filter(static_cast<uint8_t>(first), code);
}

bool Unpack29::read_filter_ppm() {
    const int first = ppm_symbol();
    if (first < 0) return false;
    unsigned length = (first & 7) + 1;
    if (length == 7) {
        const int b = ppm_symbol();
        if (b < 0) return false;
        length = static_cast<unsigned>(b) + 7;
    } else if (length == 8) {
        const int b1 = ppm_symbol();
        if (b1 < 0) return false;
        const int b2 = ppm_symbol();
        if (b2 < 0) return false;
        length = static_cast<unsigned>(b1) << 8 | static_cast<unsigned>(b2);
    }
    if (length == 0) return corrupt("invalid RAR filter");
    std::vector<uint8_t> code(length);
    for (unsigned i = 0; i < length; ++i) {
        const int b = ppm_symbol();
        if (b < 0) return false;
        code[i] = static_cast<uint8_t>(b);
    }
    return add_filter(static_cast<uint8_t>(first), code);
}

bool Unpack29::add_filter(uint8_t first, std::span<const uint8_t> code) {
    CodeBits in(code);
    size_t index = last_program_;
    if (first & 0x80) {
        index = in.number();
        if (index == 0) {
            programs_.clear();
            pending_.clear();
        } else {
            --index;
        }
    }
    if (index > programs_.size()) return corrupt("invalid RAR filter");
    last_program_ = index;
    const bool is_new = index == programs_.size();
    if (is_new && programs_.size() >= kMaxFilterPrograms) return corrupt("too many RAR filters");
    if (pending_.size() >= kMaxPendingFilters) return corrupt("too many RAR filters");

    Pending f;
    uint32_t start = in.number();
    if (first & 0x40) start += 258;
    f.start = pos_ + start;
    uint32_t block_length = 0;
    const bool has_length = first & 0x20;
    if (has_length) block_length = in.number();
    else if (!is_new) block_length = programs_[index].last_length;
    f.length = block_length;
    auto& r = f.params.regs;
    r[3] = 0x3C000;  // where the VM's global data starts
    r[4] = block_length;
    if (first & 0x10) {
        const unsigned mask = in.bits16() >> 9;
        in.skip(7);
        for (unsigned i = 0; i < 7; ++i) {
            if (mask & (1u << i)) r[i] = in.number();
        }
    }
    // The block must be whole in the window with the bytes not yet handed
    // out, and inside the file.
    if (f.start + f.length - out_pos_ > win_size_ - kWindowMargin)
        return corrupt("RAR filter block lies past the window");
    if (f.start + f.length > file_end_) return corrupt("RAR filter block runs past the file");
    if (is_new) {
        const uint32_t size = in.number();
        if (size == 0 || size >= 0x10000 || in.byte_pos() + size > code.size()) return corrupt("invalid RAR filter");
        std::vector<uint8_t> program(size);
        for (uint32_t i = 0; i < size; ++i) {
            program[i] = static_cast<uint8_t>(in.bits16() >> 8);
            in.skip(8);
        }
        const auto type = v3::identify_filter(program);
        if (!type) return fail(unsupported_error("RAR VM filter"));
        programs_.push_back({*type, 0});
    }
    if (in.overrun()) return corrupt("invalid RAR filter");
    if (has_length || is_new) programs_[index].last_length = block_length;
    f.params.type = programs_[index].type;
    // Global data for the program may follow (bit 0x08); the standard
    // filters do not read it.
    if (f.length > v3::max_block(f.params.type)) return corrupt("RAR filter block too large");
    pending_.push_back(f);
    return true;
}

bool Unpack29::decode_until(uint64_t stop) {
    while (pos_ < stop && !file_ended_ && !error_) {
        if (need_tables_) {
            need_tables_ = false;
            if (!read_tables()) return false;
            continue;
        }
        if (ppm_mode_ ? !decode_ppm(stop) : !decode_lz(stop)) return false;
    }
    return !error_;
}

// Filters the first waiting block once it is whole and the output has
// reached it; with the blocks chained to it (same start, same length).
bool Unpack29::apply_filters(size_t at) {
    const Pending f = pending_[at];
    if (vm_.empty()) vm_.resize(kVmMemory + 8);
    uint8_t* mem = vm_.data();
    for (uint32_t i = 0; i < f.length; ++i) mem[i] = window_[(f.start + i) & mask_];
    const auto offset = static_cast<uint32_t>(f.start - file_start_);
    auto res = v3::run_filter(f.params, mem, f.length, offset);
    if (!res) return corrupt("invalid RAR filter parameters");
    const uint8_t* data = mem + *res;
    pending_.erase(pending_.begin() + static_cast<ptrdiff_t>(at));
    while (at < pending_.size() && pending_[at].start == f.start && pending_[at].length == f.length) {
        if (data != mem) std::memmove(mem, data, f.length);
        res = v3::run_filter(pending_[at].params, mem, f.length, offset);
        if (!res) return corrupt("invalid RAR filter parameters");
        data = mem + *res;
        pending_.erase(pending_.begin() + static_cast<ptrdiff_t>(at));
    }
    filtered_ = data;
    filtered_left_ = f.length;
    filtered_pos_ = f.start;
    out_pos_ = f.start + f.length;
    return true;
}

// Hands out what is ready: filtered blocks, and the decoded bytes before
// the next filter block. Bytes past the file's end are passed over.
size_t Unpack29::emit(std::span<uint8_t> out) {
    size_t n = 0;
    while (n < out.size()) {
        if (filtered_left_ > 0) {
            const uint64_t in_file =
                filtered_pos_ < file_end_ ? std::min<uint64_t>(filtered_left_, file_end_ - filtered_pos_) : 0;
            if (in_file == 0) {
                filtered_left_ = 0;
                continue;
            }
            const size_t k = static_cast<size_t>(std::min<uint64_t>(in_file, out.size() - n));
            std::memcpy(out.data() + n, filtered_, k);
            filtered_ += k;
            filtered_left_ -= k;
            filtered_pos_ += k;
            n += k;
            continue;
        }
        // The first waiting block that starts in the decoded data.
        uint64_t limit = pos_;
        size_t at = pending_.size();
        for (size_t i = 0; i < pending_.size(); ++i) {
            if (pending_[i].start < pos_) {
                at = i;
                break;
            }
        }
        if (at < pending_.size()) {
            const Pending& f = pending_[at];
            if (f.start < out_pos_) {
                corrupt("RAR filter blocks out of order");
                return n;
            }
            if (f.start == out_pos_) {
                if (f.start + f.length > pos_) return n;  // not decoded yet
                if (!apply_filters(at)) return n;
                continue;
            }
            limit = f.start;
        }
        limit = std::min(limit, file_end_);
        if (out_pos_ >= limit) return n;
        const size_t k = static_cast<size_t>(std::min<uint64_t>(limit - out_pos_, out.size() - n));
        const uint32_t from = static_cast<uint32_t>(out_pos_) & mask_;
        const size_t first = std::min<size_t>(k, win_size_ - from);
        std::memcpy(out.data() + n, window_.get() + from, first);
        std::memcpy(out.data() + n + first, window_.get(), k - first);
        out_pos_ += k;
        n += k;
    }
    return n;
}

// The size is reached: read on to the end mark, which tells a following
// solid file whether new tables come. A stream without one ends here;
// damage past the file's bytes only matters to a file that continues it.
void Unpack29::finish_tail() {
    if (in_.has_unread() && !decode_until(pos_ + kMaxSymbolBytes)) {
        tail_error_ = std::move(error_);
        error_.reset();
    }
    file_ended_ = true;
}

IoResult<size_t> Unpack29::read(std::span<uint8_t> out) {
    if (error_) return std::unexpected(*error_);
    if (!started_ || out.empty()) return 0;
    for (;;) {
        const size_t n = emit(out);
        if (error_) {
            if (n > 0) return n;
            return std::unexpected(*error_);
        }
        if (!file_ended_ && out_pos_ >= file_end_ && filtered_left_ == 0) finish_tail();
        if (n > 0) return n;
        if (file_ended_) {
            const uint64_t end = std::min(pos_, file_end_);
            if (out_pos_ < end) error_ = IoError::invalid_data("RAR filter block runs past the file");
            else if (file_end_ != UINT64_MAX && out_pos_ < file_end_)
                error_ = IoError::invalid_data("RAR data ends before its size");
            if (error_) return std::unexpected(*error_);
            return 0;
        }
        // Decode as far as the window allows without overwriting bytes not
        // yet handed out.
        const uint64_t room = out_pos_ + win_size_ - kWindowMargin;
        const uint64_t stop = std::min(room, pos_ + (1u << 20));
        if (stop <= pos_) {
            error_ = IoError::invalid_data("RAR filter block lies past the window");
            return std::unexpected(*error_);
        }
        if (!decode_until(stop)) return std::unexpected(*error_);
    }
}

}  // namespace

IoResult<std::unique_ptr<Unpacker>> make_unpacker29(uint64_t dictionary) {
    return std::make_unique<Unpack29>(dictionary);
}

}  // namespace ombix::codec::rar
