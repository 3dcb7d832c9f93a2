// The native versions of RAR 3's standard VM filters on small blocks
// worked out by hand, and the registers each one refuses.
#include <gtest/gtest.h>

#include <vector>

#include "engine/codecs/rar/rar3_filters.hpp"

namespace ombix::codec::rar::v3 {
namespace {

std::vector<uint8_t> run(FilterType type, std::vector<uint8_t> block, std::array<uint32_t, 7> regs = {},
                         uint32_t file_offset = 0) {
    const auto length = static_cast<uint32_t>(block.size());
    block.resize(2 * block.size() + 8);
    FilterParams p{type, regs};
    auto at = run_filter(p, block.data(), length, file_offset);
    EXPECT_TRUE(at);
    if (!at) return {};
    return {block.begin() + *at, block.begin() + *at + length};
}

TEST(Rar3Filters, X86CallTargetsBecomeRelative) {
    const std::vector<uint8_t> in = {0xE8, 0x05, 0x01, 0x00, 0x00,   // absolute 0x105 at offset 1
                                     0xE8, 0xFF, 0xFF, 0xFF, 0xFF,   // -1: wraps into the 16 MiB file
                                     0xE9, 0x05, 0x00, 0x00, 0x00, 0x00};
    EXPECT_EQ(run(FilterType::E8, in), (std::vector<uint8_t>{0xE8, 0x04, 0x01, 0x00, 0x00, 0xE8, 0xFF, 0xFF, 0xFF,
                                                             0x00, 0xE9, 0x05, 0x00, 0x00, 0x00, 0x00}));
    // The file offset counts; E8E9 converts jumps too.
    EXPECT_EQ(run(FilterType::E8E9, in, {}, 0x100),
              (std::vector<uint8_t>{0xE8, 0x04, 0x00, 0x00, 0x00, 0xE8, 0xFF, 0xFF, 0xFF, 0x00, 0xE9, 0xFA, 0xFE, 0xFF,
                                    0xFF, 0x00}));
}

TEST(Rar3Filters, DeltaInterleavesChannels) {
    EXPECT_EQ(run(FilterType::Delta, {1, 2, 3, 10, 20, 30}, {2}), (std::vector<uint8_t>{255, 246, 253, 226, 250, 196}));
}

TEST(Rar3Filters, RgbAddsGreenBack) {
    // One line wide enough that no pixel has one above it.
    EXPECT_EQ(run(FilterType::Rgb, {0xFF, 0xFE, 0xF0, 0x01, 0x10, 0x20}, {6 + 3, 0}),
              (std::vector<uint8_t>{0x11, 0x10, 0x00, 0x12, 0x0F, 0xDF}));
}

TEST(Rar3Filters, AudioPredictsFromThePreviousSample) {
    EXPECT_EQ(run(FilterType::Audio, {5, 3}, {1}), (std::vector<uint8_t>{0xFB, 0xF8}));
}

void set_bits(std::vector<uint8_t>& d, unsigned pos, unsigned count, uint32_t v) {
    for (unsigned i = 0; i < count; ++i) {
        const unsigned bit = pos + i;
        d[bit / 8] = static_cast<uint8_t>((d[bit / 8] & ~(1u << (bit % 8))) | (((v >> i) & 1) << (bit % 8)));
    }
}

uint32_t get_bits(const std::vector<uint8_t>& d, unsigned pos, unsigned count) {
    uint32_t v = 0;
    for (unsigned i = 0; i < count; ++i) v |= ((d[(pos + i) / 8] >> ((pos + i) % 8)) & 1u) << i;
    return v;
}

TEST(Rar3Filters, ItaniumBranchTargetsCountBundles) {
    std::vector<uint8_t> in(32, 0);
    in[0] = 0x10;                       // template 0x10: only slot 2 can branch
    set_bits(in, 2 * 41 + 5 + 37, 4, 5);  // its opcode: IP-relative branch
    set_bits(in, 2 * 41 + 5 + 13, 20, 0x10);
    const auto out = run(FilterType::Itanium, in, {}, 0x20);  // bundle 2 of the file
    EXPECT_EQ(get_bits(out, 2 * 41 + 5 + 13, 20), 0x0Eu);
    EXPECT_EQ(get_bits(out, 2 * 41 + 5 + 37, 4), 5u);
    EXPECT_EQ(out[0], 0x10);
    // Slot 0 is not a branch slot of this template: unchanged.
    std::vector<uint8_t> other = in;
    set_bits(other, 2 * 41 + 5 + 37, 4, 4);
    EXPECT_EQ(run(FilterType::Itanium, other, {}, 0x20), other);
}

TEST(Rar3Filters, RegistersOutOfRangeAreRefused) {
    struct Case {
        FilterType type;
        std::array<uint32_t, 7> regs;
        uint32_t length;
    };
    const Case cases[] = {
        {FilterType::Delta, {0}, 16},          {FilterType::Delta, {2000}, 16},
        {FilterType::Audio, {0}, 16},          {FilterType::Audio, {129}, 16},
        {FilterType::Rgb, {2, 0}, 16},         {FilterType::Rgb, {9, 3}, 16},
        {FilterType::Rgb, {100, 0}, 16},       {FilterType::Delta, {1}, 0x20001},
        {FilterType::E8, {}, 0x40001},
    };
    std::vector<uint8_t> mem(2 * 0x40001 + 8);
    for (const Case& c : cases) {
        EXPECT_FALSE(run_filter({c.type, c.regs}, mem.data(), c.length, 0))
            << static_cast<int>(c.type) << " r0=" << c.regs[0] << " length=" << c.length;
    }
}

TEST(Rar3Filters, OnlyKnownProgramsAreRecognised) {
    std::vector<uint8_t> program(53, 0x5A);
    program[0] = 0;  // XOR of 52 equal bytes: 0
    EXPECT_FALSE(identify_filter(program));  // right length, wrong CRC
    program[0] = 1;
    EXPECT_FALSE(identify_filter(program));  // fails its check byte
    EXPECT_FALSE(identify_filter({}));
}

}  // namespace
}  // namespace ombix::codec::rar::v3
