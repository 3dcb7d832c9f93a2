// Our bzip2 encoder: a table of inputs around the run-length and block
// edges, each read back by our reader, by libbz2 and by the bzip2 tool;
// concatenated streams; and the size against libbz2's on text.
#include <bzlib.h>
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "engine/codecs/bzip2/block_encoder.hpp"
#include "engine/codecs/encode.hpp"
#include "support/codec_util.hpp"

namespace ombix::bz2 {
namespace {

using Bytes = std::vector<uint8_t>;

// Level 1 keeps multi-block cases small: 100,000 bytes less libbz2's 19 of
// slack after the initial run-length coding.
constexpr size_t kCap1 = 99981;

// The standard fixes the sequence std::mt19937 gives for a seed, so the same bytes come back with
// every library and a failing case can be repeated.
Bytes random_bytes(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    Bytes out(n);
    for (auto& b : out) b = static_cast<uint8_t>(rng());
    return out;
}

// Random bytes none equal to the one before: the initial run-length coding
// leaves them as they are, so n of them fill n bytes of a block.
Bytes runless(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    Bytes out(n);
    for (size_t i = 0; i < n; ++i) {
        // Draws again until the byte differs from its left neighbour. The test of i comes first
        // because out[i - 1] would index outside the vector for the first byte.
        do out[i] = static_cast<uint8_t>(rng());
        while (i && out[i] == out[i - 1]);
    }
    return out;
}

Bytes text(size_t n, uint32_t seed) {
    static const char* words[] = {"archive", "the", "of", "block", "sort", "stream", "and", "Huffman",
                                  "table", "run", "selector", "a", "\n", "bzip2", "rotation", "42"};
    std::mt19937 rng(seed);
    std::string s;
    while (s.size() < n) {
        // The modulus must match the 16 entries of words. Whole words are added until n is
        // reached, so the resize below cuts the overshoot, perhaps inside a word.
        s += words[rng() % 16];
        s += ' ';
    }
    s.resize(n);
    return {s.begin(), s.end()};
}

Bytes periodic(size_t n, std::string_view period) {
    Bytes out(n);
    // The period must not be empty when n is above zero, since the index is taken modulo its size.
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(period[i % period.size()]);
    return out;
}

Bytes bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

Bytes repeat(size_t n, uint8_t c) { return Bytes(n, c); }

Bytes cat(Bytes a, const Bytes& b) { return test::concat(std::move(a), b); }

Bytes encode(const Bytes& in, int level) {
    Bytes out;
    EXPECT_TRUE(encode_stream(in, level, out));
    return out;
}

Bytes libbz2_decode(const Bytes& z, size_t expect) {
    // The spare byte keeps the buffer non-empty when nothing is expected, as libbz2 rejects a null
    // destination. It also lets output one byte too long arrive and fail the caller's comparison;
    // anything longer fails here with BZ_OUTBUFF_FULL.
    unsigned cap = static_cast<unsigned>(expect + 1);
    Bytes out(cap);
    int rc = BZ2_bzBuffToBuffDecompress(reinterpret_cast<char*>(out.data()), &cap,
                                        const_cast<char*>(reinterpret_cast<const char*>(z.data())),
                                        static_cast<unsigned>(z.size()), 0, 0);
    EXPECT_EQ(rc, BZ_OK);
    // A failed decode returns no bytes. For an empty input that equals the right answer, so the
    // check of rc above is what catches it.
    out.resize(rc == BZ_OK ? cap : 0);
    return out;
}

bool have_bzip2() {
    static const bool have = test::run("command -v bzip2").status == 0;
    return have;
}

// Our reader, and the bzip2 tool when present (its exit status is its
// integrity test).
void expect_reads_back(const Bytes& z, const Bytes& plain, const std::string& what) {
    auto ours = test::decode(z, CodecKind::Bzip2);
    EXPECT_FALSE(ours.open_error) << what;
    EXPECT_FALSE(ours.error) << what << ": " << (ours.error ? ours.error->text() : std::string());
    EXPECT_TRUE(ours.data == plain) << what << ": our reader";
    if (have_bzip2()) {
        EXPECT_TRUE(test::compress_with("bzip2 -dc", z) == plain) << what << ": bzip2 -dc";
    }
}

struct Case {
    const char* name;
    Bytes data;
    int level;
};

TEST(Bzip2Encoder, RoundTripsTheEdges) {
    if (!have_bzip2()) GTEST_LOG_(INFO) << "bzip2 is missing: checked by our reader and libbz2 only";
    // In the format, four equal bytes are followed by a count of 0 to 251 more. A run of 3 stays
    // as it is, 4 becomes five bytes with count 0, 255 is the longest single run, 256 leaves one
    // loose byte, and 259 is 255 + 4, so its second part needs a count too. The 260 b's of "runs
    // between bytes" split as 255 + 5. The run across the block edge starts when 2 of the 99,981
    // bytes are left.
    const std::vector<Case> cases = {
        {"empty", {}, 9},
        {"one byte", {'x'}, 9},
        {"run of 3", repeat(3, 'r'), 9},
        {"run of 4", repeat(4, 'r'), 9},
        {"run of 5", repeat(5, 'r'), 9},
        {"run of 255", repeat(255, 0), 9},
        {"run of 256", repeat(256, 0), 9},
        {"run of 259", repeat(259, 0xFF), 9},
        {"runs between bytes", cat(cat(Bytes{'a'}, repeat(4, 'b')), cat(Bytes{'b'}, repeat(255, 'b'))), 9},
        {"period 1", repeat(1 << 20, 'a'), 1},
        {"period 2", periodic(300000, "ab"), 1},
        {"period 7", periodic(300000, "abcdefg"), 1},
        {"period 7 odd length", periodic(kCap1 - 3, "abcdefg"), 1},
        {"two symbols at random", [] {
             Bytes b = random_bytes(50000, 3);
             for (auto& c : b) c = c & 1 ? 'y' : 'n';
             return b;
         }(), 9},
        {"random", random_bytes(250000, 1), 1},
        {"random level 9", random_bytes(1 << 20, 2), 9},
        {"text", text(400000, 5), 6},
        {"block exactly full", runless(kCap1, 7), 1},
        {"one byte past a full block", runless(kCap1 + 1, 8), 1},
        {"one byte short of a full block", runless(kCap1 - 1, 9), 1},
        {"run across the block edge", cat(runless(kCap1 - 2, 10), repeat(40, 'q')), 1},
        {"several blocks", text(2500000, 11), 1},
        // Blocks whose least rotation starts inside them, periodic or not.
        {"least rotation at the end", bytes_of("zyxwvutsrqa"), 9},
        {"least rotation inside a period", bytes_of("babababab"), 9},
        {"near-periodic", bytes_of("aabaabaabaaba"), 9},
        {"every byte value", [] {
             Bytes b;
             // Three passes over 0 to 255 give 768 bytes with no two neighbours equal, even where
             // 255 meets 0, so every symbol is in use and no run is coded.
             for (int k = 0; k < 3; ++k)
                 for (int c = 0; c < 256; ++c) b.push_back(static_cast<uint8_t>(c));
             return b;
         }(), 9},
    };
    for (const auto& c : cases) {
        Bytes z = encode(c.data, c.level);
        // The shortest stream is 4 header bytes, 6 of end magic and 4 of CRC. This must stop the
        // test on failure, because the next line indexes z[3].
        ASSERT_GE(z.size(), 14u) << c.name;
        EXPECT_EQ(z[3], '0' + c.level) << c.name;
        EXPECT_TRUE(libbz2_decode(z, c.data.size()) == c.data) << c.name << ": libbz2";
        expect_reads_back(z, c.data, c.name);
    }
}

TEST(Bzip2Encoder, EmptyInputIsTheCanonicalEmptyStream) {
    // "BZh9", the end magic and a combined CRC of 0, as bzip2 writes it.
    const Bytes expected = {'B', 'Z', 'h', '9', 0x17, 0x72, 0x45, 0x38, 0x50, 0x90, 0, 0, 0, 0};
    EXPECT_EQ(encode({}, 9), expected);
}

TEST(Bzip2Encoder, ConcatenatedStreamsReadAsOne) {
    Bytes a = text(700000, 21), b = random_bytes(150000, 22), c = periodic(120000, "xyz");
    Bytes z, plain;
    for (const Bytes* part : {&a, &b, &c}) {
        Bytes piece;
        // Each part goes through the public entry point as a complete stream. The result is not
        // given to libbz2_decode, whose one-shot call stops at the end of the first stream.
        ASSERT_TRUE(codec::bzip2_stream(*part, 1, piece).has_value());
        z = cat(std::move(z), piece);
        plain = cat(std::move(plain), *part);
    }
    expect_reads_back(z, plain, "three streams");
}

TEST(Bzip2Encoder, SizeStaysNearLibbz2) {
    for (const Bytes& plain : {text(3000000, 31), periodic(2000000, "abcdefghij0123")}) {
        Bytes ours = encode(plain, 9);
        // libbz2 asks for 1% plus 600 bytes of room beyond the input; 2% plus 1024 exceeds that,
        // so the call cannot run out of space. For 3,000,000 bytes this is 3,061,024. The call
        // then overwrites cap with the compressed size, which the last check compares against.
        unsigned cap = static_cast<unsigned>(plain.size() + plain.size() / 50 + 1024);
        Bytes ref(cap);
        ASSERT_EQ(BZ2_bzBuffToBuffCompress(reinterpret_cast<char*>(ref.data()), &cap,
                                           const_cast<char*>(reinterpret_cast<const char*>(plain.data())),
                                           static_cast<unsigned>(plain.size()), 9, 0, 30),
                  BZ_OK);
        EXPECT_LE(double(ours.size()), double(cap) * 1.01) << "ours " << ours.size() << " libbz2 " << cap;
    }
}

}  // namespace
}  // namespace ombix::bz2
