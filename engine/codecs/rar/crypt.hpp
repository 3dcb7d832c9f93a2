// RAR's encryption: key derivation of RAR 3.x (AES-128, SHA-1 over the
// UTF-16 password and salt) and RAR 5 (AES-256, PBKDF2-HMAC-SHA256 with the
// password check value and the key that turns checksums into MACs), and an
// AES-CBC decrypting byte source for file data. Headers are decrypted in
// memory with aes_cbc_decrypt. OpenSSL's libcrypto does AES and the hashes.
//
// The key derivations are slow on purpose (hundreds of thousands of hash
// rounds); KeyCache keeps what one operation derived, by salt.
//
// Not thread-safe: a cache and a reader belong to one operation.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/error.hpp"
#include "engine/io/io.hpp"

namespace ombix::codec::rar {

using Key16 = std::array<uint8_t, 16>;
using Key32 = std::array<uint8_t, 32>;

struct Rar3Key {
    Key16 key{};
    Key16 iv{};
};

struct Rar5Key {
    Key32 key{};       // AES-256 key
    Key32 hash_key{};  // turns CRC-32 and BLAKE2sp values into MACs
    std::array<uint8_t, 8> check{};  // compared with the stored check value
};

// RAR 3.x: 0x40000 SHA-1 rounds over the UTF-16LE password, the 8-byte
// salt and a 3-byte round counter.
Rar3Key derive_rar3(std::string_view password, std::span<const uint8_t> salt);

// RAR 5: PBKDF2-HMAC-SHA256 of the UTF-8 password and the 16-byte salt with
// 2^log2_count rounds; 16 and 32 rounds more give the hash key and the
// check value.
Rar5Key derive_rar5(std::string_view password, std::span<const uint8_t> salt, unsigned log2_count);

// The largest RAR 5 round count accepted (2^24, as the format allows).
inline constexpr unsigned kRar5MaxLog2Count = 24;

Key32 hmac_sha256(std::span<const uint8_t> key, std::span<const uint8_t> data);
// A file's checksums as stored when its header asks for MACs.
uint32_t rar5_crc_mac(uint32_t crc, const Key32& hash_key);
Key32 rar5_blake2_mac(const Key32& digest, const Key32& hash_key);

// Decrypts whole 16-byte blocks in place (AES-128 or AES-256 by the key's
// length); `iv` is updated to go on with the next blocks.
IoStatus aes_cbc_decrypt(std::span<const uint8_t> key, Key16& iv, std::span<uint8_t> data);

// The plain bytes of `packed` (which must yield whole blocks). The output
// ends where the input does, padding included: the caller knows the size.
class AesCbcSource final : public ByteSource {
public:
    AesCbcSource(ByteSource& packed, std::span<const uint8_t> key, const Key16& iv);
    ~AesCbcSource() override;
    AesCbcSource(const AesCbcSource&) = delete;
    AesCbcSource& operator=(const AesCbcSource&) = delete;

    IoResult<size_t> read(std::span<uint8_t> buf) override;

private:
    ByteSource& src_;
    void* ctx_ = nullptr;  // EVP_CIPHER_CTX
    std::vector<uint8_t> in_, out_;
    size_t fill_ = 0;      // bytes in in_ not yet decrypted (under one block)
    size_t pos_ = 0, len_ = 0;
    bool ended_ = false;
    bool failed_ = false;
};

// Keys derived for one password, by salt.
class KeyCache {
public:
    explicit KeyCache(std::string password) : password_(std::move(password)) {}
    ~KeyCache();
    KeyCache(const KeyCache&) = delete;
    KeyCache& operator=(const KeyCache&) = delete;
    const std::string& password() const { return password_; }
    const Rar3Key& rar3(std::span<const uint8_t> salt);
    const Rar5Key& rar5(std::span<const uint8_t> salt, unsigned log2_count);

private:
    std::string password_;
    std::map<std::vector<uint8_t>, Rar3Key> rar3_;
    std::map<std::vector<uint8_t>, Rar5Key> rar5_;
};

}  // namespace ombix::codec::rar
