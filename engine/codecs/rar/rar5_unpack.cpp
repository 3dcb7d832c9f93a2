// RAR 5 and RAR 7 LZ decoding: blocks of Huffman-coded literals and
// matches into a flat power-of-two window, with the Delta, E8, E8E9 and
// ARM filters applied to their blocks as the output reaches them. RAR 7
// differs only in its larger dictionaries and 16 more distance slots.
#include <algorithm>
#include <array>
#include <cstring>
#include <deque>
#include <new>
#include <string>
#include <vector>

#include "engine/base/bytes.hpp"
#include "engine/codecs/codec.hpp"
#include "engine/codecs/rar/unpack.hpp"

namespace ombix::codec::rar {

namespace {

constexpr unsigned kMainSize = 306;   // 256 literals, filter, repeat, 4 cached distances, 44 length slots
constexpr unsigned kDistSize5 = 64;   // up to 4 GiB
constexpr unsigned kDistSize7 = 80;   // up to 1 TiB
constexpr unsigned kAlignSize = 16;
constexpr unsigned kLengthSize = 44;
constexpr unsigned kLevelSize = 20;
constexpr unsigned kMaxTables = kMainSize + kDistSize7 + kAlignSize + kLengthSize;
constexpr unsigned kMaxCodeBits = 15;

constexpr uint64_t kMaxDictionary5 = uint64_t{4} << 30;
constexpr uint64_t kMaxDictionary7 = uint64_t{64} << 30;
constexpr uint64_t kMinWindow = 256 * 1024;
// Longest match (length slot 43 plus the three distance bonuses).
constexpr uint64_t kMaxMatch = 0x1001 + 3;
constexpr uint32_t kMaxFilterBlock = 0x400000;
constexpr size_t kMaxPendingFilters = 8192;

constexpr size_t kInputSize = 64 * 1024;
// Zero bytes after the input, so a symbol read at the end stays inside.
constexpr size_t kInputSlack = 64;
// Bytes one step of the main loop can consume at most (a match with every
// extra field, or a filter record), with room to spare.
constexpr size_t kStepBytes = 16;
// Upper bound of a block header with its tables: 20 level lengths and
// 506 code lengths of at most 15 + 7 bits each.
constexpr size_t kHeaderBytes = 2048;
// Bytes the window keeps past its end, so copies may run over in 8-byte steps.
constexpr size_t kWindowSlack = 64;

const char* const kBadTable = "invalid Huffman table in RAR data";
const char* const kBadCode = "invalid Huffman code in RAR data";

uint64_t pow2_at_least(uint64_t v) {
    uint64_t p = 1;
    while (p < v) p <<= 1;
    return p;
}

void store_le32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

uint64_t load_be64(const uint8_t* p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    return __builtin_bswap64(v);
}

std::string size_text(uint64_t bytes) {
    if (bytes >= (uint64_t{1} << 30) && bytes % (uint64_t{1} << 30) == 0) return std::to_string(bytes >> 30) + " GiB";
    if (bytes >= (uint64_t{1} << 20) && bytes % (uint64_t{1} << 20) == 0) return std::to_string(bytes >> 20) + " MiB";
    return std::to_string(bytes) + " bytes";
}

// One canonical Huffman code, read most significant bit first. Codes of up
// to kQuickBits are found in one lookup; longer ones by their left-aligned
// limits per length.
template <unsigned kQuickBits>
struct HuffTable {

    // False for lengths that oversubscribe the code space. An incomplete
    // code is accepted; its missing codes are errors when met.
    bool build(const uint8_t* lens, unsigned n) {
        std::array<uint16_t, kMaxCodeBits + 1> count{};
        for (unsigned i = 0; i < n; ++i) ++count[lens[i]];
        count[0] = 0;
        std::array<uint16_t, kMaxCodeBits + 2> next_index{};
        uint32_t code = 0;
        uint16_t index = 0;
        for (unsigned len = 1; len <= kMaxCodeBits; ++len) {
            code = (code + count[len - 1]) << 1;
            if (len == 1) code = 0;
            first_code[len] = code;
            first_index[len] = index;
            next_index[len] = index;
            index = static_cast<uint16_t>(index + count[len]);
            if (code + count[len] > (uint32_t{1} << len)) return false;
            limit[len] = (code + count[len]) << (kMaxCodeBits - len);
        }
        for (unsigned i = 0; i < n; ++i)
            if (lens[i] != 0) symbols[next_index[lens[i]]++] = static_cast<uint16_t>(i);
        quick.fill(0);
        for (unsigned len = 1; len <= kQuickBits; ++len) {
            for (unsigned k = 0; k < count[len]; ++k) {
                uint32_t c = first_code[len] + k;
                uint16_t entry = static_cast<uint16_t>(symbols[first_index[len] + k] << 4 | len);
                uint32_t from = c << (kQuickBits - len), to = (c + 1) << (kQuickBits - len);
                for (uint32_t e = from; e < to; ++e) quick[e] = entry;
            }
        }
        return true;
    }

    // The symbol of the code at the top of `bits` (15 bits used) and its
    // length; length 0 for a code the table does not have.
    unsigned decode(uint32_t bits15, unsigned& length) const {
        uint16_t e = quick[bits15 >> (kMaxCodeBits - kQuickBits)];
        if (e & 15) {
            length = e & 15;
            return e >> 4;
        }
        for (unsigned len = kQuickBits + 1; len <= kMaxCodeBits; ++len) {
            if (bits15 < limit[len]) {
                length = len;
                return symbols[first_index[len] + ((bits15 >> (kMaxCodeBits - len)) - first_code[len])];
            }
        }
        length = 0;
        return 0;
    }

    std::array<uint16_t, 1 << kQuickBits> quick{};
    std::array<uint32_t, kMaxCodeBits + 1> limit{};
    std::array<uint32_t, kMaxCodeBits + 1> first_code{};
    std::array<uint16_t, kMaxCodeBits + 1> first_index{};
    std::array<uint16_t, kMainSize> symbols{};
};

enum FilterType : uint8_t { FilterDelta = 0, FilterE8 = 1, FilterE8E9 = 2, FilterArm = 3 };

struct Filter {
    uint64_t start;  // stream position of the block
    uint32_t length;
    uint8_t type;
    uint8_t channels;
};

class Rar5Unpacker final : public Unpacker {
public:
    Rar5Unpacker(uint64_t dictionary, bool rar7)
        : dictionary_(dictionary), dist_slots_(rar7 ? kDistSize7 : kDistSize5), in_(std::make_unique_for_overwrite<uint8_t[]>(kInputSize + kInputSlack)) {}

    IoStatus begin_file(ByteSource& packed, std::optional<uint64_t> size, bool solid) override;
    IoResult<size_t> read(std::span<uint8_t> out) override;

private:
    IoStatus fit_window(std::optional<uint64_t> size, bool solid);
    void set_error(IoError e) {
        if (!error_) error_ = std::move(e);
    }
    bool corrupt(const char* text) {
        set_error(IoError::invalid_data(text));
        return false;
    }

    // Input.
    bool ensure(size_t bytes);
    uint64_t peek() const { return load_be64(in_.get() + (bit_ >> 3)) << (bit_ & 7); }
    // n bits (1 <= n <= 56).
    uint64_t bits(unsigned n) {
        uint64_t v = peek() >> (64 - n);
        bit_ += n;
        return v;
    }
    template <class Table>
    bool symbol(const Table& t, unsigned& sym) {
        unsigned len;
        sym = t.decode(static_cast<uint32_t>(peek() >> (64 - kMaxCodeBits)), len);
        bit_ += len;
        return len != 0 || corrupt(kBadCode);
    }
    void set_fast_limit();

    // Decoding.
    bool read_block_header();
    bool read_tables();
    bool at_boundary();
    bool decode_until(uint64_t target);
    bool add_filter();
    void run_filter(const Filter& f);
    size_t copy_out(uint8_t* dst, uint64_t from, size_t n) const;
    bool finish_file();

    // Setup.
    uint64_t dictionary_;
    unsigned dist_slots_;

    // Window: stream positions are counted from the last non-solid start.
    std::unique_ptr<uint8_t[]> window_;
    uint64_t win_size_ = 0;
    uint64_t mask_ = 0;
    uint64_t pos_ = 0;   // bytes decoded
    uint64_t done_ = 0;  // bytes handed out (or dropped at a file end)

    // The current file.
    uint64_t file_start_ = 0;
    std::optional<uint64_t> size_;
    uint64_t delivered_ = 0;
    bool file_done_ = false;
    bool started_ = false;

    // Input buffer; bit_ and the block end are relative to its start.
    ByteSource* src_ = nullptr;
    std::unique_ptr<uint8_t[]> in_;
    size_t fill_ = 0;
    bool ended_ = false;
    uint64_t bit_ = 0;
    int64_t block_end_ = 0;
    uint64_t fast_limit_ = 0;
    bool last_block_ = false;

    // Coding state that a solid file inherits.
    bool tables_ready_ = false;
    // The literal table is the large one: its lookup covers longer codes.
    HuffTable<11> main_;
    HuffTable<10> dist_, length_;
    HuffTable<8> align_;
    std::array<uint64_t, 4> reps_{};
    uint64_t last_length_ = 0;

    // Filters waiting for their block, in stream order; the filtered bytes
    // of the one being handed out.
    std::deque<Filter> filters_;
    std::vector<uint8_t> filtered_, scratch_;
    size_t filtered_at_ = 0;

    std::optional<IoError> error_;
};

IoStatus Rar5Unpacker::fit_window(std::optional<uint64_t> size, bool solid) {
    // The window need not exceed the dictionary, nor what this stream will
    // ever hold; a solid file that needs more grows it.
    uint64_t want = pow2_at_least(std::max(dictionary_, kMinWindow));
    if (size && *size < dictionary_) {
        uint64_t need = (solid ? pos_ : 0) + *size + 2 * kMaxMatch;
        want = std::min(want, pow2_at_least(std::max(need, kMinWindow)));
    }
    if (want <= win_size_) return {};
    if (want > SIZE_MAX - kWindowSlack)
        return fail(IoError(IoKind::OutOfMemory, "cannot allocate a RAR dictionary of " + size_text(dictionary_)));
    std::unique_ptr<uint8_t[]> w(new (std::nothrow) uint8_t[want + kWindowSlack]);
    if (!w)
        return fail(IoError(IoKind::OutOfMemory, "cannot allocate a RAR dictionary of " + size_text(dictionary_) +
                                                            " (" + size_text(want) + " window)"));
    if (solid && window_) {
        // Keep the history at the same masked positions.
        uint64_t keep = std::min(pos_, win_size_);
        for (uint64_t p = pos_ - keep; p < pos_; ++p) w[p & (want - 1)] = window_[p & mask_];
    }
    window_ = std::move(w);
    win_size_ = want;
    mask_ = want - 1;
    return {};
}

IoStatus Rar5Unpacker::begin_file(ByteSource& packed, std::optional<uint64_t> size, bool solid) {
    if (error_) return fail(*error_);
    if (!started_) solid = false;
    started_ = true;
    if (!solid) {
        pos_ = done_ = 0;
        tables_ready_ = false;
        reps_.fill(~uint64_t{0});  // no distance yet: using one is an error
        last_length_ = 0;
    }
    if (auto st = fit_window(size, solid); !st) {
        error_ = st.error();
        return st;
    }
    done_ = pos_;  // bytes a match ran past the previous file's end
    file_start_ = pos_;
    size_ = size;
    delivered_ = 0;
    file_done_ = false;
    filters_.clear();
    filtered_.clear();
    filtered_at_ = 0;
    src_ = &packed;
    fill_ = 0;
    bit_ = 0;
    ended_ = false;
    if (!ensure(kHeaderBytes)) return fail(*error_);
    if (fill_ == 0) {
        // No block at all: right only for a file known to be empty.
        if (size && *size == 0) {
            file_done_ = true;
            return {};
        }
        corrupt("compressed data ends early");
        return fail(*error_);
    }
    if (!read_block_header()) return fail(*error_);
    return {};
}

// Makes `bytes` bytes from the current one available, or all there are.
bool Rar5Unpacker::ensure(size_t bytes) {
    size_t at = bit_ >> 3;
    if (fill_ >= at + bytes || ended_) return true;
    if (at > fill_) at = fill_;
    size_t keep = fill_ - at;
    std::memmove(in_.get(), in_.get() + at, keep);
    bit_ -= uint64_t{at} * 8;
    block_end_ -= static_cast<int64_t>(at) * 8;
    fill_ = keep;
    while (fill_ < kInputSize && !ended_) {
        auto n = src_->read(std::span<uint8_t>(in_.get() + fill_, kInputSize - fill_));
        if (!n) {
            set_error(n.error());
            return false;
        }
        if (*n == 0) ended_ = true;
        fill_ += *n;
        if (fill_ >= bytes) break;
    }
    std::memset(in_.get() + fill_, 0, kInputSlack);
    return true;
}

void Rar5Unpacker::set_fast_limit() {
    uint64_t data_end = ended_ ? uint64_t{fill_} * 8 : (fill_ > kStepBytes ? uint64_t{fill_ - kStepBytes} * 8 : 0);
    uint64_t end = block_end_ > 0 ? static_cast<uint64_t>(block_end_) : 0;
    fast_limit_ = std::min(data_end, end);
}

bool Rar5Unpacker::read_block_header() {
    bit_ = (bit_ + 7) & ~uint64_t{7};
    if (!ensure(kHeaderBytes)) return false;
    size_t at = bit_ >> 3;
    if (at + 3 > fill_) return corrupt("compressed data ends early");
    uint8_t flags = in_[at], check = in_[at + 1];
    unsigned count = ((flags >> 3) & 3) + 1;
    if (count == 4) return corrupt("invalid RAR block header");
    if (at + 2 + count > fill_) return corrupt("compressed data ends early");
    uint32_t size = 0;
    uint8_t sum = static_cast<uint8_t>(0x5A ^ flags);
    for (unsigned i = 0; i < count; ++i) {
        size |= uint32_t{in_[at + 2 + i]} << (8 * i);
        sum ^= in_[at + 2 + i];
    }
    if (sum != check) return corrupt("RAR block header checksum mismatch");
    bit_ += (2 + count) * 8;
    unsigned last_bits = (flags & 7) + 1;
    block_end_ = static_cast<int64_t>(bit_) + (size == 0 ? 0 : (int64_t{size} - 1) * 8 + last_bits);
    last_block_ = (flags & 0x40) != 0;
    if (flags & 0x80) {
        if (!read_tables()) return false;
    } else if (!tables_ready_ && block_end_ != static_cast<int64_t>(bit_)) {
        return corrupt("RAR block without Huffman tables");
    }
    if (static_cast<int64_t>(bit_) > block_end_) return corrupt("RAR block tables run past the block");
    if (ended_ && bit_ > uint64_t{fill_} * 8) return corrupt("compressed data ends early");
    set_fast_limit();
    return true;
}

bool Rar5Unpacker::read_tables() {
    uint8_t level[kLevelSize];
    for (unsigned i = 0; i < kLevelSize;) {
        auto len = static_cast<uint8_t>(bits(4));
        if (len == 15) {
            unsigned zeros = static_cast<unsigned>(bits(4));
            if (zeros != 0) {
                for (zeros += 2; zeros > 0 && i < kLevelSize; --zeros) level[i++] = 0;
                continue;
            }
        }
        level[i++] = len;
    }
    HuffTable<8> level_table;
    if (!level_table.build(level, kLevelSize)) return corrupt(kBadTable);

    uint8_t lens[kMaxTables];
    unsigned total = kMainSize + dist_slots_ + kAlignSize + kLengthSize;
    for (unsigned i = 0; i < total;) {
        // Each length takes under 3 bytes: the input's slack covers one.
        if (bit_ > uint64_t{fill_} * 8) return corrupt("compressed data ends early");
        unsigned sym;
        if (!symbol(level_table, sym)) return false;
        if (sym < 16) {
            lens[i++] = static_cast<uint8_t>(sym);
            continue;
        }
        unsigned run = (sym & 1) ? static_cast<unsigned>(bits(7)) + 11 : static_cast<unsigned>(bits(3)) + 3;
        uint8_t v = 0;
        if (sym < 18) {
            if (i == 0) return corrupt(kBadTable);
            v = lens[i - 1];
        }
        for (; run > 0 && i < total; --run) lens[i++] = v;
    }
    const uint8_t* p = lens;
    if (!main_.build(p, kMainSize) || !dist_.build(p + kMainSize, dist_slots_) ||
        !align_.build(p + kMainSize + dist_slots_, kAlignSize) ||
        !length_.build(p + kMainSize + dist_slots_ + kAlignSize, kLengthSize))
        return corrupt(kBadTable);
    tables_ready_ = true;
    return true;
}

// Past the fast limit: the block's end, or the end of the buffered input.
bool Rar5Unpacker::at_boundary() {
    if (static_cast<int64_t>(bit_) >= block_end_) {
        if (static_cast<int64_t>(bit_) > block_end_) return corrupt("RAR data runs past its block");
        if (last_block_) {
            file_done_ = true;
            return true;
        }
        return read_block_header();
    }
    if (!ensure(2 * kStepBytes)) return false;
    if (ended_ && bit_ >= uint64_t{fill_} * 8) return corrupt("compressed data ends early");
    set_fast_limit();
    return true;
}

// Copies a match inside the window. The caller has checked the distance.
inline void copy_match(uint8_t* w, uint64_t win_size, uint64_t mask, uint64_t pos, uint64_t length,
                       uint64_t distance) {
    uint64_t src = (pos - distance) & mask, dst = pos & mask;
    if (src + length > win_size || dst + length > win_size) {
        for (uint64_t i = 0; i < length; ++i) w[(dst + i) & mask] = w[(src + i) & mask];
        return;
    }
    uint8_t* d = w + dst;
    const uint8_t* s = w + src;
    if (distance >= length) {
        // No overlap. Short copies, the common case, as two fixed moves
        // that may cover each other (a match is at least 2 bytes).
        if (length > 16) {
            std::memcpy(d, s, length);
        } else if (length >= 8) {
            std::memcpy(d, s, 8);
            std::memcpy(d + length - 8, s + length - 8, 8);
        } else if (length >= 4) {
            std::memcpy(d, s, 4);
            std::memcpy(d + length - 4, s + length - 4, 4);
        } else {
            d[0] = s[0];
            d[1] = s[1];
            d[length - 1] = s[length - 1];
        }
    } else if (distance == 1) {
        std::memset(d, *s, length);
    } else {
        // A repeating pattern: the first `step` bytes (a whole number of
        // periods, at least 8) bytewise, then 8-byte steps that never
        // overlap. The tail goes bytewise so that no history past the
        // match is overwritten.
        uint64_t step = distance >= 8 ? distance : distance * ((8 + distance - 1) / distance);
        uint64_t i = 0;
        if (distance < 8)
            for (; i < step && i < length; ++i) d[i] = s[i];
        for (; i + 8 <= length; i += 8) std::memcpy(d + i, d + i - step, 8);
        for (; i < length; ++i) d[i] = s[i];
    }
}

// The main loop. The hot state lives in locals: stores into the window
// would otherwise make the compiler reload every member after each byte.
bool Rar5Unpacker::decode_until(uint64_t target) {
    uint8_t* const win = window_.get();
    const uint64_t mask = mask_, win_size = win_size_;
    while (!file_done_) {
        const uint64_t stop = std::min(target, done_ + win_size - kMaxMatch);
        if (pos_ >= stop) break;
        const uint8_t* const in = in_.get();
        const uint64_t fast = fast_limit_;
        uint64_t bit = bit_, pos = pos_;
        auto peek = [&] { return load_be64(in + (bit >> 3)) << (bit & 7); };
        auto get = [&](unsigned n) {  // 1 <= n <= 56
            uint64_t v = peek() >> (64 - n);
            bit += n;
            return v;
        };
        auto decode = [&](const auto& t, unsigned& sym) {
            unsigned len;
            sym = t.decode(static_cast<uint32_t>(peek() >> (64 - kMaxCodeBits)), len);
            bit += len;
            return len != 0;
        };
        auto length_of = [&](unsigned slot) -> uint64_t {
            if (slot < 8) return slot + 2;
            unsigned nbits = slot / 4 - 1;
            return 2 + (uint64_t{4 | (slot & 3)} << nbits) + get(nbits);
        };
        const char* bad = nullptr;
        bool filter = false;
        while (pos < stop && bit < fast) {
            unsigned sym;
            if (!decode(main_, sym)) {
                bad = kBadCode;
                break;
            }
            if (sym < 256) {
                win[pos++ & mask] = static_cast<uint8_t>(sym);
                continue;
            }
            uint64_t length, distance;
            if (sym >= 262) {
                length = length_of(sym - 262);
                unsigned slot;
                if (!decode(dist_, slot) || slot >= dist_slots_) {
                    bad = kBadCode;
                    break;
                }
                distance = 1;
                if (slot < 4) {
                    distance += slot;
                } else {
                    unsigned nbits = slot / 2 - 1;
                    distance += uint64_t{2 | (slot & 1)} << nbits;
                    if (nbits >= 4) {
                        if (nbits > 4) distance += get(nbits - 4) << 4;
                        unsigned low;
                        if (!decode(align_, low)) {
                            bad = kBadCode;
                            break;
                        }
                        distance += low;
                    } else {
                        distance += get(nbits);
                    }
                }
                length += (distance > 0x100) + (distance > 0x2000) + (distance > 0x40000);
                reps_[3] = reps_[2];
                reps_[2] = reps_[1];
                reps_[1] = reps_[0];
                reps_[0] = distance;
                last_length_ = length;
            } else if (sym == 256) {
                filter = true;
                break;
            } else if (sym == 257) {
                if (last_length_ == 0) continue;
                length = last_length_;
                distance = reps_[0];
            } else {
                unsigned n = sym - 258;
                distance = reps_[n];
                for (; n > 0; --n) reps_[n] = reps_[n - 1];
                reps_[0] = distance;
                unsigned slot;
                if (!decode(length_, slot) || slot >= kLengthSize) {
                    bad = kBadCode;
                    break;
                }
                length = length_of(slot);
                last_length_ = length;
            }
            if (distance > pos || distance > win_size) {
                bad = "RAR match reaches before the start of the data";
                break;
            }
            copy_match(win, win_size, mask, pos, length, distance);
            pos += length;
        }
        bit_ = bit;
        pos_ = pos;
        if (bad) return corrupt(bad);
        if (filter) {
            if (!add_filter()) return false;
            continue;
        }
        if (bit_ >= fast_limit_ && !at_boundary()) return false;
    }
    return true;
}

bool Rar5Unpacker::add_filter() {
    auto number = [this] {
        unsigned count = static_cast<unsigned>(bits(2)) + 1;
        uint32_t v = 0;
        for (unsigned i = 0; i < count; ++i) v |= static_cast<uint32_t>(bits(8)) << (8 * i);
        return v;
    };
    uint32_t start = number();
    uint32_t length = number();
    auto type = static_cast<uint8_t>(bits(3));
    uint8_t channels = 0;
    if (type == FilterDelta) channels = static_cast<uint8_t>(bits(5) + 1);
    if (type > FilterArm) {
        set_error(unsupported_error("RAR 5 filter type " + std::to_string(type)));
        return false;
    }
    if (length == 0) return true;
    Filter f{pos_ + start, length, type, channels};
    if (length > kMaxFilterBlock || length + kMaxMatch > win_size_)
        return corrupt("RAR filter block is larger than the window");
    if (size_ && f.start + length > file_start_ + *size_) return corrupt("RAR filter block runs past the end of the file");
    if (!filters_.empty() && f.start < filters_.back().start + filters_.back().length)
        return corrupt("RAR filter blocks overlap");
    if (filters_.size() >= kMaxPendingFilters) return corrupt("too many RAR filters pending");
    filters_.push_back(f);
    return true;
}

// Copies n bytes of the window from stream position `from`.
size_t Rar5Unpacker::copy_out(uint8_t* dst, uint64_t from, size_t n) const {
    uint64_t at = from & mask_;
    size_t first = static_cast<size_t>(std::min<uint64_t>(n, win_size_ - at));
    std::memcpy(dst, window_.get() + at, first);
    if (first < n) std::memcpy(dst + first, window_.get(), n - first);
    return n;
}

void Rar5Unpacker::run_filter(const Filter& f) {
    filtered_.resize(f.length);
    copy_out(filtered_.data(), f.start, f.length);
    filtered_at_ = 0;
    uint8_t* data = filtered_.data();
    uint32_t size = f.length;
    auto file_offset = static_cast<uint32_t>(f.start - file_start_);
    switch (f.type) {
    case FilterDelta: {
        scratch_.resize(size);
        uint32_t src = 0;
        for (uint32_t ch = 0; ch < f.channels; ++ch) {
            uint8_t prev = 0;
            for (uint32_t at = ch; at < size; at += f.channels) scratch_[at] = prev = static_cast<uint8_t>(prev - data[src++]);
        }
        filtered_.swap(scratch_);
        break;
    }
    case FilterE8:
    case FilterE8E9: {
        constexpr uint32_t kFileSize = 0x1000000;
        for (uint32_t at = 0; at + 4 < size;) {
            uint8_t b = data[at++];
            if (b == 0xE8 || (f.type == FilterE8E9 && b == 0xE9)) {
                uint32_t offset = (at + file_offset) & (kFileSize - 1);
                uint32_t addr = le32(data + at);
                if (addr & 0x80000000) {
                    if (((addr + offset) & 0x80000000) == 0) store_le32(data + at, addr + kFileSize);
                } else if ((addr - kFileSize) & 0x80000000) {
                    store_le32(data + at, addr - offset);
                }
                at += 4;
            }
        }
        break;
    }
    case FilterArm:
        for (uint32_t at = 0; at + 3 < size; at += 4) {
            uint8_t* d = data + at;
            if (d[3] == 0xEB) {
                uint32_t offset = d[0] | uint32_t{d[1]} << 8 | uint32_t{d[2]} << 16;
                offset -= (file_offset + at) / 4;
                d[0] = static_cast<uint8_t>(offset);
                d[1] = static_cast<uint8_t>(offset >> 8);
                d[2] = static_cast<uint8_t>(offset >> 16);
            }
        }
        break;
    }
}

// Decodes what is left of a file whose whole size was handed out, up to its
// last block, so that a solid file after it starts from the state the
// encoder had. Valid data yields nothing more; a surplus is dropped, and
// decoding stops at the first surplus byte, as the format's own tools do.
bool Rar5Unpacker::finish_file() {
    while (!file_done_ && pos_ == file_start_ + *size_) {
        done_ = pos_;
        if (!decode_until(pos_ + 1)) return false;
    }
    done_ = pos_;
    filters_.clear();
    return true;
}

IoResult<size_t> Rar5Unpacker::read(std::span<uint8_t> out) {
    if (error_) return fail(*error_);
    if (!started_) return fail(IoError::invalid_data("RAR data read before its file was begun"));
    if (out.empty()) return size_t{0};
    if (size_ && delivered_ == *size_) {
        if (!finish_file()) return fail(*error_);
        return size_t{0};
    }
    size_t want = out.size();
    if (size_) want = static_cast<size_t>(std::min<uint64_t>(want, *size_ - delivered_));
    size_t n = 0;
    while (n < want) {
        if (filtered_at_ < filtered_.size()) {
            size_t k = std::min(want - n, filtered_.size() - filtered_at_);
            std::memcpy(out.data() + n, filtered_.data() + filtered_at_, k);
            filtered_at_ += k;
            done_ += k;
            n += k;
            continue;
        }
        uint64_t ready = pos_;
        if (!filters_.empty()) ready = std::min(ready, filters_.front().start);
        if (done_ < ready) {
            size_t k = static_cast<size_t>(std::min<uint64_t>(want - n, ready - done_));
            copy_out(out.data() + n, done_, k);
            done_ += k;
            n += k;
            continue;
        }
        if (!filters_.empty() && done_ == filters_.front().start &&
            pos_ >= filters_.front().start + filters_.front().length) {
            run_filter(filters_.front());
            filters_.pop_front();
            continue;
        }
        if (file_done_ || n > 0) break;
        uint64_t target = done_ + (want - n);
        if (!filters_.empty()) target = std::max(target, filters_.front().start + filters_.front().length);
        uint64_t before = pos_;
        if (!decode_until(target)) break;
        if (pos_ == before && !file_done_) {
            set_error(IoError::invalid_data("RAR decoding made no progress"));
            break;
        }
    }
    delivered_ += n;
    if (n > 0) return n;
    if (error_) return fail(*error_);
    // The data ended.
    if (!filters_.empty()) set_error(IoError::invalid_data("RAR filter block runs past the end of the data"));
    else if (size_) set_error(IoError::invalid_data("RAR data ends before the file's size"));
    if (error_) return fail(*error_);
    return size_t{0};
}

}  // namespace

IoResult<std::unique_ptr<Unpacker>> make_unpacker50(uint64_t dictionary, bool rar7) {
    uint64_t limit = rar7 ? kMaxDictionary7 : kMaxDictionary5;
    if (dictionary > limit)
        return std::unexpected(IoError::invalid_data("RAR dictionary of " + size_text(dictionary) + " exceeds the " +
                                                     (rar7 ? "RAR 7" : "RAR 5") + " limit of " + size_text(limit)));
    return std::unique_ptr<Unpacker>(std::make_unique<Rar5Unpacker>(dictionary, rar7));
}

}  // namespace ombix::codec::rar
