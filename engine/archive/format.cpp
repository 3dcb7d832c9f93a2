/*
 * Recognises cpio, tar and raw LZMA headers by checking that their fields agree with each other,
 * since a short signature or none at all is too little to go by.
 */
#include "engine/archive/format.hpp"

#include <cstring>

#include "engine/base/bytes.hpp"

namespace ombix {

namespace {

bool starts(std::span<const uint8_t> b, std::string_view m, size_t at = 0) {
    return b.size() >= at + m.size() && std::memcmp(b.data() + at, m.data(), m.size()) == 0;
}
}  // namespace

namespace format {

bool is_cpio(std::span<const uint8_t> b) {
    if (starts(b, "070707") || starts(b, "070701") || starts(b, "070702")) return true;
    if (b.size() < 26) return false;
    size_t name_size;
    if (b[0] == 0x71 && b[1] == 0xC7) name_size = size_t{b[20]} * 256 + b[21];
    else if (b[0] == 0xC7 && b[1] == 0x71) name_size = size_t{b[21]} * 256 + b[20];
    else return false;
    // A zero name size is refused first, as the terminator test would otherwise look at byte 25,
    // inside the header.
    return name_size != 0 && b.size() >= 26 + name_size && b[26 + name_size - 1] == 0;
}

bool is_tar_header(std::span<const uint8_t> b) {
    if (b.size() < 512) return false;
    if (starts(b, "ustar", 257)) return true;
    size_t i = 148;
    while (i < 156 && b[i] == ' ') ++i;
    if (i == 156 || b[i] < '0' || b[i] > '7') return false;
    uint64_t stored = 0;
    for (; i < 156 && b[i] >= '0' && b[i] <= '7'; ++i) stored = stored * 8 + (b[i] - '0');
    if (b[0] == 0) return false;
    uint64_t sum = 0;
    // The checksum field itself counts as eight spaces (32 each), because the sum was made before
    // the field was filled in.
    for (size_t k = 0; k < 512; ++k) sum += (k >= 148 && k < 156) ? 32 : b[k];
    return stored == sum;
}

bool is_lzma_alone_header(std::span<const uint8_t> b) {
    if (b.size() < 14 || b[0] > 224 || b[13] != 0) return false;
    uint32_t d = le32(b, 1);
    if (d != 0xFFFFFFFFu) {
        // Accepts 2^n and 2^n + 2^(n-1): 0x1800 gives 0x17FF, which the shifts leave alone, while
        // 0x1400 gives 0x13FF, grows to 0x17FF and fails.
        uint32_t x = d == 0 ? 0 : d - 1;
        x |= x >> 2;
        x |= x >> 3;
        x |= x >> 4;
        x |= x >> 8;
        x |= x >> 16;
        if (x + 1 != d) return false;
    }
    uint64_t size = le64(b, 5);
    return size == UINT64_MAX || size < (uint64_t{1} << 38);
}

}  // namespace format
}  // namespace ombix
