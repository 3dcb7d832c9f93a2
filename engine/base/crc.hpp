// The cyclic redundancy checks that archive headers declare for their
// data: CRC-32 (ZIP, gzip, ARJ) and CRC-16/ARC (LHA). Both take the state
// so far and return the state after the bytes; both start at 0.
#pragma once

#include <cstdint>
#include <span>

namespace ombix::crc {

// The standard CRC-32 (reflected 0xEDB88320, inverted in and out).
uint32_t crc32(uint32_t state, std::span<const uint8_t> data);
// CRC-16/ARC: reflected polynomial 0xA001, no inversion.
uint16_t crc16_arc(uint16_t state, std::span<const uint8_t> data);

}  // namespace ombix::crc
