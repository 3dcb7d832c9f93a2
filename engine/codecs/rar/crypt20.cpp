/*
 * Builds a keyed byte table and four key words from a password and runs 16-byte blocks through
 * them in place, behind a pull stream. The constructor shuffles the table first and then enciphers
 * the password with it, so the starting keys depend on both steps. From then on each block changes
 * the key words that the next one needs, so data must pass through once only and in stream order.
 * DecryptSource keeps to this by holding back a partial block, still enciphered, until the rest of
 * it arrives.
 */
#include "engine/codecs/rar/crypt20.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <vector>

#include "engine/base/bytes.hpp"

namespace ombix::codec::rar {

namespace {

// A multiple of four, so each of the four key words serves in eight rounds.
constexpr unsigned kRounds = 32;
constexpr size_t kMaxPassword = 127;

// The substitution table before the password shuffles it.
constexpr std::array<uint8_t, 256> kInitialTable = {
    215, 19,  149, 35,  73,  197, 192, 205, 249, 28,  16,  119, 48,  221, 2,   42,  232, 1,   177, 233, 14,  88,
    219, 25,  223, 195, 244, 90,  87,  239, 153, 137, 255, 199, 147, 70,  92,  66,  246, 13,  216, 40,  62,  29,
    217, 230, 86,  6,   71,  24,  171, 196, 101, 113, 218, 123, 93,  91,  163, 178, 202, 67,  44,  235, 107, 250,
    75,  234, 49,  167, 125, 211, 83,  114, 157, 144, 32,  193, 143, 36,  158, 124, 247, 187, 89,  214, 141, 47,
    121, 228, 61,  130, 213, 194, 174, 251, 97,  110, 54,  229, 115, 57,  152, 94,  105, 243, 212, 55,  209, 245,
    63,  11,  164, 200, 31,  156, 81,  176, 227, 21,  76,  99,  139, 188, 127, 17,  248, 51,  207, 120, 189, 210,
    8,   226, 41,  72,  183, 203, 135, 165, 166, 60,  98,  7,   122, 38,  155, 170, 69,  172, 252, 238, 39,  134,
    59,  128, 236, 27,  240, 80,  131, 3,   85,  206, 145, 79,  154, 142, 159, 220, 201, 133, 74,  64,  20,  129,
    224, 185, 138, 103, 173, 182, 43,  34,  254, 82,  198, 151, 231, 180, 58,  10,  118, 26,  102, 12,  50,  132,
    22,  191, 136, 111, 162, 179, 45,  4,   148, 108, 161, 56,  78,  126, 242, 222, 15,  175, 146, 23,  33,  241,
    181, 190, 77,  225, 0,   46,  169, 186, 68,  95,  237, 65,  53,  208, 253, 168, 9,   18,  100, 52,  116, 184,
    160, 96,  109, 37,  30,  106, 140, 104, 150, 5,   204, 117, 112, 84};

// The CRC-32 table (reflected 0xEDB88320): the cipher mixes its entries
// into the keys.
struct CrcTable {
    std::array<uint32_t, 256> t{};
    constexpr CrcTable() {
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t c = i;
            for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
            t[i] = c;
        }
    }
};
constexpr CrcTable kCrc;

// Little-endian whatever the host: bytes 01 02 03 04 read as 0x04030201.
uint32_t get32(const uint8_t* p) { return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24; }
void put32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// Reads the packed bytes in large pieces and deciphers the whole blocks
// among them; a partial block waits for the rest.
class DecryptSource final : public ByteSource {
public:
    DecryptSource(ByteSource& in, ByteSourcePtr owned, std::string_view password)
        : owned_(std::move(owned)), in_(in), cipher_(password), buf_(64 * 1024) {}

    IoResult<size_t> read(std::span<uint8_t> out) override {
        while (plain_ == pos_) {
            if (ended_) {
                if (fill_ > pos_) {
                    pos_ = fill_;
                    return fail(IoError::invalid_data("RAR 2.0 encrypted data does not end on a whole block"));
                }
                return 0;
            }
            // Keep the partial block, then top the buffer up.
            size_t tail = fill_ - pos_;
            // What is left is under one block (at most 15 bytes) and still enciphered. With it at
            // the front the buffer has room to spare, so the read below never asks for 0 bytes and
            // a result of 0 means the end of the input.
            std::memmove(buf_.data(), buf_.data() + pos_, tail);
            pos_ = 0;
            fill_ = tail;
            auto n = in_.read(std::span<uint8_t>(buf_).subspan(fill_));
            if (!n) return fail(n.error());
            if (*n == 0) ended_ = true;
            fill_ += *n;
            // With 5 bytes kept and 30 read, 32 are deciphered now and 3 wait. With fewer than 16
            // in all, plain_ is 0 like pos_, and the loop reads again.
            plain_ = fill_ - fill_ % Rar20Cipher::kBlock;
            cipher_.decrypt(std::span<uint8_t>(buf_.data(), plain_));
        }
        size_t k = std::min(out.size(), plain_ - pos_);
        std::memcpy(out.data(), buf_.data() + pos_, k);
        pos_ += k;
        return k;
    }

private:
    // Null when the caller keeps the input alive; reads go through in_ in both cases.
    ByteSourcePtr owned_;
    ByteSource& in_;
    Rar20Cipher cipher_;
    std::vector<uint8_t> buf_;
    size_t pos_ = 0;    // next byte to hand out
    size_t plain_ = 0;  // end of the deciphered bytes
    size_t fill_ = 0;   // end of the bytes read
    bool ended_ = false;
};

}  // namespace

Rar20Cipher::Rar20Cipher(std::string_view password) {
    password = password.substr(0, std::min(password.size(), kMaxPassword));
    key_ = {0xD3A3B879u, 0x3F6D12F7u, 0x7515A235u, 0xA4E7F123u};
    table_ = kInitialTable;
    // The password shuffles the table, two bytes at a time (an odd one out
    // is paired with 0).
    auto byte_at = [&](size_t i) -> uint8_t { return i < password.size() ? static_cast<uint8_t>(password[i]) : 0; };
    for (unsigned j = 0; j < 256; ++j) {
        for (size_t i = 0; i < password.size(); i += 2) {
            // For the password "a" at j = 97, n1 is the low byte of CRC entry 0, so 0, and n2 that
            // of entry 97 (0x3AB551CE), so 206. n1 then walks from 0 up to 206, swapping place 0
            // with 1, 1 with 3, 2 with 5 and so on. The walk wraps from 255 to 0, and nothing is
            // swapped when both start equal.
            unsigned n1 = kCrc.t[(byte_at(i) - j) & 0xFF] & 0xFF;
            unsigned n2 = kCrc.t[(byte_at(i + 1) + j) & 0xFF] & 0xFF;
            for (unsigned k = 1; n1 != n2; n1 = (n1 + 1) & 0xFF, ++k)
                std::swap(table_[n1], table_[(n1 + i + k) & 0xFF]);
        }
    }
    // Enciphering the zero-padded password moves the keys on.
    std::array<uint8_t, 128> padded{};
    std::copy(password.begin(), password.end(), padded.begin());
    // Only the change to key_ matters here; the enciphered password is dropped. It must follow the
    // shuffle, because the rounds read table_. A 17-byte password takes two blocks, and the
    // longest, 127 bytes, takes all eight of the buffer.
    for (size_t i = 0; i < password.size(); i += kBlock) crypt_block(padded.data() + i, false);
}

uint32_t Rar20Cipher::substitute(uint32_t t) const {
    return uint32_t{table_[t & 0xFF]} | uint32_t{table_[(t >> 8) & 0xFF]} << 8 |
           uint32_t{table_[(t >> 16) & 0xFF]} << 16 | uint32_t{table_[t >> 24]} << 24;
}

// Both directions share this code: a round changes a and b by values computed from c and d alone,
// so the same rounds with the key words in reverse order undo it. Enciphering takes words 0, 1, 2,
// 3 and repeats; deciphering starts at 31 & 3 = 3 and goes down.
void Rar20Cipher::crypt_block(uint8_t* block, bool decrypt) {
    std::array<uint8_t, kBlock> cipher_text;
    // Deciphering overwrites the block in place, so its cipher text is saved first for the key
    // change at the end.
    if (decrypt) std::memcpy(cipher_text.data(), block, kBlock);
    uint32_t a = get32(block) ^ key_[0], b = get32(block + 4) ^ key_[1];
    uint32_t c = get32(block + 8) ^ key_[2], d = get32(block + 12) ^ key_[3];
    for (unsigned r = 0; r < kRounds; ++r) {
        uint32_t k = key_[(decrypt ? kRounds - 1 - r : r) & 3];
        uint32_t ta = a ^ substitute((c + std::rotl(d, 11)) ^ k);
        uint32_t tb = b ^ substitute((d ^ std::rotl(c, 17)) + k);
        a = c;
        b = d;
        c = ta;
        d = tb;
    }
    // The halves go out crossed, c and d first, which cancels the last round's exchange; without
    // that the reversed rounds would not restore the input. key_ must still hold the words used on
    // entry.
    put32(block, c ^ key_[0]);
    put32(block + 4, d ^ key_[1]);
    put32(block + 8, a ^ key_[2]);
    put32(block + 12, b ^ key_[3]);
    if (!decrypt) std::memcpy(cipher_text.data(), block, kBlock);
    // The cipher text moves the keys on for the next block.
    for (size_t i = 0; i < kBlock; i += 4)
        for (size_t w = 0; w < 4; ++w) key_[w] ^= kCrc.t[cipher_text[i + w]];
}

// The keys carry over between calls, so data split at block boundaries gives the same result as
// one call. A short tail is not remembered: the caller has to pass it again with the rest of its
// block.
void Rar20Cipher::decrypt(std::span<uint8_t> data) {
    for (size_t i = 0; i + kBlock <= data.size(); i += kBlock) crypt_block(data.data() + i, true);
}

// This advances key_ just as decrypt does, so undoing it takes a second object made from the same
// password.
void Rar20Cipher::encrypt(std::span<uint8_t> data) {
    for (size_t i = 0; i + kBlock <= data.size(); i += kBlock) crypt_block(data.data() + i, false);
}

ByteSourcePtr open_rar20_decrypt(ByteSource& packed, std::string_view password_utf8) {
    return std::make_unique<DecryptSource>(packed, nullptr, password_utf8);
}

ByteSourcePtr open_rar20_decrypt(ByteSourcePtr packed, std::string_view password_utf8) {
    // Taken before the move empties the pointer; the source object itself stays where it is, so
    // the reference holds. `packed` must not be null.
    ByteSource& in = *packed;
    return std::make_unique<DecryptSource>(in, std::move(packed), password_utf8);
}

}  // namespace ombix::codec::rar
