// LZ4 frames built by hand: every header field, checksum and frame kind,
// and the errors of each kind of damage.
#include <gtest/gtest.h>
#include <lz4.h>

#include "support/codec_util.hpp"
#include "engine/codecs/lz4.hpp"

namespace ombix::test {
namespace {

// Appends x low byte first whatever the host order, so the magic 0x184D2204 goes out as 04 22 4D
// 18.
void put32(std::vector<uint8_t>& v, uint32_t x) {
    for (int i = 0; i < 4; ++i) v.push_back(static_cast<uint8_t>(x >> (8 * i)));
}

// Settings that go into a frame as given, with no check that they agree with the data. The error
// tests rely on this to announce a wrong content size, version or block code in a frame that is
// otherwise well formed.
struct FrameOptions {
    bool linked = false;
    bool block_checksum = false;
    bool content_checksum = false;
    std::optional<uint64_t> content_size;
    bool dictionary = false;
    uint8_t block_code = 4;  // 64 KiB blocks
    uint8_t version = 1;
};

// Returns one bare LZ4 block with no size word or checksum; frame() and the legacy test add those.
// The buffer starts at the worst-case size from LZ4_compressBound, so incompressible data still
// fits, and is then cut to the bytes written.
std::vector<uint8_t> compress_block(const std::vector<uint8_t>& data) {
    std::vector<uint8_t> out(static_cast<size_t>(LZ4_compressBound(static_cast<int>(data.size()))));
    int n = LZ4_compress_default(reinterpret_cast<const char*>(data.data()), reinterpret_cast<char*>(out.data()),
                                 static_cast<int>(data.size()), static_cast<int>(out.size()));
    out.resize(static_cast<size_t>(n));
    return out;
}

// Builds the magic, flag byte, block size byte, optional fields and header checksum. With default
// options the flag byte is 0x40 | 0x20 = 0x60 and the block size byte is 4 << 4 = 0x40, making a
// header of 7 bytes.
std::vector<uint8_t> header(const FrameOptions& o) {
    std::vector<uint8_t> v;
    put32(v, 0x184D2204);
    uint8_t flg = static_cast<uint8_t>(o.version << 6);
    // The flag bit means independent blocks, the opposite sense of the option, so it is set when
    // linked is false.
    if (!o.linked) flg |= 0x20;
    if (o.block_checksum) flg |= 0x10;
    if (o.content_size) flg |= 0x08;
    if (o.content_checksum) flg |= 0x04;
    if (o.dictionary) flg |= 0x01;
    v.push_back(flg);
    v.push_back(static_cast<uint8_t>(o.block_code << 4));
    // The optional fields have a fixed order: the 64-bit content size, low word first, then the
    // dictionary id.
    if (o.content_size) {
        put32(v, static_cast<uint32_t>(*o.content_size));
        put32(v, static_cast<uint32_t>(*o.content_size >> 32));
    }
    if (o.dictionary) put32(v, 1234);
    // The checksum is the second-lowest byte of the hash over everything after the 4 magic bytes.
    // It must be added last, and because it is computed from whatever the options gave, a header
    // with a bad version still carries a matching checksum.
    v.push_back(static_cast<uint8_t>(Xxh32::of(std::span(v).subspan(4)) >> 8));
    return v;
}

// Raw blocks (compressed or stored) are given as they go into the frame.
struct Block {
    std::vector<uint8_t> bytes;
    bool stored = false;
};

// The content is used for the content checksum alone and is not compared with the blocks, so tests
// of damaged blocks can pass an empty one.
std::vector<uint8_t> frame(const FrameOptions& o, const std::vector<Block>& blocks, const std::vector<uint8_t>& content) {
    std::vector<uint8_t> v = header(o);
    for (const Block& b : blocks) {
        // The top bit of the size word marks a stored block: 3000 stored bytes give 0x80000BB8.
        put32(v, static_cast<uint32_t>(b.bytes.size()) | (b.stored ? 0x80000000u : 0));
        v.insert(v.end(), b.bytes.begin(), b.bytes.end());
        // The block checksum covers the bytes as they sit in the frame, compressed or not, while
        // the content checksum below covers the decoded data.
        if (o.block_checksum) put32(v, Xxh32::of(b.bytes));
    }
    // A size word of zero is the end mark. It has no block checksum, and the content checksum
    // comes right after it.
    put32(v, 0);
    if (o.content_checksum) put32(v, Xxh32::of(content));
    return v;
}

// Puts all the content in one block, so it must not exceed the block size in the options, 64 KiB
// by default.
std::vector<uint8_t> simple_frame(const std::vector<uint8_t>& content, FrameOptions o = {}) {
    return frame(o, {{compress_block(content)}}, content);
}

std::vector<uint8_t> skippable(uint32_t n, uint8_t low = 0) {
    std::vector<uint8_t> v;
    // Sixteen magics, 0x184D2A50 to 0x184D2A5F, mark skippable frames, so low must stay within 0
    // to 15.
    put32(v, 0x184D2A50 + low);
    put32(v, n);
    v.insert(v.end(), n, 0xAB);
    return v;
}

// A failed ASSERT leaves this helper but not the calling test, which goes on to its next line. The
// second one also guards the dereferences of d.error below it.
void expect_error(const Decoded& d, IoKind kind, const std::string& text) {
    ASSERT_FALSE(d.open_error);
    ASSERT_TRUE(d.error) << "expected: " << text;
    EXPECT_EQ(d.error->text(), text);
    EXPECT_EQ(d.error->kind(), kind);
}

TEST(Xxh32, PublishedValues) {
    EXPECT_EQ(Xxh32::of({}), 0x02CC5D05u);
    EXPECT_EQ(Xxh32::of(bytes("abc")), 0x32D153FFu);
    // Fed piecewise, across the 16-byte stripes.
    auto data = random_bytes(1000, 5);
    Xxh32 h;
    // Pieces of 7 bytes do not line up with 16-byte stripes, and 1000 = 142 * 7 + 6 leaves a short
    // last piece, which the min keeps inside the data.
    for (size_t i = 0; i < data.size(); i += 7) h.update(std::span(data).subspan(i, std::min<size_t>(7, data.size() - i)));
    EXPECT_EQ(h.digest(), Xxh32::of(data));
}

TEST(Lz4, FramesWithASkippableFrameBetween) {
    auto a = text_bytes(5000, 1), b = text_bytes(7000, 2);
    FrameOptions checked{.block_checksum = true, .content_checksum = true, .content_size = 7000};
    auto input = concat(concat(simple_frame(a), skippable(100, 0xF)), simple_frame(b, checked));
    Decoded d = decode(concat(input, skippable(0)), CodecKind::Lz4);
    ASSERT_FALSE(d.error) << d.error->text();
    EXPECT_EQ(d.data, concat(a, b));
}

TEST(Lz4, StoredAndEmptyBlocks) {
    auto a = text_bytes(3000, 1);
    // A stored block, then the one-byte compressed block 00, which holds nothing.
    auto input = frame({.content_checksum = true}, {{a, true}, {{0x00}}}, a);
    Decoded d = decode(input, CodecKind::Lz4);
    ASSERT_FALSE(d.error) << d.error->text();
    EXPECT_EQ(d.data, a);
}

TEST(Lz4, WhatIsNotAFrame) {
    auto a = text_bytes(3000, 1);
    expect_error(decode({}, CodecKind::Lz4), IoKind::UnexpectedEof, "LZ4 data is truncated");
    expect_error(decode(bytes("PK\x03\x04 not lz4"), CodecKind::Lz4), IoKind::InvalidData, "not an LZ4 stream");
    // Four stray bytes fill a whole magic word and can be rejected as such; the two in the next
    // case end before the word is complete, so they count as truncation. The first frame's data is
    // delivered both times.
    Decoded d = decode(concat(simple_frame(a), bytes("junk")), CodecKind::Lz4);
    expect_error(d, IoKind::InvalidData, "LZ4 data is corrupt: data after the last frame");
    EXPECT_EQ(d.data, a);
    d = decode(concat(simple_frame(a), bytes("ju")), CodecKind::Lz4);
    expect_error(d, IoKind::UnexpectedEof, "LZ4 data is truncated");
    EXPECT_EQ(d.data, a);
}

TEST(Lz4, ContentSizeMismatchComesAfterTheData) {
    auto a = text_bytes(999, 1);
    Decoded d = decode(simple_frame(a, {.content_size = 1000}), CodecKind::Lz4);
    expect_error(d, IoKind::InvalidData, "LZ4 data is corrupt: content size");
    EXPECT_EQ(d.data, a);
}

TEST(Lz4, HeaderErrors) {
    auto a = text_bytes(100, 1);
    auto bad_hc = simple_frame(a);
    // With no optional fields the checksum is byte 6, after four magic bytes, the flag byte and
    // the block size byte.
    bad_hc[6] ^= 0xFF;
    auto over = frame({}, {{std::vector<uint8_t>(65537, 'x'), true}}, {});
    auto cut_header = header({});
    cut_header.pop_back();
    struct Case {
        std::vector<uint8_t> input;
        IoKind kind;
        const char* text;
    };
    const Case cases[] = {
        {simple_frame(a, {.version = 2}), IoKind::InvalidData, "LZ4 data is corrupt: bad frame header"},
        {simple_frame(a, {.block_code = 3}), IoKind::InvalidData, "LZ4 data is corrupt: bad block size"},
        {bad_hc, IoKind::InvalidData, "LZ4 data is corrupt: frame header checksum"},
        {simple_frame(a, {.dictionary = true}), IoKind::Unsupported, "LZ4 frames with a dictionary are not supported"},
        {over, IoKind::InvalidData, "LZ4 data is corrupt: block too big"},
        {cut_header, IoKind::UnexpectedEof, "LZ4 data is truncated"},
    };
    for (const Case& c : cases) expect_error(decode(c.input, CodecKind::Lz4), c.kind, c.text);
    Decoded d = decode(simple_frame(a, {.dictionary = true}), CodecKind::Lz4);
    // The Unsupported kind must survive the conversion to an EngineError.
    EXPECT_EQ(EngineError::from_io(*d.error), EngineError::unsupported("LZ4 frames with a dictionary are not supported"));
}

TEST(Lz4, ChecksumAndBlockErrors) {
    auto a = text_bytes(5000, 1);
    FrameOptions o{.block_checksum = true, .content_checksum = true};
    auto good = simple_frame(a, o);
    auto bad_block_sum = good;
    // Counting back from the end, 4 bytes are the content checksum and 4 the end mark, so the
    // ninth is the last byte of the block checksum.
    bad_block_sum[good.size() - 9] ^= 1;  // the block checksum before the end mark
    auto bad_content_sum = good;
    bad_content_sum.back() ^= 1;
    // The first 0xFF asks for a literal run whose length continues while bytes are 0xFF, so the
    // length never ends within the block.
    std::vector<uint8_t> garbage(40, 0xFF);
    auto bad_block = frame({}, {{garbage}}, {});
    // A compressed block that decodes to one byte more than the 64 KiB maximum.
    auto too_big = frame({}, {{compress_block(std::vector<uint8_t>(65537, 'z'))}}, {});
    struct Case {
        std::vector<uint8_t> input;
        const char* text;
    };
    const Case cases[] = {
        {bad_block_sum, "LZ4 data is corrupt: block checksum"},
        {bad_content_sum, "LZ4 data is corrupt: content checksum"},
        {bad_block, "LZ4 data is corrupt: bad block"},
        {too_big, "LZ4 data is corrupt: block too big"},
    };
    for (const Case& c : cases) expect_error(decode(c.input, CodecKind::Lz4), IoKind::InvalidData, c.text);
    Decoded d = decode(bad_content_sum, CodecKind::Lz4);
    EXPECT_EQ(d.data, a);  // delivered before the error
}

TEST(Lz4, LegacyFrames) {
    auto a = text_bytes(5000, 1), b = text_bytes(3000, 2);
    std::vector<uint8_t> legacy;
    // A legacy frame is this magic followed by size and block pairs, with no flags, checksums or
    // end mark. It ends at the end of the input or where a size word turns out to be another
    // frame's magic.
    put32(legacy, 0x184C2102);
    auto block = compress_block(a);
    put32(legacy, static_cast<uint32_t>(block.size()));
    legacy.insert(legacy.end(), block.begin(), block.end());

    Decoded d = decode(legacy, CodecKind::Lz4);
    ASSERT_FALSE(d.error) << d.error->text();
    EXPECT_EQ(d.data, a);
    // A current frame and a second legacy frame follow the first.
    d = decode(concat(concat(legacy, simple_frame(b)), legacy), CodecKind::Lz4);
    ASSERT_FALSE(d.error) << d.error->text();
    EXPECT_EQ(d.data, concat(concat(a, b), a));
    // A size word above the largest block that is no frame magic.
    auto bad = legacy;
    put32(bad, 0x7FFFFFFF);
    expect_error(decode(bad, CodecKind::Lz4), IoKind::InvalidData, "LZ4 data is corrupt: bad legacy block");
    // Cut inside a block.
    expect_error(decode(std::vector<uint8_t>(legacy.begin(), legacy.end() - 3), CodecKind::Lz4),
                 IoKind::UnexpectedEof, "LZ4 data is truncated");
}

TEST(Lz4, LegacyThenCurrentFromTheTool) {
    OMBIX_REQUIRE_TOOL("lz4");
    auto a = text_bytes(300000, 1), b = text_bytes(200000, 2);
    Decoded d = decode(concat(compress_with("lz4 -q -c -l", a), compress_with("lz4 -q -c", b)), CodecKind::Lz4);
    ASSERT_FALSE(d.error) << d.error->text();
    EXPECT_EQ(d.data, concat(a, b));
}

// Matches reach into the previous block while output buffers of 4 MiB
// are handed over in between.
TEST(Lz4, LinkedBlocksAcrossOutputBuffers) {
    OMBIX_REQUIRE_TOOL("lz4");
    // At 9 MiB the output spans more than two buffers of 4 MiB.
    auto a = text_bytes(9u << 20, 4);
    // -BD links the blocks, and -B4 and -B7 choose 64 KiB and 4 MiB blocks. The last command
    // leaves the large blocks independent.
    for (const char* cmd : {"lz4 -q -c -BD -B4", "lz4 -q -c -BD -B7", "lz4 -q -c -B7"}) {
        Decoded d = decode(compress_with(cmd, a), CodecKind::Lz4, 1000003);
        ASSERT_FALSE(d.error) << cmd << ": " << d.error->text();
        EXPECT_TRUE(d.data == a) << cmd;
    }
}

}  // namespace
}  // namespace ombix::test
