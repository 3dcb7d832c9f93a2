/*
 * Derives RAR 3 and RAR 5 keys from a password and salt, decrypts AES-CBC data and computes the
 * keyed checksums of RAR 5. KeyCache runs a derivation the first time a salt is asked for and
 * answers from its maps after that. Decryption comes in two forms: aes_cbc_decrypt works in place
 * on a buffer and carries the IV from call to call, while AesCbcSource wraps another source and
 * leaves the chaining to its cipher context. The MAC functions take the hash_key that derive_rar5
 * makes next to the encryption key. Cryptography goes through libcrypto, except for the SHA-1
 * variant that RAR 3 keys need.
 */
#include "engine/codecs/rar/crypt.hpp"

#include <algorithm>
#include <cstring>

#include "engine/base/libcrypto.hpp"
#include "engine/base/utf8.hpp"

namespace ombix::codec::rar {

namespace {

constexpr size_t kChunk = 64 * 1024;

// Frees the digest context on every way out of a scope. It owns a raw pointer, so a copy would
// free the same context twice.
struct MdCtx {
    EVP_MD_CTX* p = crypto::lib().EVP_MD_CTX_new();
    ~MdCtx() { crypto::lib().EVP_MD_CTX_free(p); }
};

// Writes the low byte of each unit first, whatever the host's byte order. Invalid input becomes
// U+FFFD, so a malformed password still yields a key.
std::vector<uint8_t> utf16le(std::string_view text) {
    std::vector<uint8_t> out;
    for (size_t i = 0; i < text.size();) {
        utf8::Decoded d = utf8::next(text, i);
        char32_t c = d.cp == utf8::kInvalid ? U'\uFFFD' : d.cp;
        i += d.len;
        auto unit = [&](uint32_t u) {
            out.push_back(static_cast<uint8_t>(u));
            out.push_back(static_cast<uint8_t>(u >> 8));
        };
        // Beyond 16 bits a character takes a surrogate pair: U+1F600 leaves 0xF600 after the
        // subtraction, giving 0xD83D and 0xDE00, stored as 3D D8 00 DE.
        if (c >= 0x10000) {
            unit(0xD800 + ((c - 0x10000) >> 10));
            unit(0xDC00 + ((c - 0x10000) & 0x3FF));
        } else {
            unit(c);
        }
    }
    return out;
}

}  // namespace

namespace {

constexpr uint32_t rotl(uint32_t x, unsigned n) { return (x << n) | (x >> (32 - n)); }

// SHA-1 as RAR 3.x computes it for its keys. The original code hashed
// whole blocks straight from the caller's buffer and left the last sixteen
// words of its message schedule there in their place; the password buffer
// is hashed again each round, so passwords long enough to leave a whole
// block in it (29 characters and more) depend on that.
class Rar3Sha1 {
public:
    // With `flawed` set, data may be overwritten, so the caller's buffer must be writable and its
    // new contents count as input to the next round.
    void update(uint8_t* data, size_t len, bool flawed) {
        size_t j = static_cast<size_t>(count_ & 63), i = 0;
        count_ += len;
        if (j + len > 63) {
            // The first block is completed in buf_ and compressed there, so the caller's bytes
            // that went into it stay as they were.
            i = 64 - j;
            std::memcpy(buf_ + j, data, i);
            uint32_t w[16];
            compress(buf_, w);
            // Only blocks lying wholly in data get here. With 66 bytes (29 UTF-16 units and an
            // 8-byte salt) that needs j at 62 or more: i is then 2, and 2 + 63 < 66. With 64 bytes
            // i is at least 1, so the test fails.
            for (; i + 63 < len; i += 64) {
                compress(data + i, w);
                if (!flawed) continue;
                // The words go back little-endian although compress read them big-endian; both
                // orders matter to the resulting key.
                for (size_t k = 0; k < 16; ++k)
                    for (size_t b = 0; b < 4; ++b) data[i + 4 * k + b] = static_cast<uint8_t>(w[k] >> (8 * b));
            }
            j = 0;
        }
        std::memcpy(buf_ + j, data + i, len - i);
    }

    // The digest of what was hashed so far; the state goes on unchanged.
    std::array<uint8_t, 20> digest() const {
        // Padding is applied to a copy, so derive_rar3 can take digests midway and go on hashing.
        Rar3Sha1 c = *this;
        const uint64_t bits = count_ * 8;
        uint8_t pad[72] = {0x80};
        const size_t fill = static_cast<size_t>(count_ & 63);
        // Pads up to 8 bytes short of a block boundary, leaving room for the bit count. A fill of
        // 5 gives n = 51 and ends at 64; a fill of 60 has no room left, so n = 60 and the end is
        // at 128.
        const size_t n = (fill < 56 ? 56 : 120) - fill;
        for (size_t k = 0; k < 8; ++k) pad[n + k] = static_cast<uint8_t>(bits >> (56 - 8 * k));
        c.update(pad, n + 8, false);
        std::array<uint8_t, 20> out;
        for (size_t k = 0; k < 5; ++k)
            for (size_t b = 0; b < 4; ++b) out[4 * k + b] = static_cast<uint8_t>(c.h_[k] >> (24 - 8 * b));
        return out;
    }

private:
    // One block; `w` is left holding the schedule's last sixteen words.
    void compress(const uint8_t* block, uint32_t (&w)[16]) {
        for (size_t k = 0; k < 16; ++k)
            w[k] = uint32_t{block[4 * k]} << 24 | uint32_t{block[4 * k + 1]} << 16 | uint32_t{block[4 * k + 2]} << 8 |
                   block[4 * k + 3];
        uint32_t a = h_[0], b = h_[1], c = h_[2], d = h_[3], e = h_[4];
        for (unsigned t = 0; t < 80; ++t) {
            // The schedule is a ring of sixteen words: +13, +8 and +2 modulo 16 are the words 3, 8
            // and 14 steps back. When the loop ends, w[0] to w[15] hold words 64 to 79.
            if (t >= 16) w[t & 15] = rotl(w[(t + 13) & 15] ^ w[(t + 8) & 15] ^ w[(t + 2) & 15] ^ w[t & 15], 1);
            uint32_t f, k;
            if (t < 20) {
                f = (b & c) | (~b & d);
                k = 0x5A827999;
            } else if (t < 40) {
                f = b ^ c ^ d;
                k = 0x6ED9EBA1;
            } else if (t < 60) {
                f = (b & c) | (b & d) | (c & d);
                k = 0x8F1BBCDC;
            } else {
                f = b ^ c ^ d;
                k = 0xCA62C1D6;
            }
            const uint32_t tmp = rotl(a, 5) + f + e + k + w[t & 15];
            e = d;
            d = c;
            c = rotl(b, 30);
            b = a;
            a = tmp;
        }
        h_[0] += a;
        h_[1] += b;
        h_[2] += c;
        h_[3] += d;
        h_[4] += e;
    }

    uint32_t h_[5] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};
    uint64_t count_ = 0;
    uint8_t buf_[64] = {};
};

}  // namespace

Rar3Key derive_rar3(std::string_view password, std::span<const uint8_t> salt) {
    // RAR keeps at most 127 characters of a password.
    std::vector<uint8_t> raw = utf16le(password);
    // 254 bytes are 127 UTF-16 units, so a character stored as a surrogate pair counts twice. The
    // cut comes before the salt is appended, which keeps the salt whole.
    if (raw.size() > 254) raw.resize(254);
    raw.insert(raw.end(), salt.begin(), salt.end());
    constexpr uint32_t kRounds = 0x40000;
    Rar3Sha1 sha;
    Rar3Key k;
    for (uint32_t i = 0; i < kRounds; ++i) {
        // raw is deliberately not rebuilt between rounds: what the flawed update leaves in it is
        // hashed by the next one.
        sha.update(raw.data(), raw.size(), true);
        uint8_t counter[3] = {static_cast<uint8_t>(i), static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i >> 16)};
        sha.update(counter, 3, false);
        // Sixteen times along the way, the last byte of the digest so far
        // is one byte of the IV.
        if (i % (kRounds / 16) == 0) k.iv[i / (kRounds / 16)] = sha.digest()[19];
    }
    std::array<uint8_t, 20> digest = sha.digest();
    // The key is the digest's first four 32-bit words, each little-endian.
    for (size_t w = 0; w < 4; ++w)
        for (size_t b = 0; b < 4; ++b) k.key[w * 4 + b] = digest[w * 4 + 3 - b];
    crypto::lib().OPENSSL_cleanse(digest.data(), digest.size());
    crypto::lib().OPENSSL_cleanse(raw.data(), raw.size());
    return k;
}

Rar5Key derive_rar5(std::string_view password, std::span<const uint8_t> salt, unsigned log2_count) {
    const auto& c = crypto::lib();
    // The cap bounds the work an archive can ask for and keeps the shift within an int.
    const int rounds = 1 << std::min(log2_count, kRar5MaxLog2Count);
    Rar5Key k;
    Key32 v;
    // PBKDF2's first block after n, n + 16 and n + 32 rounds: one call each.
    c.PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), salt.data(), static_cast<int>(salt.size()),
                        rounds, c.EVP_sha256(), 32, k.key.data());
    c.PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), salt.data(), static_cast<int>(salt.size()),
                        rounds + 16, c.EVP_sha256(), 32, k.hash_key.data());
    c.PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), salt.data(), static_cast<int>(salt.size()),
                        rounds + 32, c.EVP_sha256(), 32, v.data());
    // Folds the 32 bytes to 8 by XOR: check[0] combines v[0], v[8], v[16] and v[24].
    for (size_t i = 0; i < v.size(); ++i) k.check[i % 8] ^= v[i];
    c.OPENSSL_cleanse(v.data(), v.size());
    return k;
}

// HMAC built from plain SHA-256 calls. One context serves every pass, since each EVP_DigestInit_ex
// starts it afresh.
Key32 hmac_sha256(std::span<const uint8_t> key, std::span<const uint8_t> data) {
    const auto& c = crypto::lib();
    uint8_t block[64] = {};
    unsigned len = 0;
    MdCtx ctx;
    // A key longer than the 64-byte block is replaced by its hash; a shorter one is zero-padded by
    // the initializer of block.
    if (key.size() > 64) {
        c.EVP_DigestInit_ex(ctx.p, c.EVP_sha256(), nullptr);
        c.EVP_DigestUpdate(ctx.p, key.data(), key.size());
        c.EVP_DigestFinal_ex(ctx.p, block, &len);
    } else {
        std::copy(key.begin(), key.end(), block);
    }
    uint8_t pad[64];
    Key32 inner, out;
    for (size_t i = 0; i < 64; ++i) pad[i] = block[i] ^ 0x36;
    c.EVP_DigestInit_ex(ctx.p, c.EVP_sha256(), nullptr);
    c.EVP_DigestUpdate(ctx.p, pad, 64);
    c.EVP_DigestUpdate(ctx.p, data.data(), data.size());
    c.EVP_DigestFinal_ex(ctx.p, inner.data(), &len);
    for (size_t i = 0; i < 64; ++i) pad[i] = block[i] ^ 0x5C;
    c.EVP_DigestInit_ex(ctx.p, c.EVP_sha256(), nullptr);
    c.EVP_DigestUpdate(ctx.p, pad, 64);
    c.EVP_DigestUpdate(ctx.p, inner.data(), inner.size());
    c.EVP_DigestFinal_ex(ctx.p, out.data(), &len);
    c.OPENSSL_cleanse(block, sizeof block);
    c.OPENSSL_cleanse(pad, sizeof pad);
    return out;
}

// The CRC is authenticated as four little-endian bytes, so 0x12345678 is hashed as 78 56 34 12.
uint32_t rar5_crc_mac(uint32_t crc, const Key32& hash_key) {
    const uint8_t raw[4] = {static_cast<uint8_t>(crc), static_cast<uint8_t>(crc >> 8), static_cast<uint8_t>(crc >> 16),
                            static_cast<uint8_t>(crc >> 24)};
    Key32 d = hmac_sha256(hash_key, raw);
    uint32_t out = 0;
    // XORs the MAC together as eight little-endian words: bytes 0, 4, 8 and so on land in the low
    // byte of the result.
    for (size_t i = 0; i < d.size(); ++i) out ^= static_cast<uint32_t>(d[i]) << ((i & 3) * 8);
    return out;
}

Key32 rar5_blake2_mac(const Key32& digest, const Key32& hash_key) { return hmac_sha256(hash_key, digest); }

// Decrypts in place. On success iv becomes the last ciphertext block, so consecutive pieces of one
// stream can be passed in successive calls; on failure iv keeps its value, though data may already
// have changed.
IoStatus aes_cbc_decrypt(std::span<const uint8_t> key, Key16& iv, std::span<uint8_t> data) {
    if (data.size() % 16 != 0) return fail(IoError::invalid_data("encrypted data is not a whole number of blocks"));
    if (data.empty()) return {};
    const auto& c = crypto::lib();
    EVP_CIPHER_CTX* ctx = c.EVP_CIPHER_CTX_new();
    if (!ctx) return fail(IoError::other("AES start-up failed"));
    const EVP_CIPHER* cipher = key.size() == 16 ? c.EVP_aes_128_cbc() : c.EVP_aes_256_cbc();
    Key16 next;
    // Must be saved before decrypting, which overwrites this block with plaintext.
    std::copy_n(data.end() - 16, 16, next.begin());
    int got = 0;
    bool ok = c.EVP_DecryptInit_ex(ctx, cipher, nullptr, key.data(), iv.data()) == 1 &&
              c.EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 &&
              c.EVP_DecryptUpdate(ctx, data.data(), &got, data.data(), static_cast<int>(data.size())) == 1;
    c.EVP_CIPHER_CTX_free(ctx);
    if (!ok) return fail(IoError::other("AES decryption failed"));
    iv = next;
    return {};
}

// A constructor cannot return a status, so a failed start is kept in failed_ and reported by read.
AesCbcSource::AesCbcSource(ByteSource& packed, std::span<const uint8_t> key, const Key16& iv)
    : src_(packed), in_(kChunk), out_(kChunk + 16) {
    const auto& c = crypto::lib();
    auto* ctx = c.EVP_CIPHER_CTX_new();
    ctx_ = ctx;
    const EVP_CIPHER* cipher = key.size() == 16 ? c.EVP_aes_128_cbc() : c.EVP_aes_256_cbc();
    failed_ = !ctx || c.EVP_DecryptInit_ex(ctx, cipher, nullptr, key.data(), iv.data()) != 1 ||
              c.EVP_CIPHER_CTX_set_padding(ctx, 0) != 1;
}

AesCbcSource::~AesCbcSource() { crypto::lib().EVP_CIPHER_CTX_free(static_cast<EVP_CIPHER_CTX*>(ctx_)); }

IoResult<size_t> AesCbcSource::read(std::span<uint8_t> buf) {
    if (failed_) return fail(IoError::other("AES start-up failed"));
    if (buf.empty()) return size_t{0};
    // Loops until there is plaintext to hand out, because a short read from the source may not
    // complete even one block. Returning 0 in that case would look like the end of the data.
    while (pos_ == len_) {
        if (ended_) return size_t{0};
        // At most 15 bytes are carried over from earlier reads, so there is room left in in_ and a
        // result of 0 means the source has ended.
        OMBIX_ASSIGN(size_t n, src_.read(std::span(in_).subspan(fill_)));
        if (n == 0) {
            ended_ = true;
            if (fill_ != 0) return fail(IoError::invalid_data("encrypted data is not a whole number of blocks"));
            return size_t{0};
        }
        fill_ += n;
        // Only whole blocks are decrypted. If 100 bytes are waiting, 96 are processed and 4 move
        // to the front of in_ for the next read to complete.
        size_t whole = fill_ / 16 * 16;
        if (whole == 0) continue;
        int got = 0;
        if (crypto::lib().EVP_DecryptUpdate(static_cast<EVP_CIPHER_CTX*>(ctx_), out_.data(), &got, in_.data(),
                                            static_cast<int>(whole)) != 1)
            return fail(IoError::other("AES decryption failed"));
        std::memmove(in_.data(), in_.data() + whole, fill_ - whole);
        fill_ -= whole;
        pos_ = 0;
        len_ = static_cast<size_t>(got);
    }
    size_t k = std::min(buf.size(), len_ - pos_);
    std::memcpy(buf.data(), out_.data() + pos_, k);
    pos_ += k;
    return k;
}

// The password and what came of it do not outlive the operation in memory.
KeyCache::~KeyCache() {
    const auto& c = crypto::lib();
    c.OPENSSL_cleanse(password_.data(), password_.size());
    for (auto& [salt, k] : rar3_) c.OPENSSL_cleanse(&k, sizeof k);
    for (auto& [salt, k] : rar5_) c.OPENSSL_cleanse(&k, sizeof k);
}

const Rar3Key& KeyCache::rar3(std::span<const uint8_t> salt) {
    std::vector<uint8_t> s(salt.begin(), salt.end());
    auto it = rar3_.find(s);
    // The derivation takes 262144 hashing rounds, so it runs only when the salt is not in the map
    // yet.
    if (it == rar3_.end()) it = rar3_.emplace(s, derive_rar3(password_, salt)).first;
    return it->second;
}

const Rar5Key& KeyCache::rar5(std::span<const uint8_t> salt, unsigned log2_count) {
    std::vector<uint8_t> s(salt.begin(), salt.end());
    // The round count changes the derived key, so it is part of the lookup key: the same salt with
    // another count gets its own entry.
    s.push_back(static_cast<uint8_t>(log2_count));
    auto it = rar5_.find(s);
    if (it == rar5_.end()) it = rar5_.emplace(s, derive_rar5(password_, salt, log2_count)).first;
    return it->second;
}

}  // namespace ombix::codec::rar
