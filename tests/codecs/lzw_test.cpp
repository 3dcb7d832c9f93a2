// .Z streams: code streams built by hand for the rare paths, and the
// compress tool for tables that fill and CLEAR codes.
#include <gtest/gtest.h>

#include "support/codec_util.hpp"
#include "engine/codecs/lzw.hpp"

namespace ombix::test {
namespace {

// A .Z stream of 9-bit codes after the given flags byte.
std::vector<uint8_t> z_stream(uint8_t flags, const std::vector<uint32_t>& codes) {
    std::vector<uint8_t> v = {0x1F, 0x9D, flags};
    uint32_t acc = 0, bits = 0;
    for (uint32_t c : codes) {
        acc |= c << bits;
        bits += 9;
        while (bits >= 8) {
            v.push_back(static_cast<uint8_t>(acc));
            acc >>= 8;
            bits -= 8;
        }
    }
    if (bits > 0) v.push_back(static_cast<uint8_t>(acc));
    return v;
}

TEST(Lzw, HandBuiltCodeStreams) {
    struct Case {
        const char* label;
        std::vector<uint8_t> input;
        std::string output;
        const char* error;  // null: ends cleanly
    };
    const Case cases[] = {
        // Without block mode the first new string is 256.
        {"plain", z_stream(0x10, {'a', 'b', 256, 256}), "ababab", nullptr},
        // A code defined by itself: a string followed by its first byte.
        {"self", z_stream(0x10, {'a', 256, 'a'}), "aaaa", nullptr},
        {"self in block mode", z_stream(0x90, {'x', 'y', 258, 257}), "xyyyxy", nullptr},
        {"first code", z_stream(0x90, {300}), "", ".Z data is corrupt: first code is not a byte"},
        {"out of range", z_stream(0x90, {'a', 'b', 400}), "ab", ".Z data is corrupt: code out of range"},
        {"clean end", {0x1F, 0x9D, 0x90, 'a', 0x00}, "a", nullptr},
        {"cut code", {0x1F, 0x9D, 0x90, 'a'}, "", ".Z data is truncated"},
        {"header only", {0x1F, 0x9D, 0x90}, "", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Decoded d = decode(c.input, CodecKind::Compress);
        ASSERT_FALSE(d.open_error) << d.open_error->debug();
        EXPECT_EQ(std::string(d.data.begin(), d.data.end()), c.output);
        if (c.error) {
            ASSERT_TRUE(d.error);
            EXPECT_EQ(d.error->text(), c.error);
        } else {
            EXPECT_FALSE(d.error) << d.error->text();
        }
    }
}

TEST(Lzw, ErrorKinds) {
    Decoded d = decode({0x1F, 0x9D, 0x90, 'a'}, CodecKind::Compress);
    EXPECT_EQ(d.error->kind(), IoKind::UnexpectedEof);
    d = decode(z_stream(0x90, {300}), CodecKind::Compress);
    EXPECT_EQ(d.error->kind(), IoKind::InvalidData);
}

// The header's 9-bit limit is read as 10 bits: a 10-bit stream with its
// header changed to 9 decodes the same, widening to 10 bits.
TEST(Lzw, NineBitHeaderWidensToTen) {
    OMBIX_REQUIRE_TOOL("compress");
    auto original = concat(text_bytes(40000, 1), random_bytes(5000, 2));
    auto packed = compress_with("compress -c -b10", original);
    ASSERT_EQ(packed[2] & 0x1F, 10);
    packed[2] = static_cast<uint8_t>((packed[2] & 0xE0) | 9);
    Decoded d = decode(packed, CodecKind::Compress);
    ASSERT_FALSE(d.error) << d.error->text();
    EXPECT_EQ(d.data, original);
}

// Tables fill, CLEAR codes restart them; every width from 10 to 16, read
// in sizes that cut strings anywhere.
TEST(Lzw, FullTablesAndClearCodes) {
    OMBIX_REQUIRE_TOOL("compress");
    auto original = concat(concat(text_bytes(150000, 3), random_bytes(120000, 4)), text_bytes(150000, 5));
    for (int bits = 10; bits <= 16; ++bits) {
        auto packed = compress_with("compress -c -b" + std::to_string(bits), original);
        for (size_t chunk : {size_t{1} << 20, size_t{13}}) {
            Decoded d = decode(packed, CodecKind::Compress, chunk, 4099);
            ASSERT_FALSE(d.error) << bits << " bits: " << d.error->text();
            EXPECT_TRUE(d.data == original) << bits << " bits, reads of " << chunk;
        }
    }
}

// A stream cut anywhere either ends cleanly at a code boundary or fails
// as truncated; what it delivered is always a prefix of the original.
TEST(Lzw, CutStreamsGiveAPrefix) {
    OMBIX_REQUIRE_TOOL("compress");
    auto original = text_bytes(20000, 6);
    auto packed = compress_with("compress -c", original);
    for (size_t cut = 3; cut < packed.size(); cut += 97) {
        Decoded d = decode(std::vector<uint8_t>(packed.begin(), packed.begin() + static_cast<ptrdiff_t>(cut)),
                           CodecKind::Compress);
        if (d.error) {
            EXPECT_EQ(d.error->text(), ".Z data is truncated");
        }
        ASSERT_LE(d.data.size(), original.size());
        EXPECT_TRUE(std::equal(d.data.begin(), d.data.end(), original.begin())) << "cut at " << cut;
    }
}

}  // namespace
}  // namespace ombix::test
