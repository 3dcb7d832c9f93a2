/*
 * Turns the property bytes of the 7z AES coder and a password into a key, and decrypts a packed
 * stream chunk by chunk. A caller gets Params from parse_params, a key from KeyCache::get or
 * derive_key, and passes key and IV to open, which wraps the source in an AesReader. Each refill
 * there reads ciphertext into in_ and decrypts it into out_, from which later reads are served.
 */
#include "engine/codecs/sevenzip/aes7z.hpp"

#include <algorithm>
#include <memory>

#include "engine/base/libcrypto.hpp"
#include "engine/codecs/codec.hpp"

namespace ombix::aes7z {

namespace {

constexpr size_t kChunk = 64 * 1024;

class AesReader final : public ByteSource {
public:
    AesReader(ByteSourcePtr packed, uint64_t size) : src_(std::move(packed)), size_(size), in_(kChunk), out_(kChunk + 32) {}
    ~AesReader() override { crypto::lib().EVP_CIPHER_CTX_free(ctx_); }

    IoStatus init(const Key& key, const std::array<uint8_t, 16>& iv) {
        ctx_ = crypto::lib().EVP_CIPHER_CTX_new();
        if (!ctx_ || crypto::lib().EVP_DecryptInit_ex(ctx_, crypto::lib().EVP_aes_256_cbc(), nullptr, key.data(), iv.data()) != 1)
            return fail(IoError::other("AES start-up failed"));
        // The declared size, not padding, says where the data ends. With padding on, OpenSSL would
        // hold back the last block and expect padding bytes in it.
        crypto::lib().EVP_CIPHER_CTX_set_padding(ctx_, 0);
        return {};
    }

    IoResult<size_t> read(std::span<uint8_t> buf) override {
        if (buf.empty()) return size_t{0};
        while (pos_ == len_) {
            if (produced_ == size_ || ended_) return size_t{0};
            // read_full gathers a whole chunk even when the source returns short pieces, so a
            // count that is not a multiple of 16 means the input ended inside a block.
            OMBIX_ASSIGN(size_t n, io::read_full(*src_, in_));
            if (n % 16 != 0) return fail(IoError::invalid_data("encrypted data is not a whole number of blocks"));
            if (n == 0) {
                ended_ = true;
                return fail(IoError::unexpected_eof("decoded data shorter than declared size"));
            }
            int got = 0;
            if (crypto::lib().EVP_DecryptUpdate(ctx_, out_.data(), &got, in_.data(), static_cast<int>(n)) != 1)
                return fail(IoError::other("AES decryption failed"));
            pos_ = 0;
            // The last block may carry filler beyond the declared size, so the count is cut to
            // what is left: with size_ 20, a 32-byte input gives len_ 20.
            len_ = static_cast<size_t>(std::min<uint64_t>(static_cast<uint64_t>(got), size_ - produced_));
            produced_ += len_;
        }
        size_t k = std::min(buf.size(), len_ - pos_);
        std::copy_n(out_.data() + pos_, k, buf.data());
        pos_ += k;
        return k;
    }

private:
    ByteSourcePtr src_;
    uint64_t size_;
    uint64_t produced_ = 0;
    std::vector<uint8_t> in_, out_;
    size_t pos_ = 0, len_ = 0;
    bool ended_ = false;
    EVP_CIPHER_CTX* ctx_ = nullptr;
};

}  // namespace

Result<Params> parse_params(std::span<const uint8_t> props) {
    Params p;
    if (props.empty()) return fail(EngineError::corrupt("AES properties missing"));
    uint8_t b0 = props[0];
    p.cycles_power = b0 & 0x3F;
    if ((b0 & 0xC0) == 0) {
        if (props.size() != 1) return fail(EngineError::corrupt("bad AES properties"));
    } else {
        if (props.size() < 2) return fail(EngineError::corrupt("bad AES properties"));
        uint8_t b1 = props[1];
        // Each length is a flag bit of the first byte plus a nibble of the second, so 0 to 16.
        // With b0 = 0xD3 and b1 = 0x7F the power is 19, the salt 1 + 7 = 8 bytes, the IV 1 + 15 =
        // 16, and props must hold exactly 26 bytes.
        size_t salt = ((b0 >> 7) & 1) + (b1 >> 4);
        size_t iv = ((b0 >> 6) & 1) + (b1 & 0x0F);
        if (props.size() != 2 + salt + iv) return fail(EngineError::corrupt("bad AES properties"));
        p.salt.assign(props.begin() + 2, props.begin() + 2 + static_cast<ptrdiff_t>(salt));
        // A short IV fills the front of p.iv; the rest keeps its initial zeros.
        std::copy_n(props.begin() + 2 + static_cast<ptrdiff_t>(salt), iv, p.iv.begin());
    }
    if (p.cycles_power != 0x3F && p.cycles_power > kMaxCyclesPower)
        return fail(EngineError::unsupported("7z AES key derivation of 2^" + std::to_string(p.cycles_power) +
                                             " rounds (more than 2^24)"));
    return p;
}

Key derive_key(const Params& params, std::span<const uint8_t> password) {
    Key key{};
    if (params.cycles_power == 0x3F) {
        size_t k = 0;
        for (uint8_t b : params.salt)
            if (k < key.size()) key[k++] = b;
        for (uint8_t b : password)
            if (k < key.size()) key[k++] = b;
        return key;
    }
    // One buffer of salt, password and counter, hashed 2^n times with the
    // counter bumped in place.
    std::vector<uint8_t> block(params.salt);
    block.insert(block.end(), password.begin(), password.end());
    const size_t ctr_at = block.size();
    block.resize(ctr_at + 8, 0);
    EVP_MD_CTX* md = crypto::lib().EVP_MD_CTX_new();
    crypto::lib().EVP_DigestInit_ex(md, crypto::lib().EVP_sha256(), nullptr);
    // The power is a shift count here, so params should have passed the limit in parse_params. A
    // power of 19 gives 524288 rounds.
    const uint64_t rounds = uint64_t{1} << params.cycles_power;
    for (uint64_t i = 0; i < rounds; ++i) {
        crypto::lib().EVP_DigestUpdate(md, block.data(), block.size());
        // Adds one to the little-endian counter and moves to the next byte only on a wrap: after
        // 256 rounds byte 0 is back at 0 and byte 1 is 1.
        for (size_t j = 0; j < 8 && ++block[ctr_at + j] == 0; ++j) {}
    }
    unsigned len = 0;
    crypto::lib().EVP_DigestFinal_ex(md, key.data(), &len);
    crypto::lib().EVP_MD_CTX_free(md);
    crypto::lib().OPENSSL_cleanse(block.data(), block.size());
    return key;
}

// The lock is not held while deriving, so a slow derivation does not block other lookups. Two
// threads that miss together both derive the same key and may both store it, which the lookup
// tolerates. Once 64 items are held, new keys are returned but not stored.
Key KeyCache::get(const Params& params, std::span<const uint8_t> password) {
    {
        std::lock_guard g(lock_);
        for (const Item& it : items_)
            if (it.power == params.cycles_power && it.salt == params.salt) return it.key;
    }
    Key k = derive_key(params, password);
    std::lock_guard g(lock_);
    if (items_.size() < 64) items_.push_back({params.cycles_power, params.salt, k});
    return k;
}

KeyCache::~KeyCache() {
    for (Item& it : items_) crypto::lib().OPENSSL_cleanse(it.key.data(), it.key.size());
}

IoResult<ByteSourcePtr> open(ByteSourcePtr packed, const Key& key, const std::array<uint8_t, 16>& iv,
                             uint64_t size) {
    auto r = std::make_unique<AesReader>(std::move(packed), size);
    OMBIX_TRY(r->init(key, iv));
    return ByteSourcePtr(std::move(r));
}

}  // namespace ombix::aes7z
