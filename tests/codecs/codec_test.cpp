// Every stream codec against its own Debian tool: round trips, several
// members or frames, truncated and damaged input, and the errors readers see.
#include <gtest/gtest.h>
#include <zlib.h>

#include <dirent.h>

#include "engine/codecs/codec.hpp"
#include "support/codec_util.hpp"
#include "engine/codecs/inflate.hpp"
#include "engine/codecs/xz.hpp"

namespace ombix::test {
namespace {

// One row per way of running a compressor; each TEST_P below runs once for each row. The last
// three fields choose which checks apply, so a format without concatenation or a checksum shares
// the same tests.
struct Tool {
    const char* name;     // test label
    const char* program;  // needed on PATH
    const char* command;  // compresses stdin to stdout
    CodecKind kind;
    bool concatenates;     // several members/frames decode as one
    const char* truncated; // text of a cut stream's error (kind unexpected end); null: no check
    bool checked = true;   // carries a checksum, so damage cannot pass unnoticed
};

// GoogleTest finds this overload through the argument's namespace and prints the row's label in
// failure messages; without it the struct would be dumped as raw bytes.
void PrintTo(const Tool& t, std::ostream* os) { *os << t.name; }

// One program may fill several rows, since its options change the layout the decoder meets:
// --block-size=65536, for example, splits xz output into 64 KiB blocks. A null error text, as for
// bzip2, still leaves a cut stream having to fail, but leaves its kind and wording open.
const Tool kTools[] = {
    {"gzip", "gzip", "gzip -c", CodecKind::Gzip, true, "deflate data is truncated"},
    {"pigz", "pigz", "pigz -c -p 2 -b 128", CodecKind::Gzip, true, "deflate data is truncated"},
    {"xz", "xz", "xz -c", CodecKind::Xz, true, "xz data is truncated"},
    {"xz_blocks", "xz", "xz -c -T2 --block-size=65536", CodecKind::Xz, true, "xz data is truncated"},
    {"lzma", "xz", "xz --format=lzma -c", CodecKind::Lzma, false, "lzma data is truncated", false},
    {"lzip", "lzip", "lzip -c", CodecKind::Lzip, true, "lzip data is truncated"},
    {"zstd", "zstd", "zstd -q -c", CodecKind::Zstd, true, "incomplete frame"},
    {"lz4", "lz4", "lz4 -q -c", CodecKind::Lz4, true, "LZ4 data is truncated"},
    {"lz4_linked", "lz4", "lz4 -q -c -BD -B4 --content-size", CodecKind::Lz4, true, "LZ4 data is truncated"},
    {"lz4_checksums", "lz4", "lz4 -q -c -BX -B5", CodecKind::Lz4, true, "LZ4 data is truncated"},
    {"lz4_legacy", "lz4", "lz4 -q -c -l", CodecKind::Lz4, true, "LZ4 data is truncated", false},
    {"compress", "compress", "compress -c", CodecKind::Compress, false, nullptr, false},
    {"compress_b12", "compress", "compress -c -b12", CodecKind::Compress, false, nullptr, false},
    {"brotli", "brotli", "brotli -c", CodecKind::Brotli, false, "Brotli data is truncated", false},
    {"bzip2", "bzip2", "bzip2 -c", CodecKind::Bzip2, true, nullptr},
};

class ToolTest : public ::testing::TestWithParam<Tool> {};

// Compressible text followed by noise, so one stream holds both well packed and nearly
// incompressible data. Equal sizes must give equal bytes on every call: the damage test rebuilds
// its reference by calling this again.
std::vector<uint8_t> sample(size_t text, size_t random) {
    return concat(text_bytes(text, 7), random_bytes(random, 9));
}

TEST_P(ToolTest, DecodesWhatTheToolMade) {
    const Tool& t = GetParam();
    OMBIX_REQUIRE_TOOL(t.program);
    // Nothing, a single byte, and 850 KiB (870,400 bytes): the empty input still yields a valid
    // stream that has to decode to zero bytes without an error.
    for (const auto& original : {std::vector<uint8_t>{}, bytes("x"), sample(700 * 1024, 150 * 1024)}) {
        Decoded d = decode(compress_with(t.command, original), t.kind);
        ASSERT_FALSE(d.open_error) << d.open_error->debug();
        ASSERT_FALSE(d.error) << d.error->text();
        EXPECT_EQ(d.data, original) << t.name << " of " << original.size() << " bytes";
    }
}

TEST_P(ToolTest, SmallReadsAndTrickledInputGiveTheSameBytes) {
    const Tool& t = GetParam();
    OMBIX_REQUIRE_TOOL(t.program);
    auto original = sample(60 * 1024, 4 * 1024);
    auto packed = compress_with(t.command, original);
    // The same packed bytes are decoded twice with different size pairs, because the result must
    // not depend on how input and output are sliced.
    Decoded d = decode(packed, t.kind, 1, 7);
    ASSERT_FALSE(d.error) << d.error->text();
    EXPECT_EQ(d.data, original);
    d = decode(packed, t.kind, 1000, 1);
    ASSERT_FALSE(d.error) << d.error->text();
    EXPECT_EQ(d.data, original);
}

TEST_P(ToolTest, ConcatenatedMembersDecodeToBothContents) {
    const Tool& t = GetParam();
    if (!t.concatenates) GTEST_SKIP() << "one stream only";
    OMBIX_REQUIRE_TOOL(t.program);
    auto a = sample(100 * 1024, 3000), b = text_bytes(5000, 3);
    // The inputs are compressed separately and then joined, so the second part has its own header
    // and the decoder has to start afresh in mid-stream.
    Decoded d = decode(concat(compress_with(t.command, a), compress_with(t.command, b)), t.kind);
    ASSERT_FALSE(d.error) << d.error->text();
    EXPECT_EQ(d.data, concat(a, b));
}

TEST_P(ToolTest, TruncatedInputFailsAndNeverHangs) {
    const Tool& t = GetParam();
    OMBIX_REQUIRE_TOOL(t.program);
    auto original = sample(200 * 1024, 20 * 1024);
    auto packed = compress_with(t.command, original);
    // One byte cannot hold a whole header, the middle cuts fall inside the data, and the last cut
    // lacks just the final byte, so the decoder must insist on a complete ending.
    for (size_t cut : {size_t{1}, packed.size() / 3, packed.size() / 2, packed.size() - 1}) {
        if (t.kind == CodecKind::Compress) break;  // .Z has no end marker: tested on its own
        std::vector<uint8_t> part(packed.begin(), packed.begin() + static_cast<ptrdiff_t>(cut));
        Decoded d = decode(part, t.kind);
        SCOPED_TRACE(std::string(t.name) + " cut at " + std::to_string(cut));
        if (d.open_error) continue;  // header cut: the factory refused it
        ASSERT_TRUE(d.error.has_value());
        // Output handed over before the failure must be a plain prefix of the original; a cut may
        // shorten it but not alter or extend it.
        EXPECT_LE(d.data.size(), original.size());
        EXPECT_TRUE(std::equal(d.data.begin(), d.data.end(), original.begin()));
        // The one-byte cut is exempt: so early a decoder may word its complaint differently, so it
        // just has to fail. Longer cuts must give the exact kind and text.
        if (t.truncated && cut > 64) {
            EXPECT_EQ(d.error->kind(), IoKind::UnexpectedEof);
            EXPECT_EQ(d.error->text(), t.truncated);
            // Converting to an engine error replaces the codec's own wording with one common text
            // for every unexpected end.
            EXPECT_EQ(EngineError::from_io(*d.error), EngineError::corrupt("unexpected end of data"));
        }
    }
}

TEST_P(ToolTest, DamagedInputEndsWithAnErrorOrData) {
    const Tool& t = GetParam();
    OMBIX_REQUIRE_TOOL(t.program);
    auto packed = compress_with(t.command, sample(30 * 1024, 2 * 1024));
    // A fixed start makes the pseudo-random damage the same in each run, so a failing round can be
    // repeated. The multiplication below wraps, which is well defined for unsigned values.
    uint32_t seed = 12345;
    for (int i = 0; i < 40; ++i) {
        // Each round starts from the intact stream, so damage does not pile up from round to
        // round.
        auto bad = packed;
        // Rounds 0, 1 and 2 make one, two and three bit flips, and then the pattern repeats.
        for (int k = 0; k < 1 + i % 3; ++k) {
            seed = seed * 1103515245 + 12345;
            // The byte position comes from bit 8 of the seed upwards and the bit to flip from bits
            // 4 to 6, so the two choices use different parts of the number.
            size_t at = (seed >> 8) % bad.size();
            bad[at] ^= static_cast<uint8_t>(1u << ((seed >> 4) % 8));
        }
        Decoded d = decode(bad, t.kind, 4096);
        // Checked formats must notice; any format must stop.
        if (t.checked && !d.error && !d.open_error) {
            // Success is allowed if the data is intact: two flips can cancel out, or a flip can
            // land in a header field that does not affect the content, such as a gzip timestamp.
            EXPECT_EQ(d.data, sample(30 * 1024, 2 * 1024)) << "damage went unnoticed in round " << i;
        }
    }
}

// The lambda turns the label into the test's suffix, as in
// Codecs/ToolTest.DecodesWhatTheToolMade/gzip. GoogleTest needs these suffixes to be unique and
// made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Codecs, ToolTest, ::testing::ValuesIn(kTools),
                         [](const auto& info) { return std::string(info.param.name); });

// A decoder that fails after producing output returns the output first,
// the error on the next read, and nothing after that. (libzstd decodes a
// frame it holds whole in one step and gives nothing before its error.)
TEST(CodecErrors, OutputBeforeTheErrorThenErrorThenEnd) {
    struct Case {
        const char* program;
        const char* command;
        CodecKind kind;
    };
    // The brotli row asks for a window of about 64 KiB, well below the 300 KiB of input, so the
    // decoder has reason to hand out data long before the stream ends.
    const Case cases[] = {
        {"gzip", "gzip -c", CodecKind::Gzip},       {"xz", "xz -c -T1", CodecKind::Xz},
        {"xz", "xz --format=lzma -c", CodecKind::Lzma}, {"lzip", "lzip -c", CodecKind::Lzip},
        {"brotli", "brotli -c -q 5 -w 16", CodecKind::Brotli},
        {"lz4", "lz4 -q -c", CodecKind::Lz4},
    };
    auto original = sample(300 * 1024, 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        // A missing program drops its own row here; a skip would end the whole test and lose the
        // remaining formats.
        if (!have_tool(c.program)) continue;
        auto packed = compress_with(c.command, original);
        // Sixty-four bytes are overwritten from 80% of the way in: for a 100,000-byte stream,
        // offsets 80,000 to 80,063. This stays in bounds while the stream has at least 320 bytes.
        for (size_t i = packed.size() * 8 / 10; i < packed.size() * 8 / 10 + 64; ++i) packed[i] = 0xFF;
        auto dec = codec::open_decoder(std::make_unique<io::MemorySource>(packed), c.kind);
        ASSERT_TRUE(dec.has_value());
        // The spare byte keeps the remaining span from becoming empty once all 307,200 bytes have
        // arrived. A read into an empty span could return zero and look like the end of the
        // stream.
        std::vector<uint8_t> buf(original.size() + 1);
        size_t got = 0;
        std::optional<IoError> err;
        // Reads are collected until one reports an error. A zero-byte read before that means the
        // decoder took the damaged stream for a complete one.
        while (!err) {
            auto n = (*dec)->read(std::span(buf).subspan(got));
            if (!n) {
                err = n.error();
                break;
            }
            ASSERT_GT(*n, 0u) << "ended without noticing the damage";
            got += *n;
        }
        EXPECT_GT(got, 0u) << "the output before the error was dropped";
        // Just the first 1,000 bytes are compared: they come from well before the damage, while
        // later output may already be garbled by the time the decoder notices.
        EXPECT_TRUE(std::equal(buf.begin(), buf.begin() + static_cast<ptrdiff_t>(std::min<size_t>(got, 1000)),
                               original.begin()));
        // The error is reported once. A further read has to succeed with zero bytes, not repeat
        // the error or resume decoding.
        auto after = (*dec)->read(buf);
        ASSERT_TRUE(after.has_value()) << after.error().text();
        EXPECT_EQ(*after, 0u);
    }
}

TEST(CodecFactory, NonePassesBytesThrough) {
    auto data = random_bytes(600 * 1024, 4);
    Decoded d = decode(data, CodecKind::None, 1000);
    EXPECT_EQ(d.data, data);
    EXPECT_FALSE(d.error);
}

TEST(CodecFactory, ZHeaderChecks) {
    struct Case {
        std::vector<uint8_t> input;
        EngineError expected;
    };
    // The third byte holds the largest code size in its low five bits, reserved flags in 0x60 and
    // block mode in 0x80. So 0x88 asks for 8 bits and 0x91 for 17, just outside the valid 9 to 16,
    // while 0xB0 and 0xD0 each ask for 16 but set one reserved bit. The first row ends before this
    // byte, and the second carries gzip's signature.
    const Case cases[] = {
        {{0x1F, 0x9D}, EngineError::corrupt("unexpected end of data")},
        {{0x1F, 0x8B, 0x08, 0, 0}, EngineError::corrupt("not a .Z (compress) stream")},
        {{0x1F, 0x9D, 0x88}, EngineError::corrupt(".Z data is corrupt: code size 8")},
        {{0x1F, 0x9D, 0x91}, EngineError::corrupt(".Z data is corrupt: code size 17")},
        {{0x1F, 0x9D, 0xB0}, EngineError::corrupt(".Z data is corrupt: reserved flag bits set")},
        {{0x1F, 0x9D, 0xD0}, EngineError::corrupt(".Z data is corrupt: reserved flag bits set")},
    };
    for (const Case& c : cases) {
        Decoded d = decode(c.input, CodecKind::Compress);
        // The header is checked while opening, so these failures come from the factory and not
        // from the first read.
        ASSERT_TRUE(d.open_error.has_value());
        EXPECT_EQ(*d.open_error, c.expected) << d.open_error->debug();
    }
}

TEST(CodecFactory, NamesEveryCodec) {
    // The loop covers the values 0 to 9; a kind numbered higher goes unchecked until the bound is
    // raised.
    for (int k = 0; k <= 9; ++k) EXPECT_NE(codec::name(static_cast<CodecKind>(k)), "unknown");
}

// Threads of this process, counted in /proc.
size_t thread_count() {
    size_t n = 0;
    // Linux keeps one numbered entry per thread here, and the test leaves out "." and "..". If the
    // directory cannot be opened, the count is 0.
    if (DIR* d = opendir("/proc/self/task")) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.') ++n;
        closedir(d);
    }
    return n;
}

TEST(CodecFactory, DestroyingAnUnreadLz4DecoderLeavesNoThread) {
    OMBIX_REQUIRE_TOOL("lz4");
    auto packed = compress_with("lz4 -q -c", text_bytes(10 << 20, 2));
    // The baseline is taken after the tool has run and before any decoder exists, so the later
    // differences belong to the decoder.
    size_t before = thread_count();
    for (int i = 0; i < 3; ++i) {
        auto dec = codec::open_decoder(std::make_unique<io::MemorySource>(packed), CodecKind::Lz4);
        ASSERT_TRUE(dec.has_value());
        // Opening alone already starts one worker thread. Finding exactly one extra in each round
        // also shows that the previous round's worker had gone when its decoder was destroyed.
        EXPECT_EQ(thread_count(), before + 1);
        // The middle round reads a little first, so destruction is tried both on an untouched
        // decoder and on one stopped partway through 10 MiB.
        if (i == 1) {
            std::vector<uint8_t> buf(1000);
            ASSERT_TRUE((*dec)->read(buf).has_value());
        }
    }
    EXPECT_EQ(thread_count(), before);
}

// --- gzip, zlib and raw Deflate ---

std::vector<uint8_t> deflate_raw(const std::vector<uint8_t>& data, int window_bits) {
    // The window argument also chooses the wrapper: 31 (15 + 16) gives gzip, 15 gives zlib, and
    // -15 gives bare deflate data with no header or checksum.
    z_stream z{};
    EXPECT_EQ(deflateInit2(&z, 6, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY), Z_OK);
    // deflateBound gives the worst-case size, so a single Z_FINISH call can complete the stream;
    // the vector is trimmed to the bytes written afterwards.
    std::vector<uint8_t> out(deflateBound(&z, data.size()) + 64);
    z.next_in = const_cast<uint8_t*>(data.data());
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

TEST(Gzip, MemberBoundaryAnywhereInTheInputBuffer) {
    auto a = text_bytes(3000, 1), b = text_bytes(4000, 2);
    auto m1 = deflate_raw(a, 31), m2 = deflate_raw(b, 31);
    auto both = concat(m1, m2);
    // The first read ends just before the second member, after its 1F, after its 8B.
    for (size_t first : {m1.size(), m1.size() + 1, m1.size() + 2, m1.size() - 3}) {
        // A first read of m1.size() - 3 splits the first member's trailer instead: five of its
        // eight bytes arrive at once and three with the next read.
        InflateReader r(std::make_unique<ChunkedSource>(both, 1 << 20, std::vector<size_t>{first}), InflateMode::Gzip);
        Decoded d = drain(r);
        ASSERT_FALSE(d.error) << d.error->text();
        EXPECT_EQ(d.data, concat(a, b)) << "first read of " << first;
    }
}

TEST(Gzip, WhatFollowsTheLastMemberIsIgnored) {
    auto a = text_bytes(3000, 1);
    auto m = deflate_raw(a, 31);
    // A further member has to begin with 1F 8B. These tails miss that at once, after one byte, or
    // by ending too early, and a lone 1F must not count as a truncated member.
    for (auto tail : {bytes("garbage"), std::vector<uint8_t>{0x1F}, std::vector<uint8_t>{0x1F, 0x00, 0x01},
                      std::vector<uint8_t>(5000, 0)}) {
        Decoded d = decode(concat(m, tail), CodecKind::Gzip);
        ASSERT_FALSE(d.error) << d.error->text();
        EXPECT_EQ(d.data, a);
        // The lone 1F arriving on its own read.
        InflateReader r(std::make_unique<ChunkedSource>(concat(m, tail), 1 << 20, std::vector<size_t>{m.size() + 1}),
                        InflateMode::Gzip);
        d = drain(r);
        ASSERT_FALSE(d.error) << d.error->text();
        EXPECT_EQ(d.data, a);
    }
}

TEST(Gzip, CutInsideTheTrailerIsTruncated) {
    auto m = deflate_raw(text_bytes(3000, 1), 31);
    // The trailer is a 4-byte CRC followed by a 4-byte length. The cuts remove all of it, the
    // length alone, and the last byte, so complete deflate data without a complete trailer still
    // counts as truncated.
    for (size_t keep : {m.size() - 8, m.size() - 4, m.size() - 1}) {
        Decoded d = decode(std::vector<uint8_t>(m.begin(), m.begin() + static_cast<ptrdiff_t>(keep)), CodecKind::Gzip);
        ASSERT_TRUE(d.error);
        EXPECT_EQ(d.error->text(), "deflate data is truncated");
        EXPECT_EQ(d.error->kind(), IoKind::UnexpectedEof);
    }
}

TEST(Gzip, CrcMismatchIsInvalidDataWithZlibsMessage) {
    auto m = deflate_raw(text_bytes(3000, 1), 31);
    // The CRC fills the bytes from size - 8 to size - 5, so this flips a bit in its third byte and
    // leaves the compressed data intact.
    m[m.size() - 6] ^= 1;
    Decoded d = decode(m, CodecKind::Gzip);
    ASSERT_TRUE(d.error);
    EXPECT_EQ(d.error->kind(), IoKind::InvalidData);
    EXPECT_EQ(d.error->text(), "deflate: incorrect data check");
}

TEST(Inflate, RawStreamStopsAtItsEnd) {
    auto a = text_bytes(10000, 5);
    // Raw data carries no length or checksum, so the final deflate block alone marks the end. The
    // hint of 100 is far below the 10,000 bytes produced and must not limit them.
    InflateReader r(std::make_unique<io::MemorySource>(concat(deflate_raw(a, -15), bytes("more data"))),
                    InflateMode::Raw, 100);
    Decoded d = drain(r);
    ASSERT_FALSE(d.error) << d.error->text();
    EXPECT_EQ(d.data, a);
}

TEST(Inflate, ZlibModeAndBorrowedSource) {
    auto a = text_bytes(10000, 5);
    // The reader gets this source by reference and does not own it. Declared first, the source is
    // destroyed after the reader.
    io::MemorySource src(deflate_raw(a, 15));
    InflateReader r(src, InflateMode::Zlib, 10000);
    Decoded d = drain(r, 333);
    ASSERT_FALSE(d.error) << d.error->text();
    EXPECT_EQ(d.data, a);
}

TEST(Inflate, PresetDictionaryIsRefused) {
    z_stream z{};
    ASSERT_EQ(deflateInit(&z, 6), Z_OK);
    const uint8_t dict[] = "dictionary";
    // The dictionary has to be set after initialisation and before compression. zlib then marks
    // the header as needing it, and the reader, which has none to offer, must report an error.
    deflateSetDictionary(&z, dict, sizeof dict);
    std::vector<uint8_t> out(256);
    auto in = bytes("dictionary dictionary");
    z.next_in = in.data();
    z.avail_in = static_cast<uInt>(in.size());
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    ASSERT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
    out.resize(z.total_out);
    deflateEnd(&z);
    InflateReader r(std::make_unique<io::MemorySource>(out), InflateMode::Zlib);
    Decoded d = drain(r);
    ASSERT_TRUE(d.error);
    EXPECT_EQ(d.error->text(), "deflate stream needs a preset dictionary");
    EXPECT_EQ(d.error->kind(), IoKind::InvalidData);
}

TEST(Inflate, BufferFollowsTheSizeHint) {
    // The hint is clamped between 4 KiB and 1 MiB: 10 rises to 4,096, 5 MiB falls to 1 MiB, and
    // 50,000 is kept. No hint gives the maximum.
    const std::pair<std::optional<uint64_t>, size_t> cases[] = {
        {10, 4096}, {5u << 20, 1u << 20}, {50000, 50000}, {std::nullopt, 1u << 20}};
    for (auto [hint, size] : cases) {
        InflateReader r(std::make_unique<io::MemorySource>(std::vector<uint8_t>{}), InflateMode::Raw, hint);
        EXPECT_EQ(r.buffer_size(), size);
    }
}

TEST(Inflate, ZlibErrorTexts) {
    // Without a message from zlib the text depends on the code, down to the bare number for -6; a
    // message is kept behind the prefix "deflate: ".
    EXPECT_EQ(inflate::zlib_error(Z_DATA_ERROR, nullptr).text(), "corrupt deflate stream");
    EXPECT_EQ(inflate::zlib_error(Z_MEM_ERROR, nullptr).kind(), IoKind::OutOfMemory);
    EXPECT_EQ(inflate::zlib_error(Z_BUF_ERROR, "x").kind(), IoKind::UnexpectedEof);
    EXPECT_EQ(inflate::zlib_error(Z_BUF_ERROR, "x").text(), "deflate: x");
    EXPECT_EQ(inflate::zlib_error(-6, nullptr).text(), "zlib error -6");
}

// --- xz, LZMA, lzip ---

TEST(Xz, OnlyTheFirstStreamWithoutConcatenation) {
    OMBIX_REQUIRE_TOOL("xz");
    auto a = text_bytes(5000, 1), b = text_bytes(6000, 2);
    auto packed = concat(compress_with("xz -c", a), compress_with("xz -c", b));
    // The final false turns off concatenation, so the reader ends cleanly after the first stream
    // although a valid second one follows.
    auto r = XzReader::make(std::make_unique<io::MemorySource>(packed), XzFormat::Xz, false);
    ASSERT_TRUE(r.has_value());
    Decoded d = drain(**r);
    ASSERT_FALSE(d.error);
    EXPECT_EQ(d.data, a);
}

TEST(Xz, PaddingBetweenStreamsAndGarbageAfter) {
    OMBIX_REQUIRE_TOOL("xz");
    auto a = text_bytes(5000, 1), b = text_bytes(6000, 2);
    // The xz format allows zero padding between streams in multiples of four bytes, and eight
    // zeros meet that rule.
    auto packed = concat(concat(compress_with("xz -c", a), std::vector<uint8_t>(8, 0)), compress_with("xz -c", b));
    Decoded d = decode(packed, CodecKind::Xz);
    ASSERT_FALSE(d.error) << d.error->text();
    EXPECT_EQ(d.data, concat(a, b));
    // Unlike gzip, where trailing bytes are ignored, xz data followed by something that is neither
    // padding nor a stream is invalid.
    d = decode(concat(packed, bytes("garbage after the last stream")), CodecKind::Xz);
    ASSERT_TRUE(d.error);
    EXPECT_EQ(d.error->kind(), IoKind::InvalidData);
}

// A dictionary beyond the memory limit is unsupported, not corrupt data.
TEST(Xz, DictionaryOverTheLimitIsUnsupported) {
    OMBIX_REQUIRE_TOOL("xz");
    auto text = text_bytes(1000, 1);
    // LZMA-alone: the header's 32-bit dictionary size.
    auto lzma = compress_with("xz --format=lzma -c", text);
    // The dictionary size follows the properties byte, in bytes 1 to 4. All ones means 4 GiB - 1,
    // which is over the 2 GiB limit.
    for (int i = 1; i <= 4; ++i) lzma[i] = 0xFF;
    // xz: the LZMA2 dictionary byte of the first block header, whose CRC is redone.
    auto xzs = compress_with("xz -c -T1", text);
    // The first block header follows the 12-byte stream header. Its first byte stores the size in
    // four-byte units less one, so a value of 2 means (2 + 1) * 4 = 12 bytes.
    size_t header = 12, header_size = (xzs[header] + 1u) * 4u;
    // 21 01 is the LZMA2 filter id followed by a property length of one; the byte after it encodes
    // the dictionary size, and 40 stands for 4 GiB - 1. The bound keeps the search out of the
    // header's closing CRC.
    for (size_t i = header + 2; i + 2 < header + header_size - 4; ++i)
        if (xzs[i] == 0x21 && xzs[i + 1] == 0x01) xzs[i + 2] = 40;
    // The CRC covers the header except its own four bytes and is stored low byte first. Left as it
    // was, it would make the header corrupt before the dictionary size mattered.
    uint32_t crc = static_cast<uint32_t>(crc32(0, xzs.data() + header, static_cast<uInt>(header_size - 4)));
    for (int k = 0; k < 4; ++k) xzs[header + header_size - 4 + k] = static_cast<uint8_t>(crc >> (8 * k));

    const std::pair<std::vector<uint8_t>, CodecKind> cases[] = {{lzma, CodecKind::Lzma}, {xzs, CodecKind::Xz}};
    for (const auto& [input, kind] : cases) {
        Decoded d = decode(input, kind);
        ASSERT_TRUE(d.error);
        EXPECT_EQ(d.error->kind(), IoKind::Unsupported);
        std::string name(codec::name(kind));
        EXPECT_EQ(d.error->text(), name + ": decoding needs more than 2 GiB of memory (dictionary too large)");
        // For unsupported input the conversion keeps the text, unlike an unexpected end, so the
        // user still learns about the memory limit.
        EXPECT_EQ(EngineError::from_io(*d.error), EngineError::unsupported(d.error->text()));
    }
}

TEST(Xz, ErrorTexts) {
    // The numbers are liblzma return codes: 7 is a format error, 8 bad options, 9 bad data, 5 out
    // of memory. The second argument puts the format's name into the text.
    EXPECT_EQ(xz::lzma_error(7, "lzma").text(), "not an lzma stream");
    EXPECT_EQ(xz::lzma_error(8, "xz").text(), "unsupported xz options");
    EXPECT_EQ(xz::lzma_error(9, "lzip").text(), "lzip data is corrupt");
    EXPECT_EQ(xz::lzma_error(5, "xz").kind(), IoKind::OutOfMemory);
    EXPECT_EQ(xz::lzma_error(11, "xz").text(), "liblzma error");
}

TEST(Xz, ChunkDecoderHoldsToTheStatedSize) {
    OMBIX_REQUIRE_TOOL("xz");
    auto text = text_bytes(20000, 3);
    auto packed = compress_with("xz -c -T1", text);
    xz::ChunkDecoder dec;
    std::vector<uint8_t> out(text.size());
    ASSERT_TRUE(dec.decode(packed, out).has_value());
    EXPECT_EQ(out, text);
    // The output span's length is the stated size, so 20,001 and 19,999 bytes miss the real 20,000
    // by one in each direction.
    std::vector<uint8_t> big(text.size() + 1), small(text.size() - 1);
    EXPECT_EQ(dec.decode(packed, big).error().text(), "xz stream is shorter than stated");
    EXPECT_EQ(dec.decode(packed, small).error().text(), "xz stream is longer than stated");
    // Here the output size is right and the input is short, which has to be reported as truncation
    // and not as a size mismatch.
    auto cut = dec.decode(std::span(packed).first(packed.size() / 2), out);
    EXPECT_EQ(cut.error().text(), "xz data is truncated");
    EXPECT_EQ(cut.error().kind(), IoKind::UnexpectedEof);
    ASSERT_TRUE(dec.decode(packed, out).has_value());  // reusable after failures
}

// The block workers show in /proc from the first read of a multi-block
// stream on; a one-thread decoder, what a format probe opens, starts none.
TEST(Xz, MultiBlockInputDecodesOnSeveralThreads) {
    OMBIX_REQUIRE_TOOL("xz");
    if (xz::decoder_threads() < 2) GTEST_SKIP() << "one processor";
    auto original = text_bytes(2u << 20, 8);
    // Splitting 2 MiB into 64 KiB blocks gives 32 independent blocks, enough for several workers
    // to share.
    auto packed = compress_with("xz -c -T2 --block-size=65536", original);
    size_t before = thread_count();
    auto probe = codec::open_coder(codec::Coder::Xz, std::make_unique<io::MemorySource>(packed), {.threads = 1});
    ASSERT_TRUE(probe.has_value());
    std::vector<uint8_t> head(500);
    ASSERT_TRUE(io::read_exact(**probe, head).has_value());
    EXPECT_TRUE(std::equal(head.begin(), head.end(), original.begin()));
    EXPECT_EQ(thread_count(), before);
    auto dec = codec::open_decoder(std::make_unique<io::MemorySource>(packed), CodecKind::Xz);
    ASSERT_TRUE(dec.has_value());
    std::vector<uint8_t> first(500);
    ASSERT_TRUE(io::read_exact(**dec, first).has_value());
    // The probe is still alive but adds no thread, so at least two new ones must belong to this
    // decoder.
    EXPECT_GE(thread_count(), before + 2);
    // Draining continues behind the 500 bytes already read; joining both parts shows that no block
    // was lost, repeated or put out of order.
    Decoded rest = drain(**dec);
    ASSERT_FALSE(rest.error);
    EXPECT_TRUE(concat(first, rest.data) == original);
}

TEST(Lzip, NotLzipIsInvalidData) {
    Decoded d = decode(bytes("definitely not lzip data"), CodecKind::Lzip);
    ASSERT_TRUE(d.error);
    // The factory accepts this input; the wrong signature shows up as a read error.
    EXPECT_EQ(d.error->text(), "not an lzip stream");
}

// --- zstd ---

// A frame header asking for a 2 GiB window (window log 31).
TEST(Zstd, WindowOverTheLimitIsUnsupported) {
    // After the 4-byte magic and an empty descriptor, A8 is the window: its upper five bits are
    // 21, and 10 + 21 = 31. The block header 09 00 00 has the last-block bit set, type raw, and
    // size 9 >> 3 = 1, which is the 'x'.
    const std::vector<uint8_t> frame = {0x28, 0xB5, 0x2F, 0xFD, 0x00, 0xA8, 0x09, 0x00, 0x00, 'x'};
    Decoded d = decode(frame, CodecKind::Zstd);
    ASSERT_TRUE(d.error);
    EXPECT_EQ(d.error->kind(), IoKind::Unsupported);
    EXPECT_EQ(EngineError::from_io(*d.error).kind(), EngineError::Kind::Unsupported);
    EXPECT_NE(d.error->text().find("window larger than 128 MiB"), std::string::npos) << d.error->text();
    // The same header with a 1 MiB window decodes.
    auto ok = frame;
    // 0x50 >> 3 is 10, and 10 + 10 gives a window log of 20, or 1 MiB. Nothing else changes, so
    // the window alone caused the refusal.
    ok[5] = 0x50;
    d = decode(ok, CodecKind::Zstd);
    ASSERT_FALSE(d.error) << d.error->text();
    EXPECT_EQ(d.data, bytes("x"));
}

TEST(Zstd, LongWindowFromTheToolIsUnsupported) {
    OMBIX_REQUIRE_TOOL("zstd");
    // The content is just 10,000 bytes: the window stated in the header decides, not the memory
    // the data would really need.
    auto packed = compress_with("zstd -q -c --long=31", text_bytes(10000, 1));
    Decoded d = decode(packed, CodecKind::Zstd);
    ASSERT_TRUE(d.error);
    EXPECT_EQ(d.error->kind(), IoKind::Unsupported);
}

TEST(Zstd, GarbageAfterTheLastFrameIsAnError) {
    OMBIX_REQUIRE_TOOL("zstd");
    auto a = text_bytes(5000, 1);
    Decoded d = decode(concat(compress_with("zstd -q -c", a), bytes("garbage!")), CodecKind::Zstd);
    ASSERT_TRUE(d.error);
    EXPECT_EQ(d.error->kind(), IoKind::Other);
    // The first frame's content is still delivered in full before the trailing bytes cause the
    // error.
    EXPECT_EQ(d.data, a);
}

// --- Brotli ---

TEST(Brotli, BytesAfterTheStreamAreIgnored) {
    OMBIX_REQUIRE_TOOL("brotli");
    auto a = text_bytes(5000, 1);
    Decoded d = decode(concat(compress_with("brotli -c", a), bytes("garbage!")), CodecKind::Brotli);
    ASSERT_FALSE(d.error) << d.error->text();
    EXPECT_EQ(d.data, a);
}

TEST(Brotli, GarbageIsCorrupt) {
    // Brotli has no signature to check, so noise is found out while decoding and not at opening.
    Decoded d = decode(random_bytes(1000, 3), CodecKind::Brotli);
    ASSERT_TRUE(d.error);
    EXPECT_EQ(d.error->text(), "Brotli data is corrupt");
    EXPECT_EQ(d.error->kind(), IoKind::InvalidData);
}

}  // namespace
}  // namespace ombix::test
