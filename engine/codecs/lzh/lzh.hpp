// The LZH-family decoder of LHA and ARJ entries: LZ77 over a sliding
// window with three ways of coding the symbols. Static Huffman codes sent
// in blocks (LHA -lh4- to -lh7-, ARJ methods 1 to 3), the adaptive Huffman
// tree of LZHUF (LHA -lh1-), and the fixed variable-length codes of ARJ
// method 4. One decoder reads one entry: it delivers exactly the declared
// size and never reads past the packed data it is given.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "engine/codecs/bit_input.hpp"
#include "engine/io/io.hpp"

namespace ombix::lzh {

enum class Variant : uint8_t { Static, Adaptive, ArjFast };

// How one entry's data is coded.
struct Params {
    Variant variant = Variant::Static;
    unsigned np = 0;     // position codes (static Huffman)
    unsigned pbit = 0;   // width of the position-code count field
    unsigned window_bits = 13;
    uint8_t fill = 0x20;  // the window's bytes before the data starts

    // LHA -lh4- to -lh7- by dictionary bits 12, 13, 15, 16.
    static Params lha_static(unsigned dict_bits);
    // LHA -lh1-.
    static Params lha_dynamic();
    // ARJ methods 1 to 3.
    static Params arj_static();
    // ARJ method 4.
    static Params arj_fast();
};

struct StaticTables;
struct AdaptiveTree;

// A byte source of one entry's decoded bytes. `packed` is already limited
// to the entry's packed size. Failures are invalid-data I/O errors
// ("compressed data is cut short", "bad Huffman table", "bad Huffman
// code"); read failures of `packed` pass through. Distances that reach
// before the start of the data read the window's initial bytes, as the
// encoders assume. Not thread-safe; all memory is taken at construction.
class LzhDecoder final : public DecoderSource {
public:
    LzhDecoder(ByteSourcePtr packed, const Params& params, uint64_t size);
    ~LzhDecoder() override;

private:
    size_t produce(std::span<uint8_t> out) override;
    // One symbol: a literal into out (returns true) or a pending match.
    bool decode_static(uint8_t& literal);
    bool decode_adaptive(uint8_t& literal);
    bool decode_fast(uint8_t& literal);
    bool read_block_header();

    Params params_;
    MsbBitInput bits_;
    std::unique_ptr<StaticTables> st_;
    std::unique_ptr<AdaptiveTree> ad_;
    std::unique_ptr<uint8_t[]> window_;
    size_t mask_;
    uint64_t pos_ = 0;
    uint64_t remaining_;
    uint32_t pending_ = 0;
    uint32_t distance_ = 0;
};

// Builds the lookup table of a canonical LZH code: codes up to
// `table_bits` long fill 2^(table_bits - length) entries, longer ones walk
// a tree from the entry through `left`/`right` (node numbers from n up,
// arrays of 2n entries). False when the lengths are no complete prefix
// code or a length exceeds 16. Exposed for tests.
bool make_table(std::span<const uint8_t> lengths, unsigned table_bits, std::span<uint16_t> table,
                std::span<uint16_t> left, std::span<uint16_t> right);

// Follows a code longer than the table's width through the tree built by
// make_table. `c` is the table entry, `bits` the bit buffer (next bit at
// the top), `first` the mask of the first bit after the table's width.
// Returns n or more on a broken path.
inline unsigned walk_tree(unsigned c, unsigned n, uint64_t bits, uint64_t first, unsigned max_steps,
                          const uint16_t* left, const uint16_t* right) {
    for (unsigned steps = 0; c >= n; ++steps, first >>= 1) {
        if (c >= 2 * n || steps == max_steps) return 0xFFFF;
        c = (bits & first) ? right[c] : left[c];
    }
    return c;
}

}  // namespace ombix::lzh
