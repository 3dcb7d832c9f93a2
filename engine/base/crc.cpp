/*
 * Keeps two running checksums, CRC-32 through zlib and CRC-16 through a table built at compile
 * time. Passing each result back in as the next state checks a stream piece by piece.
 */
#include "engine/base/crc.hpp"

#include <zlib.h>

#include <array>
#include <algorithm>

namespace ombix::crc {

namespace {

struct Crc16Table {
    std::array<uint16_t, 256> v{};
    constexpr Crc16Table() {
        for (unsigned i = 0; i < 256; ++i) {
            unsigned c = i;
            for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0xA001 : c >> 1;
            v[i] = static_cast<uint16_t>(c);
        }
    }
};
constexpr Crc16Table kCrc16;

}  // namespace

uint32_t crc32(uint32_t state, std::span<const uint8_t> data) {
    // zlib takes 32-bit lengths on some builds; feed big spans in pieces.
    while (!data.empty()) {
        size_t n = std::min<size_t>(data.size(), 1u << 30);
        state = static_cast<uint32_t>(::crc32_z(state, data.data(), n));
        data = data.subspan(n);
    }
    // An empty span skips the loop and returns the state unchanged, where zlib given a null
    // pointer would return 0.
    return state;
}

uint16_t crc16_arc(uint16_t state, std::span<const uint8_t> data) {
    unsigned s = state;
    for (uint8_t b : data) s = kCrc16.v[(s ^ b) & 0xFF] ^ (s >> 8);
    return static_cast<uint16_t>(s);
}

}  // namespace ombix::crc
