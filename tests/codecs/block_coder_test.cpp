// The codec kit's block decoders: MSZIP blocks that refer back into the
// blocks before them, stored blocks held to their size, Quantum refused.
#include <gtest/gtest.h>
#include <zlib.h>

#include "engine/codecs/codec.hpp"
#include "support/test_util.hpp"

namespace ombix {
namespace {

using Bytes = std::vector<uint8_t>;

// One MSZIP block: "CK" and a raw Deflate stream that may refer to the
// 32 KiB before it.
Bytes mszip_block(const Bytes& plain, const Bytes& before) {
    z_stream z{};
    EXPECT_EQ(deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY), Z_OK);
    if (!before.empty()) {
        const size_t keep = std::min<size_t>(before.size(), 32768);
        EXPECT_EQ(deflateSetDictionary(&z, before.data() + before.size() - keep, static_cast<uInt>(keep)), Z_OK);
    }
    Bytes out(2 + deflateBound(&z, plain.size()));
    out[0] = 'C';
    out[1] = 'K';
    z.next_in = const_cast<uint8_t*>(plain.data());
    z.avail_in = static_cast<uInt>(plain.size());
    z.next_out = out.data() + 2;
    z.avail_out = static_cast<uInt>(out.size() - 2);
    EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
    out.resize(2 + z.total_out);
    deflateEnd(&z);
    return out;
}

TEST(BlockCoder, MsZipBlocksSeeTheBytesBeforeThem) {
    // The same text three times over: the later blocks are mostly matches
    // into the earlier ones, across whole blocks.
    const Bytes text = test::text_bytes(20000, 3);
    Bytes all;
    for (int i = 0; i < 3; ++i) all.insert(all.end(), text.begin(), text.end());
    auto dec = codec::open_block_coder(codec::BlockCoder::MsZip);
    ASSERT_TRUE(dec);
    Bytes out;
    for (size_t at = 0; at < all.size(); at += 32768) {
        const size_t n = std::min<size_t>(32768, all.size() - at);
        const Bytes plain(all.begin() + static_cast<ptrdiff_t>(at), all.begin() + static_cast<ptrdiff_t>(at + n));
        const Bytes block = mszip_block(plain, out);
        auto got = (*dec)->decode(block, n);
        ASSERT_TRUE(got) << got.error().text();
        out.insert(out.end(), got->begin(), got->end());
    }
    EXPECT_EQ(out, all);
}

TEST(BlockCoder, StoredSizeAndQuantum) {
    auto stored = codec::open_block_coder(codec::BlockCoder::Stored);
    ASSERT_TRUE(stored);
    const Bytes block = test::text_bytes(100, 4);
    auto same = (*stored)->decode(block, 100);
    ASSERT_TRUE(same);
    EXPECT_TRUE(std::equal(same->begin(), same->end(), block.begin(), block.end()));
    auto other = (*stored)->decode(block, 99);
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error().kind(), IoKind::InvalidData);

    auto quantum = codec::open_block_coder(codec::BlockCoder::Quantum);
    ASSERT_FALSE(quantum);
    EXPECT_EQ(quantum.error().kind(), IoKind::Unsupported);
    EXPECT_EQ(quantum.error().text(), "Quantum compression is not supported");
}

}  // namespace
}  // namespace ombix
