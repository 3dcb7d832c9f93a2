// The ordered parallel compressor and the block functions: output equals
// the block functions' results in input order whatever the thread count,
// an empty stream gives one block, exact multiples give no extra block,
// a worker's error stops the output, and the pieces decode as one stream.
#include <gtest/gtest.h>

#include <zlib.h>

#include <atomic>

#include "engine/codecs/encode.hpp"
#include "engine/create/block_compressor.hpp"
#include "support/test_util.hpp"

namespace ombix {
namespace {

constexpr size_t kBlock = BlockCompressor::kBlock;

std::vector<uint8_t> compress(std::span<const uint8_t> data, unsigned threads, codec::BlockFunction fn,
                              size_t piece = 100'000, codec::PlanFunction plan = nullptr) {
    io::VectorSink sink;
    auto c = BlockCompressor::start(sink, threads, 6, fn, plan);
    EXPECT_TRUE(c);
    for (size_t at = 0; at < data.size(); at += piece)
        EXPECT_TRUE((*c)->write_all(data.subspan(at, std::min(piece, data.size() - at))));
    EXPECT_TRUE((*c)->finish());
    return std::move(sink.data);
}

// Inflates raw Deflate or a run of gzip members.
std::vector<uint8_t> inflate_all(std::span<const uint8_t> in, int window_bits) {
    std::vector<uint8_t> out;
    size_t at = 0;
    while (at < in.size()) {
        z_stream z{};
        EXPECT_EQ(inflateInit2(&z, window_bits), Z_OK);
        z.next_in = const_cast<Bytef*>(in.data() + at);
        z.avail_in = static_cast<uInt>(in.size() - at);
        int r = Z_OK;
        uint8_t buf[65536];
        while (r == Z_OK) {
            z.next_out = buf;
            z.avail_out = sizeof buf;
            r = inflate(&z, Z_NO_FLUSH);
            out.insert(out.end(), buf, buf + (sizeof buf - z.avail_out));
        }
        EXPECT_EQ(r, Z_STREAM_END);
        at += in.size() - at - z.avail_in;
        inflateEnd(&z);
        if (r != Z_STREAM_END) break;
    }
    return out;
}

// A block function that records how many blocks it saw; block 1 is slow
// so later blocks finish first.
std::atomic<int> g_calls{0};
IoStatus tagged(std::span<const uint8_t> in, int, std::vector<uint8_t>& out) {
    int n = g_calls.fetch_add(1);
    if (n == 1) std::this_thread::sleep_for(std::chrono::milliseconds(30));
    out.assign({static_cast<uint8_t>(in.empty() ? 0 : in[0]), static_cast<uint8_t>(in.size() >> 20)});
    return {};
}

TEST(BlockCompressor, OutputIsInBlockOrderWhateverTheThreadCount) {
    std::vector<uint8_t> data(3 * kBlock);
    for (size_t b = 0; b < 3; ++b) std::fill_n(data.begin() + static_cast<long>(b * kBlock), kBlock, 'a' + b);
    for (unsigned threads : {1u, 3u, 8u}) {
        g_calls = 0;
        auto out = compress(data, threads, tagged);
        EXPECT_EQ(out, (std::vector<uint8_t>{'a', 4, 'b', 4, 'c', 4})) << threads << " threads";
        EXPECT_EQ(g_calls.load(), 3) << "an exact multiple must not add an empty block";
    }
    g_calls = 0;
    EXPECT_EQ(compress({}, 4, tagged), (std::vector<uint8_t>{0, 0}));
}

TEST(BlockCompressor, PiecesDecodeAsOneStream) {
    auto data = test::text_bytes(kBlock * 2 + 12345, 3);
    auto gz = compress(data, 4, codec::gzip_member);
    EXPECT_EQ(inflate_all(gz, 16 + 15), data);
    EXPECT_EQ(gz[8], 0);     // extra flags at level 6
    EXPECT_EQ(gz[9], 0xFF);  // system unknown

    auto chunks = compress(data, 4, codec::deflate_chunk);
    auto fin = codec::deflate_final_block();
    chunks.insert(chunks.end(), fin.begin(), fin.end());
    EXPECT_EQ(inflate_all(chunks, -15), data);

    auto empty = compress({}, 2, codec::gzip_member);
    EXPECT_TRUE(inflate_all(empty, 16 + 15).empty());
    EXPECT_GE(empty.size(), 20u);
}

// A chunk is a whole stream with its final bit cleared and a stored block
// after it: the bit may lie anywhere in a byte and the stream may end at
// any bit, so inputs of every kind, at every level, one chunk after another.
TEST(BlockCompressor, DeflateChunksOfEveryKindJoinIntoOneStream) {
    std::vector<uint8_t> run(1u << 20, 'z');
    std::vector<uint8_t> mixed = test::text_bytes(300'000, 7);
    auto noise = test::random_bytes(70'000, 8);
    mixed.insert(mixed.end(), noise.begin(), noise.end());
    const std::vector<std::vector<uint8_t>> inputs = {
        {}, {'x'}, {'a', 'b'}, test::random_bytes(100'000, 5), test::text_bytes(kBlock, 6), run, mixed,
        test::random_bytes(kBlock, 9),
    };
    auto fin = codec::deflate_final_block();
    for (int level : {0, 1, 6, 9}) {
        std::vector<uint8_t> joined, whole;
        for (size_t i = 0; i < inputs.size(); ++i) {
            std::vector<uint8_t> chunk;
            ASSERT_TRUE(codec::deflate_chunk(inputs[i], level, chunk)) << level << " " << i;
            ASSERT_GE(chunk.size(), 4u);
            EXPECT_EQ(std::vector<uint8_t>(chunk.end() - 4, chunk.end()), (std::vector<uint8_t>{0, 0, 0xFF, 0xFF}));
            std::vector<uint8_t> alone = chunk;
            alone.insert(alone.end(), fin.begin(), fin.end());
            EXPECT_EQ(inflate_all(alone, -15), inputs[i]) << level << " " << i;
            joined.insert(joined.end(), chunk.begin(), chunk.end());
            whole.insert(whole.end(), inputs[i].begin(), inputs[i].end());
        }
        joined.insert(joined.end(), fin.begin(), fin.end());
        EXPECT_EQ(inflate_all(joined, -15), whole) << level;
    }
}

// Workers share out the bzip2 blocks of the pieces in flight: whatever
// thread codes which block, every piece is the stream the whole-block
// function makes of it (pieces of text, noise and long runs, whose blocks
// take very different times; a short last piece; an empty stream).
TEST(BlockCompressor, SharedBzip2BlocksGiveTheWholeStreamsBytes) {
    std::vector<uint8_t> data = test::text_bytes(kBlock + 100'000, 11);
    auto noise = test::random_bytes(kBlock / 2, 12);
    data.insert(data.end(), noise.begin(), noise.end());
    data.insert(data.end(), kBlock, 'r');
    auto more = test::text_bytes(kBlock / 3, 13);
    data.insert(data.end(), more.begin(), more.end());
    std::vector<uint8_t> expected;
    for (size_t at = 0; at < data.size(); at += kBlock) {
        std::vector<uint8_t> one;
        ASSERT_TRUE(codec::bzip2_stream(std::span(data).subspan(at, std::min(kBlock, data.size() - at)), 6, one));
        expected.insert(expected.end(), one.begin(), one.end());
    }
    for (unsigned threads : {1u, 3u, 8u})
        EXPECT_TRUE(compress(data, threads, codec::bzip2_stream, 1u << 20, codec::bzip2_plan) == expected)
            << threads << " threads";
    std::vector<uint8_t> empty;
    ASSERT_TRUE(codec::bzip2_stream({}, 6, empty));
    EXPECT_EQ(compress({}, 4, codec::bzip2_stream, 1u << 20, codec::bzip2_plan), empty);
}

IoStatus fails_on_second(std::span<const uint8_t> in, int, std::vector<uint8_t>& out) {
    if (!in.empty() && in[0] == 'b') return fail(IoError::other("block failed"));
    out.assign({static_cast<uint8_t>(in.empty() ? 0 : in[0])});
    return {};
}

TEST(BlockCompressor, AWorkerErrorSurfacesAndNothingAfterItIsWritten) {
    std::vector<uint8_t> data(3 * kBlock);
    for (size_t b = 0; b < 3; ++b) std::fill_n(data.begin() + static_cast<long>(b * kBlock), kBlock, 'a' + b);
    io::VectorSink sink;
    auto c = BlockCompressor::start(sink, 2, 6, fails_on_second);
    ASSERT_TRUE(c);
    IoStatus s = (*c)->write_all(data);
    if (s) s = (*c)->finish();
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().text(), "block failed");
    // Block a may or may not be written: its result and the failure race.
    // What follows the failed block never is.
    EXPECT_TRUE(sink.data.empty() || sink.data == std::vector<uint8_t>{'a'}) << sink.data.size();
}

}  // namespace
}  // namespace ombix
