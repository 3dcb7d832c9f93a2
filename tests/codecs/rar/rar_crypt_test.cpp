// RAR's checksums and ciphers on their own: BLAKE2sp against the reference
// vectors, HMAC-SHA256 against RFC 4231, the AES-CBC source against
// one-shot decryption, and the RAR 5 password check and MAC folding.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "engine/base/libcrypto.hpp"
#include "engine/codecs/rar/blake2sp.hpp"
#include "engine/codecs/rar/crypt.hpp"

namespace ombix {
namespace {

using namespace codec::rar;

std::string hex(std::span<const uint8_t> b) {
    static const char* d = "0123456789abcdef";
    std::string s;
    for (uint8_t c : b) {
        s += d[c >> 4];
        s += d[c & 15];
    }
    return s;
}

std::vector<uint8_t> counting(size_t n) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i);
    return v;
}

// Keyed vectors of BLAKE2's blake2sp-kat: key 00..1f, input 00..(n-1).
TEST(RarBlake2sp, ReferenceVectors) {
    const struct {
        size_t n;
        const char* hash;
    } cases[] = {
        {0, "715cb13895aeb678f6124160bff21465b30f4f6874193fc851b4621043f09cc6"},
        {1, "40578ffa52bf51ae1866f4284d3a157fc1bcd36ac13cbdcb0377e4d0cd0b6603"},
        {63, "e85594700e3922a1e8e41eb8b064e7ac6d949d13b5a34523e5a6beac03c8ab29"},
        {64, "1d3701a5661bd31ab20562bd07b74dd19ac8f3524b73ce7bc996b788afd2f317"},
        {65, "874e1938033d7d383597a2a65f58b554e41106f6d1d50e9ba0eb685f6b6da071"},
        {255, "0c8a36597d7461c63a94732821c941856c668376606c86a52de0ee4104c615db"},
    };
    const std::vector<uint8_t> key = counting(32);
    for (const auto& c : cases) {
        const std::vector<uint8_t> in = counting(c.n);
        Blake2sp whole(key);
        whole.update(in);
        EXPECT_EQ(hex(whole.final()), c.hash) << c.n << " bytes";
        // Fed a byte at a time: the leaves' turns do not depend on the calls.
        Blake2sp bytewise(key);
        for (uint8_t b : in) bytewise.update(std::span(&b, 1));
        EXPECT_EQ(hex(bytewise.final()), c.hash) << c.n << " bytes, one at a time";
    }
}

TEST(RarBlake2sp, LongInputIndependentOfChunking) {
    // Past eight leaves' worth of blocks, split at odd places.
    const std::vector<uint8_t> in = counting(5000);
    Blake2sp a, b;
    a.update(in);
    for (size_t at = 0; at < in.size(); at += 77) b.update(std::span(in).subspan(at, std::min<size_t>(77, in.size() - at)));
    EXPECT_EQ(a.final(), b.final());
}

TEST(RarCrypt, HmacSha256Rfc4231) {
    const std::string key = "Jefe", data = "what do ya want for nothing?";
    Key32 mac = hmac_sha256(std::span(reinterpret_cast<const uint8_t*>(key.data()), key.size()),
                            std::span(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
    EXPECT_EQ(hex(mac), "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

TEST(RarCrypt, AesCbcSourceMatchesOneShot) {
    const auto& c = crypto::lib();
    for (size_t keylen : {16u, 32u}) {
        std::vector<uint8_t> key = counting(keylen), plain = counting(16 * 1000 + 16);
        Key16 iv{};
        for (size_t i = 0; i < 16; ++i) iv[i] = static_cast<uint8_t>(0xA0 + i);
        std::vector<uint8_t> enc(plain.size());
        EVP_CIPHER_CTX* ctx = c.EVP_CIPHER_CTX_new();
        int got = 0;
        c.EVP_EncryptInit_ex(ctx, keylen == 16 ? c.EVP_aes_128_cbc() : c.EVP_aes_256_cbc(), nullptr, key.data(), iv.data());
        c.EVP_CIPHER_CTX_set_padding(ctx, 0);
        c.EVP_EncryptUpdate(ctx, enc.data(), &got, plain.data(), static_cast<int>(plain.size()));
        c.EVP_CIPHER_CTX_free(ctx);

        // A source that hands out odd-sized pieces.
        struct Pieces final : ByteSource {
            std::span<const uint8_t> rest;
            IoResult<size_t> read(std::span<uint8_t> buf) override {
                size_t n = std::min({buf.size(), rest.size(), size_t{37}});
                std::copy_n(rest.begin(), n, buf.begin());
                rest = rest.subspan(n);
                return n;
            }
        } src;
        src.rest = enc;
        AesCbcSource aes(src, key, iv);
        std::vector<uint8_t> out, buf(1000);
        for (;;) {
            auto n = aes.read(buf);
            ASSERT_TRUE(n);
            if (*n == 0) break;
            out.insert(out.end(), buf.begin(), buf.begin() + static_cast<ptrdiff_t>(*n));
        }
        EXPECT_EQ(out, plain);

        std::vector<uint8_t> inplace = enc;
        Key16 iv2 = iv;
        ASSERT_TRUE(aes_cbc_decrypt(key, iv2, std::span(inplace).first(160)));
        ASSERT_TRUE(aes_cbc_decrypt(key, iv2, std::span(inplace).subspan(160)));
        EXPECT_EQ(inplace, plain);

        // A source that ends inside a block is damaged data, not a short file.
        src.rest = std::span(enc).first(enc.size() - 5);
        AesCbcSource cut(src, key, iv);
        IoResult<size_t> r = size_t{1};
        while (r && *r > 0) r = cut.read(buf);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), IoKind::InvalidData);
    }
}

TEST(RarCrypt, Rar5KeysDependOnPasswordAndFoldTheCheck) {
    const std::vector<uint8_t> salt = counting(16);
    Rar5Key a = derive_rar5("password", salt, 4);
    Rar5Key b = derive_rar5("password", salt, 4);
    Rar5Key c = derive_rar5("passwore", salt, 4);
    EXPECT_EQ(a.key, b.key);
    EXPECT_EQ(a.check, b.check);
    EXPECT_NE(a.key, c.key);
    EXPECT_NE(a.check, c.check);
    EXPECT_NE(a.key, a.hash_key);
    // The hash key is PBKDF2 after 16 rounds more: its first block.
    Key32 more;
    crypto::lib().PKCS5_PBKDF2_HMAC("password", 8, salt.data(), 16, 16 + 16, crypto::lib().EVP_sha256(), 32, more.data());
    EXPECT_EQ(a.hash_key, more);
    // MACs change with the key, and are what the format stores in place of the checksum.
    EXPECT_NE(rar5_crc_mac(0x12345678, a.hash_key), rar5_crc_mac(0x12345678, c.hash_key));
    KeyCache cache("password");
    EXPECT_EQ(cache.rar5(salt, 4).key, a.key);
    EXPECT_EQ(&cache.rar5(salt, 4), &cache.rar5(salt, 4));
}

// The key chain with a faithful SHA-1 (libcrypto's).
Rar3Key plain_rar3(const std::u16string& password, std::span<const uint8_t> salt) {
    const auto& c = crypto::lib();
    std::vector<uint8_t> raw;
    for (char16_t u : password) {
        raw.push_back(static_cast<uint8_t>(u));
        raw.push_back(static_cast<uint8_t>(u >> 8));
    }
    raw.insert(raw.end(), salt.begin(), salt.end());
    EVP_MD_CTX* ctx = c.EVP_MD_CTX_new();
    EVP_MD_CTX* copy = c.EVP_MD_CTX_new();
    c.EVP_DigestInit_ex(ctx, c.EVP_sha1(), nullptr);
    Rar3Key k;
    uint8_t d[20];
    unsigned len = 0;
    for (uint32_t i = 0; i < 0x40000; ++i) {
        c.EVP_DigestUpdate(ctx, raw.data(), raw.size());
        const uint8_t n[3] = {static_cast<uint8_t>(i), static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i >> 16)};
        c.EVP_DigestUpdate(ctx, n, 3);
        if (i % 0x4000 == 0) {
            c.EVP_MD_CTX_copy_ex(copy, ctx);
            c.EVP_DigestFinal_ex(copy, d, &len);
            k.iv[i / 0x4000] = d[19];
        }
    }
    c.EVP_DigestFinal_ex(ctx, d, &len);
    for (size_t w = 0; w < 4; ++w)
        for (size_t b = 0; b < 4; ++b) k.key[w * 4 + b] = d[w * 4 + 3 - b];
    c.EVP_MD_CTX_free(ctx);
    c.EVP_MD_CTX_free(copy);
    return k;
}

TEST(RarCrypt, Rar3ShaMatchesSha1UntilThePasswordFillsABlock) {
    const uint8_t salt[8] = {9, 8, 7, 6, 5, 4, 3, 2};
    // 28 characters and the salt never leave a whole block to hash in place.
    Rar3Key a = derive_rar3("abcdefghijklmnopqrstuvwxyz12", salt);
    Rar3Key b = plain_rar3(u"abcdefghijklmnopqrstuvwxyz12", salt);
    EXPECT_EQ(a.key, b.key);
    EXPECT_EQ(a.iv, b.iv);
    // Longer ones do, and RAR's SHA-1 rewrites such blocks as it goes.
    Rar3Key c = derive_rar3("abcdefghijklmnopqrstuvwxyz1234567890abcd", salt);
    Rar3Key d = plain_rar3(u"abcdefghijklmnopqrstuvwxyz1234567890abcd", salt);
    EXPECT_EQ(c.iv[0], d.iv[0]);  // the first round hashes the buffer as given
    EXPECT_NE(c.key, d.key);
}

TEST(RarCrypt, Rar3KeyDerivationIsDeterministicAndSalted) {
    const uint8_t s1[8] = {1, 2, 3, 4, 5, 6, 7, 8}, s2[8] = {1, 2, 3, 4, 5, 6, 7, 9};
    Rar3Key a = derive_rar3("12345678", s1), b = derive_rar3("12345678", s1), c = derive_rar3("12345678", s2);
    EXPECT_EQ(a.key, b.key);
    EXPECT_EQ(a.iv, b.iv);
    EXPECT_NE(a.key, c.key);
}

}  // namespace
}  // namespace ombix
