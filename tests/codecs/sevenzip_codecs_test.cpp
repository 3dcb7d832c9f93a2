// The coders of 7z archives that are ours: LZMA2 cut into segments and
// decoded on several threads, filter chains over stored input, the AES
// coder with its key cache, and the codec kit's chains of named coders.
#include <gtest/gtest.h>
#include <lzma.h>
#include <openssl/evp.h>

#include "engine/codecs/codec.hpp"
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
    // Half as much again plus 4 KiB leaves room for input that does not compress, where LZMA2
    // stores the bytes and adds chunk headers. Too small a buffer would make the one-shot encoder
    // return an error instead of LZMA_OK.
    Bytes out(plain.size() + plain.size() / 2 + 4096);
    size_t pos = 0;
    // The encoder writes from pos onward and moves it past the last byte written, so pos must
    // start at 0 and is the stream's length afterwards. ASSERT_EQ cannot stand here, because the
    // function returns a value.
    EXPECT_EQ(lzma_raw_buffer_encode(f, nullptr, plain.data(), plain.size(), out.data(), &pos, out.size()), LZMA_OK);
    out.resize(pos);
    return out;
}

IoResult<Bytes> read_all(ByteSource& s) {
    std::vector<uint8_t> out;
    OMBIX_TRY(io::read_to_end(s, out));
    return out;
}

// plain is what decoding packed must give, with the parts in the same order in both.
struct Segmented {
    Bytes plain, packed;
};

// Several independently encoded streams joined into one with one end mark,
// as a multi-threaded encoder writes them.
Segmented segmented(int parts, size_t each) {
    Segmented s;
    for (int i = 0; i < parts; ++i) {
        // The third part (i = 2) is random and ends up as stored chunks between compressed ones.
        // The seed is i, so the parts differ and a wrong order shows in the comparison.
        Bytes p = i % 3 == 2 ? test::random_bytes(each, i) : test::text_bytes(each, i);
        Bytes c = lzma2_encode(p, 1 << 16);
        // Drops the part's end mark, a single zero byte. Left in, it would end the joined stream
        // after the first part. The next part can follow directly because it begins with a
        // dictionary reset and needs nothing from the bytes before it.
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
        // The second limit is below the size of a part: the random one takes over 150000 bytes
        // even when packed, against 100000 allowed. The output must be the same with such a
        // segment as without.
        for (uint64_t max_segment : {lzma2_parallel::kMaxSegment, uint64_t{100000}}) {
            auto r = lzma2_parallel::open(std::make_unique<io::MemorySource>(s.packed), 1 << 16, s.plain.size(),
                                          threads, max_segment);
            // This open gives the source itself, not a result to check first, so a failure can
            // only show while reading.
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
    // XOR with a nonzero value changes all 64 bytes, whatever they held.
    for (size_t i = damaged.size() / 3; i < damaged.size() / 3 + 64; ++i) damaged[i] ^= 0xA5;
    const Case cases[] = {
        {"cut in half", cut, s.plain.size()},
        {"damaged", damaged, s.plain.size()},
        {"declared larger", s.packed, s.plain.size() + 10},
    };
    for (const Case& c : cases) {
        auto r = lzma2_parallel::open(std::make_unique<io::MemorySource>(c.packed), 1 << 16, c.size, 4);
        auto out = read_all(*r);
        // Raw LZMA2 has no checksum, so damage may decode to wrong bytes without an error, and
        // either outcome passes. What must not happen is the full plain data with no error, which
        // also covers the stream that falls 10 bytes short of its declared size.
        EXPECT_TRUE(!out || *out != s.plain) << c.what;
    }
}

TEST(LzmaRaw, FilterOverStoredInput) {
    Bytes plain = test::text_bytes(200000, 5);
    Bytes delta(plain.size());
    // The delta filter's encoding done by hand, modulo 256: 10, 20, 13 becomes 10, 20, 3. The
    // first two bytes have nothing two places back and stay as they are.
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
    // Dictionary byte 16 means 2 << (16 / 2 + 11), or 1 MiB. That is more than the 64 KiB the
    // encoder used, which is fine for a decoder; a smaller one could lose matches.
    lzma_raw::Step step{lzma_raw::Filter::Lzma2, {16}};
    auto r = lzma_raw::open(std::make_unique<io::MemorySource>(lzma2_encode(plain, 1 << 16)), std::span(&step, 1),
                            plain.size() + 1);
    // Opening succeeds, since the missing byte is only noticed once the stream reaches its end
    // mark.
    ASSERT_TRUE(r);
    auto out = read_all(**r);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().kind(), IoKind::UnexpectedEof);
    EXPECT_NE(out.error().text().find("shorter than declared"), std::string::npos) << out.error().text();
}

TEST(Aes7z, DecryptsWhatCbcEncryptedAndCachesKeys) {
    aes7z::Params p;
    // The power is an exponent: 6 means 64 hashing rounds, which keeps the test quick.
    p.cycles_power = 6;
    p.salt = {1, 2, 3, 4};
    p.iv = {9, 8, 7, 6, 5, 4, 3, 2, 1};
    // The text "pw" in UTF-16LE, the form in which 7z hashes passwords.
    Bytes password = {'p', 0, 'w', 0};
    aes7z::Key key = aes7z::derive_key(p, password);
    aes7z::KeyCache cache;
    // The first lookup and the repeated one must both equal the key derived without the cache.
    EXPECT_EQ(cache.get(p, password), key);
    EXPECT_EQ(cache.get(p, password), key);
    p.cycles_power = 7;
    EXPECT_NE(aes7z::derive_key(p, password), key);
    p.cycles_power = 6;

    Bytes plain = test::text_bytes(100003, 7);
    Bytes padded = plain;
    // Rounds up to whole AES blocks: 100003 becomes 100016, so 13 zero bytes follow the text.
    padded.resize((plain.size() + 15) / 16 * 16, 0);
    Bytes enc(padded.size() + 16);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, key.data(), p.iv.data());
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    int n = 0;
    // With whole blocks and padding off, this one call writes all the ciphertext, and no final
    // call is needed.
    EVP_EncryptUpdate(ctx, enc.data(), &n, padded.data(), static_cast<int>(padded.size()));
    EVP_CIPHER_CTX_free(ctx);
    enc.resize(static_cast<size_t>(n));

    // The declared size is the unpadded one, so the 13 fill bytes must not appear in the output.
    auto r = aes7z::open(std::make_unique<io::MemorySource>(enc), key, p.iv, plain.size());
    ASSERT_TRUE(r);
    auto out = read_all(**r);
    ASSERT_TRUE(out);
    EXPECT_EQ(*out, plain);

    // The last block holds the final 3 bytes of the text, so the reader cannot finish without it.
    // Opening still succeeds and the read reports the failure.
    enc.pop_back();  // no longer whole blocks
    r = aes7z::open(std::make_unique<io::MemorySource>(enc), key, p.iv, plain.size());
    ASSERT_TRUE(r);
    EXPECT_FALSE(read_all(**r));
}

// Differences are taken from plain, not from out, and wrap modulo 256: at distance 1, 10 followed
// by 5 gives 251 for the second byte.
Bytes delta_encode(const Bytes& plain, size_t distance) {
    Bytes out(plain.size());
    for (size_t i = 0; i < plain.size(); ++i)
        out[i] = static_cast<uint8_t>(plain[i] - (i >= distance ? plain[i - distance] : 0));
    return out;
}

IoResult<ByteSourcePtr> chain_over(std::span<const codec::ChainStep> chain, const Bytes& packed,
                                   const codec::CoderParams& params = {}) {
    // The returned source is read after this function ends, so the chain has to take the pointer
    // out of in.
    ByteSourcePtr in = std::make_unique<io::MemorySource>(packed);
    return codec::open_chain(chain, std::span(&in, 1), params);
}

// More filters than one liblzma decoder runs, over a coder liblzma lacks:
// the kit splits the line and still yields the plain bytes.
TEST(CoderChain, FiveFiltersOverCopy) {
    Bytes plain = test::text_bytes(100000, 8);
    Bytes packed = plain;
    const uint8_t distances[] = {1, 2, 3, 4, 7};
    // Distance 1 is applied first and 7 last, so decoding must undo 7 first.
    for (uint8_t d : distances) packed = delta_encode(packed, d);
    std::vector<Bytes> props;
    // The property byte is the distance less one: 7 is written as 6.
    for (uint8_t d : distances) props.push_back({static_cast<uint8_t>(d - 1)});
    // A chain starts with the step that gives the final output and ends with the one that reads
    // the packed input. The deltas therefore stand in encoding order, with Copy last.
    std::vector<codec::ChainStep> chain;
    for (const Bytes& p : props) chain.push_back({codec::Coder::Delta, p, plain.size()});
    chain.push_back({codec::Coder::Copy, {}, plain.size()});
    auto r = chain_over(chain, packed);
    ASSERT_TRUE(r) << r.error().text();
    auto out = read_all(**r);
    ASSERT_TRUE(out) << out.error().text();
    EXPECT_EQ(*out, plain);
}

// A branch filter over LZMA2, sequential and, for a stream large enough,
// with LZMA2 decoded on several threads and the filter over the result.
TEST(CoderChain, BranchFilterOverLzma2) {
    Bytes plain = test::text_bytes(lzma2_parallel::kMinSize + 4096, 9);
    // The bound leaves room for the opcode and its four operand bytes.
    for (size_t i = 0; i + 5 < plain.size(); i += 997) plain[i] = 0xE8;  // calls for the filter to convert
    lzma_options_lzma opt;
    lzma_lzma_preset(&opt, 0);
    opt.dict_size = 1 << 20;
    // liblzma lists filters in encoding order, x86 before LZMA2, which is the same order as the
    // chain below.
    lzma_filter f[3] = {{LZMA_FILTER_X86, nullptr}, {LZMA_FILTER_LZMA2, &opt}, {LZMA_VLI_UNKNOWN, nullptr}};
    Bytes packed(plain.size() + plain.size() / 2 + 4096);
    size_t pos = 0;
    ASSERT_EQ(lzma_raw_buffer_encode(f, nullptr, plain.data(), plain.size(), packed.data(), &pos, packed.size()),
              LZMA_OK);
    packed.resize(pos);
    // 2 << (16 / 2 + 11) is 1048576, which must not be less than opt.dict_size above.
    const Bytes dict = {16};  // 1 MiB
    const codec::ChainStep chain[] = {{codec::Coder::BcjX86, {}, plain.size()},
                                      {codec::Coder::Lzma2, dict, plain.size()}};
    for (size_t threads : {1u, 4u}) {
        auto r = chain_over(chain, packed, {.threads = threads});
        ASSERT_TRUE(r) << r.error().text();
        auto out = read_all(**r);
        ASSERT_TRUE(out) << out.error().text();
        EXPECT_EQ(*out, plain) << threads;
    }
}

// Every step yields exactly its size, and coders that cannot start say
// why with the engine error they carry.
TEST(CoderChain, SizesAndStartFailures) {
    const Bytes data = test::text_bytes(1000, 10);
    const Bytes ppmd_props = {6, 0, 0, 16};  // one byte short
    // Valid dictionary bytes run from 0 to 40, so 41 is the first one outside.
    const Bytes bad_dict = {41};
    // Exactly one of read_fails and refused is set in a row; the loop below picks its branch by
    // the first and dereferences the second without a check.
    struct Case {
        const char* what;
        codec::ChainStep step;
        std::optional<IoKind> read_fails;           // starts, then its reads fail so
        std::optional<EngineError::Kind> refused;  // does not start
        std::string text;
    };
    const Case cases[] = {
        {"copy, declared shorter", {codec::Coder::Copy, {}, 999}, IoKind::InvalidData, {},
         "decoded data exceeds declared size"},
        {"copy, declared longer", {codec::Coder::Copy, {}, 1001}, IoKind::UnexpectedEof, {},
         "decoded data shorter than declared size"},
        {"BCJ2 with one input", {codec::Coder::Bcj2, {}, 1000}, {}, EngineError::Kind::Unsupported,
         "unsupported coder chain"},
        {"AES without a password", {codec::Coder::Aes7z, {}, 1000}, {}, EngineError::Kind::PasswordRequired, ""},
        {"PPMd properties", {codec::Coder::PpmdH, ppmd_props, 1000}, {}, EngineError::Kind::Corrupt,
         "bad PPMd properties"},
        {"LZMA2 dictionary", {codec::Coder::Lzma2, bad_dict, 1000}, {}, EngineError::Kind::Unsupported,
         "unsupported 7z coder properties"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The default parameters give no password, which the AES row relies on. Its properties are
        // empty as well, yet the missing password must be the failure reported.
        auto r = chain_over(std::span(&c.step, 1), data);
        if (c.read_fails) {
            ASSERT_TRUE(r) << r.error().text();
            // Copy starts whatever size is declared. Against 1000 bytes of input, 999 leaves one
            // too many and 1001 one too few, and the two must differ in kind and text.
            auto out = read_all(**r);
            ASSERT_FALSE(out);
            EXPECT_EQ(out.error().kind(), *c.read_fails);
            EXPECT_EQ(out.error().text(), c.text);
        } else {
            ASSERT_FALSE(r);
            // open_chain reports an I/O error with the engine error inside it, so the kind and
            // message are checked on the inner one.
            const EngineError* e = EngineError::carried(r.error());
            ASSERT_NE(e, nullptr) << r.error().text();
            EXPECT_TRUE(e->is(*c.refused)) << e->text();
            EXPECT_EQ(e->message(), c.text);
        }
    }
}

}  // namespace
}  // namespace ombix
