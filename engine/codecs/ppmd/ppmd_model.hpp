// What the PPMd variants H and I share: the symbol state record, the
// secondary escape estimation record, and the heap of 12-byte units in
// which both keep their context tree (contexts from the top down, symbol
// tables from the bottom up, the text of the recent input below them).
// Internal to the PPMd decoders.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <type_traits>
#include <vector>

#include "engine/codecs/codec.hpp"
#include "engine/io/io.hpp"

namespace ombix::ppmd {

constexpr unsigned kUnitSize = 12;
constexpr unsigned kNumIndexes = 38;  // size classes of free blocks
constexpr unsigned kMaxFreq = 124;
constexpr unsigned kMaxOrderH = 64;  // variant H (7z)
constexpr unsigned kMaxOrderI = 16;  // variant I (ZIP)
constexpr unsigned kIntBits = 7;
constexpr unsigned kPeriodBits = 7;
constexpr unsigned kBinScale = 1u << (kIntBits + kPeriodBits);
constexpr std::array<uint8_t, 16> kExpEscape = {25, 14, 9, 7, 5, 5, 4, 4, 4, 3, 3, 3, 2, 2, 2, 2};
constexpr std::array<uint16_t, 8> kInitBinEsc = {0x3CDD, 0x1F3F, 0x59BF, 0x48F3, 0x64A1, 0x5ABC, 0x6632, 0x6051};

// One symbol of a context: its byte, its count and the context that follows
// it (a heap offset; below the units it points into the text instead).
struct __attribute__((packed, may_alias)) State {
    uint8_t symbol;
    uint8_t freq;
    uint16_t successor_lo;
    uint16_t successor_hi;

    uint32_t successor() const { return successor_lo | uint32_t{successor_hi} << 16; }
    void set_successor(uint32_t v) {
        successor_lo = static_cast<uint16_t>(v);
        successor_hi = static_cast<uint16_t>(v >> 16);
    }
};
static_assert(sizeof(State) == 6);

inline void swap_states(State* a, State* b) {
    State t = *a;
    *a = *b;
    *b = t;
}

// Adaptive escape estimate of a class of contexts with masked symbols.
struct See {
    uint16_t summ = 0;
    uint8_t shift = 0;
    uint8_t count = 0;

    // The estimate; the record decays by it.
    uint32_t take_mean() {
        unsigned r = summ >> shift;
        summ = static_cast<uint16_t>(summ - r);
        return r + (r == 0);
    }
    void update() {
        if (shift < kPeriodBits && --count == 0) {
            summ = static_cast<uint16_t>(summ << 1);
            count = static_cast<uint8_t>(3u << shift++);
        }
    }
};

inline uint16_t bin_update_hit(uint16_t prob) {
    return static_cast<uint16_t>(prob + (1u << kIntBits) - ((prob + (1u << (kPeriodBits - 2))) >> kPeriodBits));
}
inline uint16_t bin_update_miss(uint16_t prob) {
    return static_cast<uint16_t>(prob - ((prob + (1u << (kPeriodBits - 2))) >> kPeriodBits));
}

// The unit heap. Variant I keeps a stamp and size in every free block so it
// can glue neighbours and give units back to the text area; variant H keeps
// only the list link.
class Heap {
public:
    explicit Heap(bool stamped) : stamped_(stamped) {
        unsigned k = 0;
        for (unsigned i = 0; i < kNumIndexes; ++i) {
            unsigned step = i >= 12 ? 4 : (i >> 2) + 1;
            do units2indx_[k++] = static_cast<uint8_t>(i);
            while (--step);
            indx2units_[i] = static_cast<uint8_t>(k);
        }
    }

    // Reserves the model memory; false when it cannot be had.
    bool allocate(uint32_t size) {
        align_ = 4 - (size & 3);
        // One spare unit past the end serves as the list head when gluing.
        mem_.reset(new (std::nothrow) uint8_t[align_ + size_t{size} + 2 * kUnitSize]);
        if (!mem_) return false;
        base_ = mem_.get();
        size_ = size;
        return true;
    }

    void reset() {
        free_list_.fill(0);
        stamps_.fill(0);
        text = base_ + align_;
        hi_unit = text + size_;
        lo_unit = units_start = hi_unit - size_ / 8 / kUnitSize * 7 * kUnitSize;
        glue_count = 0;
    }

    uint8_t* ptr(uint32_t ref) const { return base_ + ref; }
    uint32_t ref(const void* p) const { return static_cast<uint32_t>(static_cast<const uint8_t*>(p) - base_); }
    State* state(uint32_t ref) const { return reinterpret_cast<State*>(base_ + ref); }
    uint8_t* text_start() const { return base_ + align_; }
    uint32_t size() const { return size_; }

    unsigned units(unsigned indx) const { return indx2units_[indx]; }
    unsigned index(unsigned nu) const { return units2indx_[nu - 1]; }
    static uint32_t bytes(unsigned nu) { return nu * kUnitSize; }

    void insert_node(void* node, unsigned indx) {
        auto* n = static_cast<uint8_t*>(node);
        if (stamped_) {
            put32(n, kEmpty);
            put32(n + 4, free_list_[indx]);
            put32(n + 8, indx2units_[indx]);
            stamps_[indx]++;
        } else {
            put32(n, free_list_[indx]);
        }
        free_list_[indx] = ref(n);
    }
    void* remove_node(unsigned indx) {
        uint8_t* n = ptr(free_list_[indx]);
        free_list_[indx] = get32(n + (stamped_ ? 4 : 0));
        if (stamped_) stamps_[indx]--;
        return n;
    }

    void* alloc_units(unsigned indx) {
        if (free_list_[indx] != 0) return remove_node(indx);
        uint32_t n = bytes(units(indx));
        if (n <= static_cast<uint32_t>(hi_unit - lo_unit)) {
            void* r = lo_unit;
            lo_unit += n;
            return r;
        }
        return alloc_units_rare(indx);
    }

    // A unit for a new context: from the top, a free unit, or the rare path.
    void* alloc_context() {
        if (hi_unit != lo_unit) return hi_unit -= kUnitSize;
        if (free_list_[0] != 0) return remove_node(0);
        return alloc_units_rare(0);
    }

    void* alloc_units_rare(unsigned indx) {
        if (glue_count == 0) {
            if (stamped_) glue_stamped();
            else glue_linked();
            if (free_list_[indx] != 0) return remove_node(indx);
        }
        unsigned i = indx;
        do {
            if (++i == kNumIndexes) {
                uint32_t n = bytes(units(indx));
                glue_count--;
                return static_cast<uint32_t>(units_start - text) > n ? (units_start -= n) : nullptr;
            }
        } while (free_list_[i] == 0);
        void* r = remove_node(i);
        split_block(r, i, indx);
        return r;
    }

    void split_block(void* p, unsigned old_indx, unsigned new_indx) {
        refill_lists(static_cast<uint8_t*>(p) + bytes(units(new_indx)), units(old_indx) - units(new_indx));
    }

    // Files a free run of nu units into the size classes.
    void refill_lists(uint8_t* p, unsigned nu) {
        for (; nu > 128; nu -= 128, p += bytes(128)) insert_node(p, kNumIndexes - 1);
        unsigned i = index(nu);
        if (units(i) != nu) {
            unsigned k = units(--i);
            insert_node(p + bytes(k), nu - k - 1);
        }
        insert_node(p, i);
    }

    void* shrink_units(void* old_ptr, unsigned old_nu, unsigned new_nu) {
        unsigned i0 = index(old_nu), i1 = index(new_nu);
        if (i0 == i1) return old_ptr;
        if (free_list_[i1] != 0) {
            void* p = remove_node(i1);
            std::memcpy(p, old_ptr, bytes(new_nu));
            insert_node(old_ptr, i0);
            return p;
        }
        split_block(old_ptr, i0, i1);
        return old_ptr;
    }

    // Grows a symbol table of nu units by one unit; null when memory is out.
    void* expand_units(void* old_ptr, unsigned old_nu) {
        unsigned i = index(old_nu);
        if (i == index(old_nu + 1)) return old_ptr;
        void* p = alloc_units(i + 1);
        if (!p) return nullptr;
        std::memcpy(p, old_ptr, bytes(old_nu));
        insert_node(old_ptr, i);
        return p;
    }

    // Variant I only: the pieces its cut-off restoration uses.
    void special_free_unit(void* p);
    void* move_units_up(void* old_ptr, unsigned nu);
    void expand_text_area();
    uint32_t used_memory() const;

    uint8_t *lo_unit = nullptr, *hi_unit = nullptr, *text = nullptr, *units_start = nullptr;
    uint32_t glue_count = 0;

private:
    static constexpr uint32_t kEmpty = 0xFFFFFFFF;
    static uint32_t get32(const uint8_t* p) {
        uint32_t v;
        std::memcpy(&v, p, 4);
        return v;
    }
    static void put32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }

    void glue_linked();
    void glue_stamped();

    bool stamped_;
    std::unique_ptr<uint8_t[]> mem_;
    uint8_t* base_ = nullptr;
    uint32_t size_ = 0, align_ = 0;
    std::array<uint32_t, kNumIndexes> free_list_{};
    std::array<uint32_t, kNumIndexes> stamps_{};
    std::array<uint8_t, kNumIndexes> indx2units_{};
    std::array<uint8_t, 128> units2indx_{};
};

}  // namespace ombix::ppmd

namespace ombix::ppmd {

// Bytes for the range decoders. Reading past the end yields zeros and marks
// the stream as overrun: a sound stream never needs more than it has.
class ByteIn {
public:
    explicit ByteIn(ByteSourcePtr src) : src_(std::move(src)), in_(64 * 1024) {}
    uint8_t next() {
        if (!in_.used_up()) return in_.data[in_.pos++];
        return refill();
    }
    bool overrun() const { return overrun_; }
    const std::optional<IoError>& error() const { return error_; }

private:
    uint8_t refill() {
        if (!overrun_) {
            if (auto st = in_.refill(*src_); !st) error_ = st.error();
            else if (!in_.used_up()) return in_.data[in_.pos++];
        }
        overrun_ = true;
        return 0;
    }

    ByteSourcePtr src_;
    codec::InputBuffer in_;
    bool overrun_ = false;
    std::optional<IoError> error_;
};

// Bytes from an input its owner keeps: RAR 3 interleaves PPMd data with
// bit-coded LZ data in one stream, so one reader serves both. Past the end
// it yields zeros and the owner remembers the overrun.
class ByteFeed {
public:
    virtual uint8_t next() = 0;

protected:
    ~ByteFeed() = default;
};

// What the range decoders share: the code register, the division that
// starts each symbol, and the first four code bytes.
template <class In>
class RangeDecoderBase {
public:
    explicit RangeDecoderBase(In& in) : in_(in) {}
    uint32_t threshold(uint32_t total) {
        range_ /= total;
        if (range_ == 0) {  // no sound stream gets here
            bad_ = true;
            range_ = 1;
        }
        return code_ / range_;
    }
    bool bad() const { return bad_; }

protected:
    // False for the one code no encoder writes.
    bool read_code() {
        range_ = 0xFFFFFFFF;
        code_ = 0;
        for (int i = 0; i < 4; ++i) code_ = code_ << 8 | in_.next();
        return code_ < 0xFFFFFFFF;
    }

    In& in_;
    uint32_t range_ = 0, code_ = 0;
    bool bad_ = false;
};

// The 7z range decoder that variant H uses in 7z archives.
class RangeDecoder7z : public RangeDecoderBase<ByteIn> {
public:
    using RangeDecoderBase::RangeDecoderBase;
    bool init() { return in_.next() == 0 && read_code(); }
    void decode(uint32_t start, uint32_t size) {
        code_ -= start * range_;
        range_ *= size;
        normalize();
    }
    unsigned decode_bit(uint32_t size0) {
        uint32_t bound = (range_ >> 14) * size0;
        unsigned bit;
        if (code_ < bound) {
            bit = 0;
            range_ = bound;
        } else {
            bit = 1;
            code_ -= bound;
            range_ -= bound;
        }
        normalize();
        return bit;
    }

private:
    void normalize() {
        for (int i = 0; i < 2 && range_ < (1u << 24); ++i) {
            code_ = code_ << 8 | in_.next();
            range_ <<= 8;
        }
    }
};

// The carry-less range decoder of variant I, which RAR 3 uses with the
// variant H model. The code register is kept relative to the low end.
template <class In>
class CarrylessRangeDecoder : public RangeDecoderBase<In> {
public:
    using RangeDecoderBase<In>::RangeDecoderBase;
    bool init() {
        low_ = 0;
        return this->read_code();
    }
    void decode(uint32_t start, uint32_t size) {
        start *= this->range_;
        low_ += start;
        this->code_ -= start;
        this->range_ *= size;
        for (;;) {
            if ((low_ ^ (low_ + this->range_)) >= kTop) {
                if (this->range_ >= kBot) break;
                this->range_ = (0 - low_) & (kBot - 1);
            }
            if (this->range_ == 0) {  // only damaged data gets here; stop the loop
                this->bad_ = true;
                this->range_ = kBot;
                break;
            }
            this->code_ = this->code_ << 8 | this->in_.next();
            this->range_ <<= 8;
            low_ <<= 8;
        }
    }
    // The binary contexts' test: whether the next bit is the likely one.
    bool bit_is_zero(uint16_t prob) {
        this->range_ >>= 14;
        if (this->range_ == 0) {
            this->bad_ = true;
            this->range_ = 1;
        }
        return this->code_ / this->range_ < prob;
    }
    // A binary context's bit as RAR codes it: the likely bit has the
    // interval [0, size0) of 2^14.
    unsigned decode_bit(uint32_t size0) {
        if (bit_is_zero(static_cast<uint16_t>(size0))) {
            decode(0, size0);
            return 0;
        }
        decode(size0, (1u << 14) - size0);
        return 1;
    }

private:
    static constexpr uint32_t kTop = 1u << 24, kBot = 1u << 15;
    uint32_t low_ = 0;
};

using RangeDecoderI = CarrylessRangeDecoder<ByteIn>;
using RangeDecoderRar = CarrylessRangeDecoder<ByteFeed>;

// A context: its symbol count, frequency sum, table and shorter context.
// Variant H counts the symbols; variant I stores the count minus one and
// keeps flags beside it. A context with one symbol holds it in place of the
// sum and the table.
template <bool VariantI>
struct __attribute__((packed, may_alias)) Context;

template <>
struct __attribute__((packed, may_alias)) Context<false> {
    uint16_t num_stats;
    uint16_t summ_freq;
    uint32_t stats;
    uint32_t suffix;
    unsigned count() const { return num_stats; }
    void set_count(unsigned n) { num_stats = static_cast<uint16_t>(n); }
};

template <>
struct __attribute__((packed, may_alias)) Context<true> {
    uint8_t num_stats;
    uint8_t flags;  // 0x04 rescaled, 0x08 a symbol >= 0x40, 0x10 the context's own symbol >= 0x40
    uint16_t summ_freq;
    uint32_t stats;
    uint32_t suffix;
    unsigned count() const { return num_stats + 1u; }
    void set_count(unsigned n) { num_stats = static_cast<uint8_t>(n - 1); }
};

// The PPMd model of variant H (7z, order 2 to 64, restarted when the memory
// is full) or variant I revision 1 (ZIP, order 2 to 16, restarted or cut
// down when the memory is full).
template <bool VariantI>
class Model {
public:
    using Coder = std::conditional_t<VariantI, RangeDecoderI, RangeDecoder7z>;

    Model();
    bool allocate(uint32_t size) { return heap_.allocate(size); }
    void init(unsigned max_order, unsigned restore_method = 0);
    // A byte, -1 for the end mark, -2 for damaged data. The coder is
    // `Coder`, or for variant H also RAR's.
    template <class C>
    int decode(C& rc);

private:
    using Ctx = Context<VariantI>;
    static constexpr unsigned kMaxOrder = VariantI ? kMaxOrderI : kMaxOrderH;

    Ctx* ctx(uint32_t ref) const { return reinterpret_cast<Ctx*>(heap_.ptr(ref)); }
    State* stats(const Ctx* c) const { return heap_.state(c->stats); }
    static State* one_state(Ctx* c) { return reinterpret_cast<State*>(reinterpret_cast<uint8_t*>(c) + 2); }
    State* find(Ctx* c, uint8_t symbol) const;

    void restart();
    void memory_full(Ctx* c);
    Ctx* create_successors(bool skip, State* s1, Ctx* c);
    void update_model();
    void rescale();
    See* make_esc_freq(unsigned masked_count, uint32_t& esc);
    void next_context();
    void update1();
    void update1_0();
    void update_bin();
    void update2();
    uint16_t& bin_prob();

    // Variant I's restoration by cutting the tree down.
    void refresh(Ctx* c, unsigned old_nu, unsigned scale);
    uint32_t cut_off(Ctx* c, unsigned order);
    void restore_model(Ctx* c1);
    Ctx* reduce_order(State* s1, Ctx* c);

    Heap heap_;
    Ctx *min_ctx_ = nullptr, *max_ctx_ = nullptr;
    State* found_ = nullptr;
    unsigned order_fall_ = 0, init_esc_ = 0, prev_success_ = 0, max_order_ = 0, restore_method_ = 0;
    unsigned hi_bits_flag_ = 0;  // variant H
    int32_t run_length_ = 0, init_rl_ = 0;
    bool stuck_ = false;  // a cut-off that could not make room
    std::array<uint8_t, 260> ns2indx_{};
    std::array<uint8_t, 256> ns2bsindx_{};
    See dummy_see_;
    See see_[VariantI ? 24 : 25][VariantI ? 32 : 16];
    uint16_t bin_summ_[VariantI ? 25 : 128][64];
};

using ModelH = Model<false>;
using ModelI = Model<true>;

}  // namespace ombix::ppmd
