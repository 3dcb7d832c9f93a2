// The LZX decoder on streams of known content from the test writer:
// every block type, trees sent as changes, repeated offsets, the largest
// distances of each window, blocks across frames, E8 translation, and the
// damaged streams that must fail with their reason.
#include <gtest/gtest.h>

#include <random>

#include "codecs/lzx/lzx_writer.hpp"
#include "engine/codecs/lzx.hpp"
#include "support/test_util.hpp"

using namespace ombix;
using namespace ombix::lzxtest;

namespace {

// The bytes the tokens stand for.
std::vector<uint8_t> expand(const std::vector<Token>& tokens, std::vector<uint8_t> out = {}) {
    for (const Token& t : tokens) {
        if (t.len == 0) {
            out.push_back(t.byte);
            continue;
        }
        for (unsigned i = 0; i < t.len; ++i) out.push_back(out[out.size() - t.off]);
    }
    return out;
}

// Decodes every frame; the error text of the first failure.
struct Decoded {
    std::vector<uint8_t> bytes;
    std::string error;
};
Decoded decode(unsigned window_bits, const std::vector<std::pair<std::vector<uint8_t>, size_t>>& frames) {
    lzx::LzxDecoder d(window_bits);
    Decoded out;
    for (const auto& [chunk, size] : frames) {
        auto r = d.decode_frame(chunk, size);
        if (!r) {
            out.error = r.error().text();
            return out;
        }
        out.bytes.insert(out.bytes.end(), r->begin(), r->end());
    }
    return out;
}

// Literals and matches over text: short and long matches, the three
// repeated offsets, and distances up to `max_off`.
std::vector<Token> tokens_for(size_t n, uint32_t max_off, uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<Token> t;
    size_t made = 0;
    uint32_t recent[3] = {1, 1, 1};
    while (made < n) {
        unsigned pick = rng() % 10;
        if (made < 16 || pick < 4) {
            t.push_back(Token::lit(static_cast<uint8_t>('a' + rng() % 26)));
            ++made;
            continue;
        }
        unsigned len = pick < 8 ? 2 + rng() % 7 : 9 + rng() % 249;
        uint32_t off = pick == 8 ? recent[rng() % 3] : 1 + rng() % static_cast<uint32_t>(std::min<size_t>(made, max_off));
        if (off > made) off = 1;
        len = static_cast<unsigned>(std::min<size_t>(len, n - made));
        if (len < 2) {
            t.push_back(Token::lit('z'));
            ++made;
            continue;
        }
        t.push_back(Token::match(len, off));
        recent[2] = recent[1];
        recent[1] = recent[0];
        recent[0] = off;
        made += len;
    }
    return t;
}

TEST(Lzx, VerbatimAndAlignedBlocksAcrossFramesInEveryWindow) {
    for (unsigned bits = lzx::kMinWindowBits; bits <= lzx::kMaxWindowBits; ++bits) {
        SCOPED_TRACE(bits);
        const uint32_t window = 1u << bits;
        // The first block reaches the far end of the window only once it
        // has been filled; the second is aligned-offset, its trees sent as
        // changes of the first's.
        // The farthest a match reaches is the window less 3 bytes.
        std::vector<Token> first = tokens_for(window + 70000, window - 3, bits);
        std::vector<Token> second = tokens_for(50000, std::min(40000u, window - 3), bits + 100);
        LzxWriter w(bits);
        w.compressed(first);
        w.compressed(second, true);
        std::vector<uint8_t> want = expand(second, expand(first));
        Decoded got = decode(bits, w.frames());
        ASSERT_EQ(got.error, "");
        ASSERT_EQ(got.bytes.size(), want.size());
        EXPECT_TRUE(got.bytes == want);
    }
}

TEST(Lzx, LongestMatchesAndFarthestDistance) {
    const unsigned bits = 21;
    std::vector<Token> t;
    for (int i = 0; i < 300; ++i) t.push_back(Token::lit(static_cast<uint8_t>(i * 7)));
    t.push_back(Token::match(257, 300));  // the longest match
    std::vector<uint8_t> filler = test::random_bytes((1u << 21) - 300, 5);
    for (uint8_t b : filler) t.push_back(Token::lit(b));
    const uint32_t far = (1u << 21) - 3;  // the farthest distance
    t.push_back(Token::match(100, far));
    t.push_back(Token::match(9, far));  // the same again: repeated offset
    LzxWriter w(bits);
    w.compressed(t, true);
    Decoded got = decode(bits, w.frames());
    ASSERT_EQ(got.error, "");
    EXPECT_TRUE(got.bytes == expand(t));
}

TEST(Lzx, UncompressedBlocksOfOddLengthAcrossFramesThenCompressed) {
    const std::vector<uint8_t> raw = test::random_bytes(70001, 3);  // odd: a pad byte follows
    std::vector<Token> t = tokens_for(5000, 5000, 9);
    t.insert(t.begin(), Token::match(40, 60001));  // reaches into the stored bytes
    LzxWriter w(16);
    w.stored(raw);
    w.compressed(t);
    w.stored(std::span(raw).first(32767));
    std::vector<uint8_t> want = raw;
    want = expand(t, want);
    want.insert(want.end(), raw.begin(), raw.begin() + 32767);
    Decoded got = decode(16, w.frames());
    ASSERT_EQ(got.error, "");
    EXPECT_TRUE(got.bytes == want);
}

TEST(Lzx, StoredBlockEndingOnAFrameBoundaryHasItsPadInTheNextFrame) {
    std::vector<uint8_t> raw = test::random_bytes(32768 - 12 - 5, 4);
    raw.push_back(1);  // odd length
    LzxWriter w(15);
    w.compressed({Token::lit('a'), Token::lit('b'), Token::lit('c'), Token::lit('d')}, false, true);
    w.stored(raw);
    w.stored(std::span(raw).first(101));
    Decoded got = decode(15, w.frames());
    ASSERT_EQ(got.error, "");
    std::vector<uint8_t> want = {'a', 'b', 'c', 'd'};
    want.insert(want.end(), raw.begin(), raw.end());
    want.insert(want.end(), raw.begin(), raw.begin() + 101);
    EXPECT_TRUE(got.bytes == want);
}

TEST(Lzx, E8OperandsTurnBackIntoRelativeOnes) {
    // E8 at 5: absolute 100 -> 100 - 5. E8 at 12: absolute -3 -> -3 + size.
    // E8 at 20: 5000 is past the translation size: kept. E8 at 31: in the
    // last ten bytes: kept.
    std::vector<uint8_t> raw(40, 0x90);
    auto put = [&](size_t at, uint32_t v) {
        raw[at] = 0xE8;
        for (int i = 0; i < 4; ++i) raw[at + 1 + i] = static_cast<uint8_t>(v >> (8 * i));
    };
    put(5, 100);
    put(12, static_cast<uint32_t>(-3));
    put(20, 5000);
    put(31, 7);
    LzxWriter w(15, 1000);
    w.stored(raw);
    Decoded got = decode(15, w.frames());
    ASSERT_EQ(got.error, "");
    std::vector<uint8_t> want = raw;
    auto set = [&](size_t at, uint32_t v) {
        for (int i = 0; i < 4; ++i) want[at + 1 + i] = static_cast<uint8_t>(v >> (8 * i));
    };
    set(5, 95);
    set(12, 997);
    EXPECT_TRUE(got.bytes == want);
}

TEST(Lzx, E8OperandsArePassedOverAndCountedAcrossFrames) {
    // E8 at 3 with an operand of E8 bytes: out of range, kept, and its
    // operand is no call. E8 at 32768 + 5, in the second frame: its
    // position counts from the start of the data.
    std::vector<uint8_t> raw(32768 + 40, 0x90);
    auto put = [&](size_t at, uint32_t v) {
        raw[at] = 0xE8;
        for (int i = 0; i < 4; ++i) raw[at + 1 + i] = static_cast<uint8_t>(v >> (8 * i));
    };
    put(3, 0xE8E8E8E8);
    put(32768 + 5, 40000);
    LzxWriter w(16, 1000000);
    w.stored(raw);
    Decoded got = decode(16, w.frames());
    ASSERT_EQ(got.error, "");
    std::vector<uint8_t> want = raw;
    const uint32_t rel = 40000 - (32768 + 5);
    for (int i = 0; i < 4; ++i) want[32768 + 6 + i] = static_cast<uint8_t>(rel >> (8 * i));
    EXPECT_TRUE(got.bytes == want);
}

// Damaged streams end with the reason, never a crash.
TEST(Lzx, DamagedStreamsFailWithTheirReason) {
    auto header_only = [](unsigned type, uint32_t size) {
        BitWriter b;
        b.put(0, 1);
        b.put(type, 3);
        b.put(size, 24);
        b.put(0, 16);
        return b.take();
    };
    auto literals = [](size_t n) {
        LzxWriter w(15);
        std::vector<Token> t(n, Token::lit('x'));
        w.compressed(t, false, true);
        return w.frames();
    };
    struct Case {
        const char* what;
        std::vector<std::pair<std::vector<uint8_t>, size_t>> frames;
        std::string error;
    };
    std::vector<Case> cases;
    cases.push_back({"block type 0", {{header_only(0, 10), 10}}, "block type 0 is invalid"});
    cases.push_back({"block type 5", {{header_only(5, 10), 10}}, "block type 5 is invalid"});
    cases.push_back({"empty block", {{header_only(1, 0), 10}}, "block size 0 is invalid"});
    {
        // A pretree whose lengths do not make a code.
        BitWriter b;
        b.put(0, 1);
        b.put(1, 3);
        b.put(10, 24);
        for (int i = 0; i < 20; ++i) b.put(1, 4);
        b.put(0, 32);
        cases.push_back({"oversubscribed pretree", {{b.take(), 10}}, "encountered invalid path lengths"});
    }
    {
        auto f = literals(100);
        f[0].first.resize(f[0].first.size() / 2);
        cases.push_back({"cut short", f, "reached end of chunk without fully decoding it"});
    }
    {
        auto f = literals(100);
        f[0].second = 101;
        cases.push_back({"a frame longer than its bits", f, "reached end of chunk without fully decoding it"});
    }
    cases.push_back({"frame too long", {{header_only(3, 10), 40000}}, "tried reading a chunk longer than 32768 bytes"});
    {
        LzxWriter w(15);
        w.reach_before_start = true;
        w.compressed({Token::lit('a'), Token::lit('b'), Token::match(2, 3)}, false, true);
        cases.push_back({"match before the start", w.frames(), "match distance 3 reaches before the start of the data"});
    }
    {
        LzxWriter w(15);
        w.compressed({Token::lit('a'), Token::lit('b'), Token::match(12, 1)}, false, true);
        cases.push_back({"long match without a length tree", w.frames(), "encountered empty decode tree"});
    }
    {
        // Two blocks, the first of 3 bytes; the match in it is 4 long.
        LzxWriter w(15);
        w.compressed({Token::lit('a'), Token::lit('b'), Token::lit('c'), Token::lit('d'), Token::match(4, 2)});
        auto f = w.frames();
        // Patch the block size (bits 4 to 27) from 8 to 6.
        BitWriter b;
        b.put(0, 1);
        b.put(1, 3);
        b.put(6, 24);
        auto head = b.take();
        // Stream bits 16 to 23 are byte 3, bits 24 to 27 the top of byte 2.
        f[0].first[0] = head[0];
        f[0].first[1] = head[1];
        f[0].first[3] = head[3];
        f[0].first[2] = static_cast<uint8_t>((f[0].first[2] & 0x0F) | (head[2] & 0xF0));
        f[0].second = 8;
        cases.push_back({"match past the block", f, "read more items than available in the block in a single step"});
    }
    for (const Case& c : cases) {
        Decoded got = decode(15, c.frames);
        EXPECT_EQ(got.error, c.error) << c.what;
    }
}

// Random bytes as a stream: whatever happens, no crash and no hang, and
// a decoder that failed keeps failing.
TEST(Lzx, RandomBytesNeverCrash) {
    std::mt19937 rng(7);
    for (int round = 0; round < 300; ++round) {
        lzx::LzxDecoder d(15 + round % 7);
        for (int frame = 0; frame < 4; ++frame) {
            std::vector<uint8_t> chunk = test::random_bytes(1 + rng() % 3000, rng());
            auto r = d.decode_frame(chunk, 1 + rng() % 32768);
            if (!r) {
                EXPECT_FALSE(d.decode_frame(chunk, 10));
                break;
            }
        }
    }
}

}  // namespace
