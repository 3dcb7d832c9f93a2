// The two ZIP encryptions: traditional PKWARE encryption and WinZip AES
// (AE-1 and AE-2). Both are byte-stream layers over an entry's raw data.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "engine/io/io.hpp"

namespace ombix::zip {

// The three keys of traditional PKWARE encryption.
class ZipCryptoKeys {
public:
    explicit ZipCryptoKeys(std::string_view password);
    void decrypt(std::span<uint8_t> data);
    void encrypt(std::span<uint8_t> data);

private:
    uint8_t stream_byte() const {
        uint32_t t = (k2_ | 2) & 0xFFFF;
        return static_cast<uint8_t>((t * (t ^ 1)) >> 8);
    }
    void update(uint8_t plain);

    uint32_t k0_ = 0x12345678, k1_ = 0x23456789, k2_ = 0x34567890;
};

inline constexpr size_t kZipCryptoHeader = 12;

// Decrypts the 12-byte header and checks its last byte against `check`
// (the CRC's high byte, or the DOS time's high byte with a data
// descriptor). False means a wrong password.
bool zipcrypto_check_header(ZipCryptoKeys& keys, std::span<uint8_t, kZipCryptoHeader> header, uint8_t check);

// Decrypts what the inner source yields.
class ZipCryptoReader final : public ByteSource {
public:
    ZipCryptoReader(ByteSourcePtr inner, ZipCryptoKeys keys) : inner_(std::move(inner)), keys_(keys) {}
    IoResult<size_t> read(std::span<uint8_t> buf) override;

private:
    ByteSourcePtr inner_;
    ZipCryptoKeys keys_;
};

// WinZip AES extra field (0x9901).
struct AesInfo {
    uint16_t version = 0;   // 1 = AE-1 (CRC kept), 2 = AE-2 (CRC zero)
    uint8_t strength = 0;   // 1, 2, 3 for 128, 192, 256 bits
    uint16_t method = 0;    // the real compression method
};

inline constexpr size_t kAesMac = 10;
inline constexpr size_t kAesVerifier = 2;
inline constexpr uint32_t kAesRounds = 1000;
// Salt length for a strength, 0 for an unknown strength.
size_t aes_salt_size(uint8_t strength);
size_t aes_key_size(uint8_t strength);

// Keys derived from the password and salt.
struct AesKeys {
    std::vector<uint8_t> enc, mac;
    std::array<uint8_t, kAesVerifier> verifier{};
};
AesKeys aes_derive(std::string_view password, std::span<const uint8_t> salt, size_t key_size);

// AES in WinZip's counter mode (little-endian counter from 1), with the
// HMAC-SHA1 over the ciphertext. Encryption and decryption are the same
// keystream; the MAC is over the ciphertext either way.
class AesCtr {
public:
    AesCtr(std::span<const uint8_t> enc_key, std::span<const uint8_t> mac_key);
    ~AesCtr();
    AesCtr(const AesCtr&) = delete;
    AesCtr& operator=(const AesCtr&) = delete;
    // `data` is ciphertext in and plaintext out.
    void decrypt(std::span<uint8_t> data);
    // `data` is plaintext in and ciphertext out.
    void encrypt(std::span<uint8_t> data);
    std::array<uint8_t, kAesMac> mac();

private:
    void xor_stream(std::span<uint8_t> data);
    struct State;
    std::unique_ptr<State> s_;
};

// Decrypts `length` bytes of ciphertext from the inner source, then reads
// and checks the 10-byte MAC; a mismatch is InvalidData.
class AesReader final : public ByteSource {
public:
    AesReader(ByteSourcePtr inner, std::unique_ptr<AesCtr> ctr, uint64_t length)
        : inner_(std::move(inner)), ctr_(std::move(ctr)), left_(length) {}
    IoResult<size_t> read(std::span<uint8_t> buf) override;

private:
    IoStatus check_mac();

    ByteSourcePtr inner_;
    std::unique_ptr<AesCtr> ctr_;
    uint64_t left_;
    bool checked_ = false;
};

}  // namespace ombix::zip
