// The 7z AES-256 coder (method 06 F1 07 01) on OpenSSL: AES-256 in CBC
// mode, with the key made by SHA-256 over 2^n rounds of salt, password
// (UTF-16LE) and round counter. Derived keys are kept in a KeyCache that
// one operation shares between its threads, so the blocks of a non-solid
// archive do not pay the derivation again and again.
#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <span>
#include <vector>

#include "engine/base/error.hpp"
#include "engine/io/io.hpp"

namespace ombix::aes7z {

// Key derivations of more rounds than 2^24 are refused: a crafted header
// could otherwise hold a job for hours (peers cap it the same way).
inline constexpr unsigned kMaxCyclesPower = 24;

struct Params {
    unsigned cycles_power = 0;  // 0x3F: the key is salt and password as they are
    std::vector<uint8_t> salt;  // at most 16 bytes
    std::array<uint8_t, 16> iv{};
};

// The coder's property bytes; Corrupt when they do not hold together,
// Unsupported for more rounds than kMaxCyclesPower.
Result<Params> parse_params(std::span<const uint8_t> props);

using Key = std::array<uint8_t, 32>;

Key derive_key(const Params& params, std::span<const uint8_t> password);

// Derived keys of one operation; safe to share between threads.
class KeyCache {
public:
    Key get(const Params& params, std::span<const uint8_t> password);
    ~KeyCache();

private:
    struct Item {
        unsigned power;
        std::vector<uint8_t> salt;
        Key key;
    };
    std::mutex lock_;
    std::vector<Item> items_;  // one password per cache
};

// Decrypts `packed` and yields its first `size` bytes. Input that is not
// a whole number of 16-byte blocks fails with InvalidData.
IoResult<ByteSourcePtr> open(ByteSourcePtr packed, const Key& key, const std::array<uint8_t, 16>& iv,
                             uint64_t size);

}  // namespace ombix::aes7z
