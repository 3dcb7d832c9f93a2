// RAR 2.0's cipher, which RAR 2.0 to 2.x archives use for the packed data
// of files with the password flag (unpack version 20 or 26; RAR 2.9 and
// later use AES instead). A 128-bit block cipher of 32 Feistel rounds over
// a byte substitution table, both keyed from the password; each file starts
// from the password's keys afresh, and every deciphered block folds its
// cipher text into the four key words, so blocks go strictly in order.
// Packed data of an encrypted file is a whole number of 16-byte blocks;
// the padding of the last one is left for the decoder to ignore.
//
// The password is taken as its bytes (UTF-8 here; RAR of that era used the
// system's 8-bit code page, so passwords beyond ASCII may not match), at
// most 127 of them, as the format's own tools cut it.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "engine/io/io.hpp"

namespace ombix::codec::rar {

class Rar20Cipher {
public:
    static constexpr size_t kBlock = 16;

    explicit Rar20Cipher(std::string_view password);

    // Deciphers (or enciphers) whole blocks in place; a tail shorter than a
    // block is left as it is.
    void decrypt(std::span<uint8_t> data);
    void encrypt(std::span<uint8_t> data);

private:
    void crypt_block(uint8_t* block, bool decrypt);
    uint32_t substitute(uint32_t t) const;

    std::array<uint32_t, 4> key_{};
    std::array<uint8_t, 256> table_{};
};

// The deciphered bytes of `packed`, which must outlive the source. A last
// block cut short is an invalid-data error; the password is not checked
// here (a wrong one shows as damaged data or a CRC error further on).
ByteSourcePtr open_rar20_decrypt(ByteSource& packed, std::string_view password_utf8);
// The same owning its input.
ByteSourcePtr open_rar20_decrypt(ByteSourcePtr packed, std::string_view password_utf8);

}  // namespace ombix::codec::rar
