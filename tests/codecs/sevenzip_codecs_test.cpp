// The coders of 7z archives that are ours: LZMA2 cut into segments and
// decoded on several threads, filter chains over stored input, and the AES
// coder with its key cache.
#include <gtest/gtest.h>
#include <lzma.h>
#include <openssl/evp.h>

#include "engine/codecs/sevenzip/aes7z.hpp"
#include "engine/codecs/sevenzip/lzma2_parallel.hpp"
#include "engine/codecs/sevenzip/lzma_raw.hpp"
#include "support/test_util.hpp"

namespace ombix {
namespace {

using Bytes = std::vector<uint8_t>;

// One LZMA2 stream as liblzma writes it: it starts by resetting the
// dictionary and ends with the end mark.
Bytes lzma2_encode(const Bytes& plain, uint32_t dict) {
    lzma_options_lzma opt;
    lzma_lzma_preset(&opt, 1);
    opt.dict_size = dict;
    lzma_filter f[2] = {{LZMA_FILTER_LZMA2, &opt}, {LZMA_VLI_UNKNOWN, nullptr}};
    Bytes out(plain.size() + plain.size() / 2 + 4096);
    size_t pos = 0;
    EXPECT_EQ(lzma_raw_buffer_encode(f, nullptr, plain.data(), plain.size(), out.data(), &pos, out.size()), LZMA_OK);
    out.resize(pos);
    return out;
}

IoResult<Bytes> read_all(ByteSource& s) {
    std::vector<uint8_t> out;
    OMBIX_TRY(io::read_to_end(s, out));
    return out;
}

struct Segmented {
    Bytes plain, packed;
};

// Several independently encoded streams joined into one with one end mark,
// as a multi-threaded encoder writes them.
Segmented segmented(int parts, size_t each) {
    Segmented s;
    for (int i = 0; i < parts; ++i) {
        Bytes p = i % 3 == 2 ? test::random_bytes(each, i) : test::text_bytes(each, i);
        Bytes c = lzma2_encode(p, 1 << 16);
        c.pop_back();
        s.plain.insert(s.plain.end(), p.begin(), p.end());
        s.packed.insert(s.packed.end(), c.begin(), c.end());
    }
    s.packed.push_back(0x00);
    return s;
}

TEST(Lzma2Parallel, SegmentsJoinInOrderWhateverTheThreadCount) {
    Segmented s = segmented(5, 150000);
    for (size_t threads : {1u, 2u, 8u}) {
        for (uint64_t max_segment : {lzma2_parallel::kMaxSegment, uint64_t{100000}}) {
            auto r = lzma2_parallel::open(std::make_unique<io::MemorySource>(s.packed), 1 << 16, s.plain.size(),
                                          threads, max_segment);
            auto out = read_all(*r);
            ASSERT_TRUE(out) << out.error().text();
            EXPECT_EQ(*out, s.plain) << threads << " " << max_segment;
        }
    }
}

TEST(Lzma2Parallel, DamageAndShortStreamsFail) {
    Segmented s = segmented(4, 200000);
    struct Case {
        const char* what;
        Bytes packed;
        uint64_t size;
    };
    Bytes cut(s.packed.begin(), s.packed.begin() + static_cast<ptrdiff_t>(s.packed.size() / 2));
    Bytes damaged = s.packed;
    for (size_t i = damaged.size() / 3; i < damaged.size() / 3 + 64; ++i) damaged[i] ^= 0xA5;
    const Case cases[] = {
        {"cut in half", cut, s.plain.size()},
        {"damaged", damaged, s.plain.size()},
        {"declared larger", s.packed, s.plain.size() + 10},
    };
    for (const Case& c : cases) {
        auto r = lzma2_parallel::open(std::make_unique<io::MemorySource>(c.packed), 1 << 16, c.size, 4);
        auto out = read_all(*r);
        EXPECT_TRUE(!out || *out != s.plain) << c.what;
    }
}

TEST(LzmaRaw, FilterOverStoredInput) {
    Bytes plain = test::text_bytes(200000, 5);
    Bytes delta(plain.size());
    for (size_t i = 0; i < plain.size(); ++i) delta[i] = static_cast<uint8_t>(plain[i] - (i >= 2 ? plain[i - 2] : 0));
    lzma_raw::Step step{lzma_raw::Filter::Delta, {1}};  // distance 2
    auto r = lzma_raw::open(std::make_unique<io::MemorySource>(delta), std::span(&step, 1), plain.size());
    ASSERT_TRUE(r);
    auto out = read_all(**r);
    ASSERT_TRUE(out) << out.error().text();
    EXPECT_EQ(*out, plain);
}

TEST(LzmaRaw, StreamShorterThanDeclaredFails) {
    Bytes plain = test::text_bytes(50000, 6);
    lzma_raw::Step step{lzma_raw::Filter::Lzma2, {16}};
    auto r = lzma_raw::open(std::make_unique<io::MemorySource>(lzma2_encode(plain, 1 << 16)), std::span(&step, 1),
                            plain.size() + 1);
    ASSERT_TRUE(r);
    auto out = read_all(**r);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().kind(), IoKind::UnexpectedEof);
    EXPECT_NE(out.error().text().find("shorter than declared"), std::string::npos) << out.error().text();
}

TEST(Aes7z, DecryptsWhatCbcEncryptedAndCachesKeys) {
    aes7z::Params p;
    p.cycles_power = 6;
    p.salt = {1, 2, 3, 4};
    p.iv = {9, 8, 7, 6, 5, 4, 3, 2, 1};
    Bytes password = {'p', 0, 'w', 0};
    aes7z::Key key = aes7z::derive_key(p, password);
    aes7z::KeyCache cache;
    EXPECT_EQ(cache.get(p, password), key);
    EXPECT_EQ(cache.get(p, password), key);
    p.cycles_power = 7;
    EXPECT_NE(aes7z::derive_key(p, password), key);
    p.cycles_power = 6;

    Bytes plain = test::text_bytes(100003, 7);
    Bytes padded = plain;
    padded.resize((plain.size() + 15) / 16 * 16, 0);
    Bytes enc(padded.size() + 16);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, key.data(), p.iv.data());
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    int n = 0;
    EVP_EncryptUpdate(ctx, enc.data(), &n, padded.data(), static_cast<int>(padded.size()));
    EVP_CIPHER_CTX_free(ctx);
    enc.resize(static_cast<size_t>(n));

    auto r = aes7z::open(std::make_unique<io::MemorySource>(enc), key, p.iv, plain.size());
    ASSERT_TRUE(r);
    auto out = read_all(**r);
    ASSERT_TRUE(out);
    EXPECT_EQ(*out, plain);

    enc.pop_back();  // no longer whole blocks
    r = aes7z::open(std::make_unique<io::MemorySource>(enc), key, p.iv, plain.size());
    ASSERT_TRUE(r);
    EXPECT_FALSE(read_all(**r));
}

}  // namespace
}  // namespace ombix
