#include "engine/formats/zip/zip_crypto.hpp"

#include <openssl/core_names.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>

#include "engine/base/libcrypto.hpp"

namespace ombix::zip {

namespace {

uint32_t crc_byte(uint32_t crc, uint8_t b) {
    static const z_crc_t* table = get_crc_table();
    return table[(crc ^ b) & 0xFF] ^ (crc >> 8);
}

}  // namespace

ZipCryptoKeys::ZipCryptoKeys(std::string_view password) {
    for (char c : password) update(static_cast<uint8_t>(c));
}

void ZipCryptoKeys::update(uint8_t plain) {
    k0_ = crc_byte(k0_, plain);
    k1_ = (k1_ + (k0_ & 0xFF)) * 134775813u + 1;
    k2_ = crc_byte(k2_, static_cast<uint8_t>(k1_ >> 24));
}

void ZipCryptoKeys::decrypt(std::span<uint8_t> data) {
    for (uint8_t& b : data) {
        b ^= stream_byte();
        update(b);
    }
}

void ZipCryptoKeys::encrypt(std::span<uint8_t> data) {
    for (uint8_t& b : data) {
        uint8_t plain = b;
        b ^= stream_byte();
        update(plain);
    }
}

bool zipcrypto_check_header(ZipCryptoKeys& keys, std::span<uint8_t, kZipCryptoHeader> header, uint8_t check) {
    keys.decrypt(header);
    return header[kZipCryptoHeader - 1] == check;
}

IoResult<size_t> ZipCryptoReader::read(std::span<uint8_t> buf) {
    OMBIX_ASSIGN(size_t n, inner_->read(buf));
    keys_.decrypt(buf.first(n));
    return n;
}

size_t aes_salt_size(uint8_t strength) {
    switch (strength) {
    case 1: return 8;
    case 2: return 12;
    case 3: return 16;
    default: return 0;
    }
}

size_t aes_key_size(uint8_t strength) { return aes_salt_size(strength) * 2; }

AesKeys aes_derive(std::string_view password, std::span<const uint8_t> salt, size_t key_size) {
    std::vector<uint8_t> out(2 * key_size + kAesVerifier);
    crypto::lib().PKCS5_PBKDF2_HMAC_SHA1(password.data(), static_cast<int>(password.size()), salt.data(),
                           static_cast<int>(salt.size()), kAesRounds, static_cast<int>(out.size()), out.data());
    AesKeys k;
    k.enc.assign(out.begin(), out.begin() + key_size);
    k.mac.assign(out.begin() + key_size, out.begin() + 2 * key_size);
    std::copy_n(out.begin() + 2 * key_size, kAesVerifier, k.verifier.begin());
    return k;
}

struct AesCtr::State {
    EVP_CIPHER_CTX* cipher = nullptr;
    EVP_MAC* mac_alg = nullptr;
    EVP_MAC_CTX* mac = nullptr;
    std::array<uint8_t, 16> counter{};
    // Keystream made in bulk: counters encrypted with one ECB call.
    static constexpr size_t kBlocks = 256;
    std::array<uint8_t, 16 * kBlocks> counters{}, stream{};
    size_t pos = stream.size();
};

AesCtr::AesCtr(std::span<const uint8_t> enc_key, std::span<const uint8_t> mac_key) : s_(std::make_unique<State>()) {
    const EVP_CIPHER* c = enc_key.size() == 16   ? crypto::lib().EVP_aes_128_ecb()
                          : enc_key.size() == 24 ? crypto::lib().EVP_aes_192_ecb()
                                                 : crypto::lib().EVP_aes_256_ecb();
    s_->cipher = crypto::lib().EVP_CIPHER_CTX_new();
    crypto::lib().EVP_EncryptInit_ex(s_->cipher, c, nullptr, enc_key.data(), nullptr);
    crypto::lib().EVP_CIPHER_CTX_set_padding(s_->cipher, 0);
    s_->mac_alg = crypto::lib().EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    s_->mac = crypto::lib().EVP_MAC_CTX_new(s_->mac_alg);
    char digest[] = "SHA1";
    OSSL_PARAM params[] = {crypto::lib().OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0), OSSL_PARAM_END};
    crypto::lib().EVP_MAC_init(s_->mac, mac_key.data(), mac_key.size(), params);
}

AesCtr::~AesCtr() {
    crypto::lib().EVP_MAC_CTX_free(s_->mac);
    crypto::lib().EVP_MAC_free(s_->mac_alg);
    crypto::lib().EVP_CIPHER_CTX_free(s_->cipher);
}

void AesCtr::xor_stream(std::span<uint8_t> data) {
    State& s = *s_;
    size_t i = 0;
    while (i < data.size()) {
        if (s.pos == s.stream.size()) {
            for (size_t b = 0; b < State::kBlocks; ++b) {
                // Little-endian counter, first block 1.
                for (uint8_t& c : s.counter)
                    if (++c != 0) break;
                std::memcpy(s.counters.data() + 16 * b, s.counter.data(), 16);
            }
            int len = 0;
            crypto::lib().EVP_EncryptUpdate(s.cipher, s.stream.data(), &len, s.counters.data(), static_cast<int>(s.counters.size()));
            s.pos = 0;
        }
        size_t n = std::min(data.size() - i, s.stream.size() - s.pos);
        for (size_t k = 0; k < n; ++k) data[i + k] ^= s.stream[s.pos + k];
        s.pos += n;
        i += n;
    }
}

void AesCtr::decrypt(std::span<uint8_t> data) {
    crypto::lib().EVP_MAC_update(s_->mac, data.data(), data.size());
    xor_stream(data);
}

void AesCtr::encrypt(std::span<uint8_t> data) {
    xor_stream(data);
    crypto::lib().EVP_MAC_update(s_->mac, data.data(), data.size());
}

std::array<uint8_t, kAesMac> AesCtr::mac() {
    uint8_t full[EVP_MAX_MD_SIZE];
    size_t len = 0;
    crypto::lib().EVP_MAC_final(s_->mac, full, &len, sizeof full);
    std::array<uint8_t, kAesMac> out{};
    std::copy_n(full, kAesMac, out.begin());
    return out;
}

IoStatus AesReader::check_mac() {
    if (checked_) return {};
    std::array<uint8_t, kAesMac> stored{};
    OMBIX_TRY(io::read_exact(*inner_, stored));
    if (stored != ctr_->mac()) return fail(IoError::invalid_data("authentication code mismatch"));
    checked_ = true;
    return {};
}

IoResult<size_t> AesReader::read(std::span<uint8_t> buf) {
    if (left_ == 0) {
        OMBIX_TRY(check_mac());
        return 0;
    }
    if (buf.empty()) return 0;
    if (buf.size() > left_) buf = buf.first(static_cast<size_t>(left_));
    OMBIX_ASSIGN(size_t n, inner_->read(buf));
    if (n == 0) return fail(IoError::unexpected_eof());
    ctr_->decrypt(buf.first(n));
    left_ -= n;
    // The last data bytes are only handed out once the MAC is known good.
    if (left_ == 0) OMBIX_TRY(check_mac());
    return n;
}

}  // namespace ombix::zip
