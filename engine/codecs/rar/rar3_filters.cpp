/*
 * Recognises the six known filter programs and undoes their transforms on one block of decoded
 * bytes. identify_filter turns a program's bytes into a type when the stream defines it;
 * run_filter later picks the native routine by that type, after checking the block length and, for
 * the routines that use registers, their range. The x86 and Itanium routines rewrite branch
 * targets in place, while delta, rgb and audio read the block at mem and write the result right
 * behind it. No state is kept between calls, so predictors and weights start afresh with each
 * block.
 */
#include "engine/codecs/rar/rar3_filters.hpp"

#include <cstdlib>
#include <cstring>

#include "engine/base/bytes.hpp"
#include "engine/base/crc.hpp"

namespace ombix::codec::rar::v3 {

namespace {

// The decoder sizes its filter buffer by its own constant of the same name, so raising this one
// alone would let max_block admit blocks that overrun that buffer.
constexpr uint32_t kVmMemory = 0x40000;
constexpr uint32_t kMaxChannels = 1024;  // the delta filter's own limit

void put_le32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 16);
    p[3] = static_cast<uint8_t>(v >> 24);
}

// x86 CALL (E8) and JMP (E9) operands stored as absolute targets become
// relative again. Targets are taken modulo a 16 MiB file.
void x86(uint8_t* data, uint32_t length, uint32_t file_offset, bool jumps) {
    constexpr uint32_t kFileSize = 0x1000000;
    if (length < 5) return;
    // The opcode byte is consumed before the operand is read, so this bound keeps all four operand
    // bytes inside the block.
    const uint32_t end = length - 4;
    for (uint32_t i = 0; i < end;) {
        const uint8_t b = data[i++];
        if (b != 0xE8 && !(jumps && b == 0xE9)) continue;
        const uint32_t offset = i + file_offset;
        const uint32_t addr = le32(data + i);
        // Seen as signed, a negative value changes only if adding offset brings it to zero or
        // above: with offset 0x1000, -0x10 becomes 0xFFFFF0.
        if (addr & 0x80000000u) {
            if (((addr + offset) & 0x80000000u) == 0) put_le32(data + i, addr + kFileSize);
        } else if ((addr - kFileSize) & 0x80000000u) {
            // With offset 0x1000, a stored 0x1500 becomes 0x500; values of kFileSize or more stay
            // as they are.
            put_le32(data + i, addr - offset);
        }
        // The operand is skipped even when unchanged, so an E8 or E9 byte inside it is not taken
        // for an opcode.
        i += 4;
    }
}

// One 32-bit read must cover the field, so (pos & 7) + count may not exceed 32; count must be at
// least 1, as a shift by 32 is undefined.
uint32_t bundle_bits(const uint8_t* d, unsigned pos, unsigned count) {
    const uint32_t v = le32(d + pos / 8) >> (pos & 7);
    return v & (0xFFFFFFFFu >> (32 - count));
}

void set_bundle_bits(uint8_t* d, uint32_t value, unsigned pos, unsigned count) {
    uint8_t* p = d + pos / 8;
    const unsigned shift = pos & 7;
    uint32_t keep = ~((0xFFFFFFFFu >> (32 - count)) << shift);
    value <<= shift;
    for (unsigned i = 0; i < 4; ++i) {
        p[i] = static_cast<uint8_t>((p[i] & keep) | value);
        // Ones shift in from the top so that the bits beyond the field survive in the later bytes.
        keep = keep >> 8 | 0xFF000000u;
        value >>= 8;
    }
}

// IA-64 bundles: the 20-bit targets of IP-relative branches become
// relative again, counted in 16-byte bundles.
void itanium(uint8_t* data, uint32_t length, uint32_t file_offset) {
    static constexpr uint8_t kMasks[16] = {4, 4, 6, 6, 0, 0, 7, 7, 4, 4, 0, 0, 4, 4, 0, 0};
    if (length <= 21) return;
    uint32_t bundle = file_offset >> 4;
    // The opcode of slot 2 starts at bit 124, and its 32-bit read touches bytes 15 to 18, past the
    // 16-byte bundle; the margin of 21 keeps that inside the block.
    for (uint32_t pos = 0; pos < length - 21; pos += 16, data += 16, ++bundle) {
        const int tmpl = (data[0] & 0x1F) - 0x10;
        if (tmpl < 0) continue;
        const unsigned mask = kMasks[tmpl];
        for (unsigned slot = 0; slot < 3; ++slot) {
            if (!(mask & (1u << slot))) continue;
            // Three 41-bit slots follow the 5-bit template: slot 1 starts at bit 46 and its target
            // at bit 59.
            const unsigned start = slot * 41 + 5;
            if (bundle_bits(data, start + 37, 4) != 5) continue;
            const uint32_t target = bundle_bits(data, start + 13, 20);
            set_bundle_bits(data, (target - bundle) & 0xFFFFF, start + 13, 20);
        }
    }
}

// Bytes stored channel after channel as differences; output interleaved.
void delta(const uint8_t* src, uint8_t* dst, uint32_t length, uint32_t channels) {
    // src runs straight on across channels: with 5 bytes and 2 channels, its first three go to dst
    // 0, 2 and 4, the last two to 1 and 3.
    for (uint32_t c = 0; c < channels; ++c) {
        uint8_t prev = 0;
        for (uint32_t i = c; i < length; i += channels) dst[i] = prev = static_cast<uint8_t>(prev - *src++);
    }
}

// 24-bit pixels predicted from their left, upper and upper-left
// neighbours (Paeth), green added back to red and blue.
void rgb(const uint8_t* src, uint8_t* dst, uint32_t length, uint32_t width, uint32_t pos_r) {
    for (uint32_t c = 0; c < 3; ++c) {
        unsigned prev = 0;
        for (uint32_t i = c; i < length; i += 3) {
            unsigned predicted = prev;
            // Below this index there is no upper-left byte, so the left neighbour alone predicts.
            if (i >= width + 3) {
                const unsigned up = dst[i - width], up_left = dst[i - width - 3];
                predicted = prev + up - up_left;
                const int pa = std::abs(static_cast<int>(predicted - prev));
                const int pb = std::abs(static_cast<int>(predicted - up));
                const int pc = std::abs(static_cast<int>(predicted - up_left));
                // Ties go to left, then up. With left 10, up 20 and upper-left 10 the estimate is
                // 20, so up wins.
                if (pa <= pb && pa <= pc) predicted = prev;
                else if (pb <= pc) predicted = up;
                else predicted = up_left;
            }
            dst[i] = static_cast<uint8_t>(predicted - *src++);
            prev = dst[i];
        }
    }
    // This has to wait until all three colours are decoded, because the prediction above works on
    // values without green added.
    for (uint32_t i = pos_r; i + 2 < length; i += 3) {
        const uint8_t g = dst[i + 1];
        dst[i] = static_cast<uint8_t>(dst[i] + g);
        dst[i + 2] = static_cast<uint8_t>(dst[i + 2] + g);
    }
}

// Audio samples predicted by an adaptive linear filter per channel whose
// three weights follow the smallest recent error.
void audio(const uint8_t* src, uint8_t* dst, uint32_t length, uint32_t channels) {
    for (uint32_t c = 0; c < channels; ++c) {
        unsigned prev_byte = 0;
        int prev_delta = 0, d1 = 0, d2 = 0, d3 = 0, k1 = 0, k2 = 0, k3 = 0;
        unsigned dif[7] = {};
        for (uint32_t i = c, count = 0; i < length; i += channels, ++count) {
            // d3 and d2 must take their old inputs before d1 is replaced.
            d3 = d2;
            d2 = prev_delta - d1;
            d1 = prev_delta;
            unsigned predicted = 8 * prev_byte + static_cast<unsigned>(k1 * d1 + k2 * d2 + k3 * d3);
            predicted = (predicted >> 3) & 0xFF;
            const unsigned cur = *src++;
            predicted -= cur;
            dst[i] = static_cast<uint8_t>(predicted);
            prev_delta = static_cast<int8_t>(static_cast<uint8_t>(predicted - prev_byte));
            prev_byte = predicted & 0xFF;

            // The stored byte is the prediction's error, scaled by 8 like the weighted sum.
            // Lowering a weight by one would have changed that error by minus its d, hence the
            // paired sums below.
            const int d = static_cast<int>(static_cast<unsigned>(static_cast<int8_t>(cur)) << 3);
            dif[0] += static_cast<unsigned>(std::abs(d));
            dif[1] += static_cast<unsigned>(std::abs(d - d1));
            dif[2] += static_cast<unsigned>(std::abs(d + d1));
            dif[3] += static_cast<unsigned>(std::abs(d - d2));
            dif[4] += static_cast<unsigned>(std::abs(d + d2));
            dif[5] += static_cast<unsigned>(std::abs(d - d3));
            dif[6] += static_cast<unsigned>(std::abs(d + d3));
            // count starts at 0, so the first check comes after one sample, when all seven sums
            // are equal and no weight moves; later ones come every 32 samples.
            if ((count & 0x1F) != 0) continue;
            unsigned min = dif[0], which = 0;
            dif[0] = 0;
            for (unsigned j = 1; j < 7; ++j) {
                if (dif[j] < min) {
                    min = dif[j];
                    which = j;
                }
                dif[j] = 0;
            }
            switch (which) {
            // Odd entries lower a weight and even ones raise it, within -17 to 16.
            case 1: if (k1 >= -16) --k1; break;
            case 2: if (k1 < 16) ++k1; break;
            case 3: if (k2 >= -16) --k2; break;
            case 4: if (k2 < 16) ++k2; break;
            case 5: if (k3 >= -16) --k3; break;
            case 6: if (k3 < 16) ++k3; break;
            default: break;
            }
        }
    }
}

}  // namespace

std::optional<FilterType> identify_filter(std::span<const uint8_t> code) {
    struct Known {
        uint32_t length;
        uint32_t crc;
        FilterType type;
    };
    static constexpr Known kKnown[] = {
        {53, 0xAD576887u, FilterType::E8},      {57, 0x3CD7E57Eu, FilterType::E8E9},
        {120, 0x3769893Fu, FilterType::Itanium}, {29, 0x0E06077Du, FilterType::Delta},
        {149, 0x1C2C5DC8u, FilterType::Rgb},     {216, 0xBC85E701u, FilterType::Audio},
    };
    if (code.empty()) return std::nullopt;
    // The first byte checks the others: their XOR.
    uint8_t x = 0;
    for (size_t i = 1; i < code.size(); ++i) x ^= code[i];
    if (x != code[0]) return std::nullopt;
    const uint32_t crc = crc::crc32(0, code);
    for (const Known& k : kKnown) {
        if (k.length == code.size() && k.crc == crc) return k.type;
    }
    return std::nullopt;
}

uint32_t max_block(FilterType type) {
    switch (type) {
    case FilterType::E8:
    case FilterType::E8E9:
    case FilterType::Itanium: return kVmMemory;
    // Output beside the input needs twice the length, so these blocks stop at 0x20000 bytes.
    default: return kVmMemory / 2;
    }
}

std::optional<uint32_t> run_filter(const FilterParams& f, uint8_t* mem, uint32_t length, uint32_t file_offset) {
    if (length > max_block(f.type)) return std::nullopt;
    const auto& r = f.regs;
    switch (f.type) {
    case FilterType::E8: x86(mem, length, file_offset, false); return 0;
    case FilterType::E8E9: x86(mem, length, file_offset, true); return 0;
    case FilterType::Itanium: itanium(mem, length, file_offset); return 0;
    case FilterType::Delta:
        // Zero channels would leave the output area unwritten.
        if (r[0] == 0 || r[0] > kMaxChannels) return std::nullopt;
        delta(mem, mem + length, length, r[0]);
        return length;
    // The test for r[0] < 3 precedes the subtraction, which would otherwise wrap.
    case FilterType::Rgb:
        // R0 is the line width plus 3, R1 where red starts in a pixel.
        if (length < 3 || r[0] < 3 || r[0] - 3 > length || r[1] > 2) return std::nullopt;
        rgb(mem, mem + length, length, r[0] - 3, r[1]);
        return length;
    case FilterType::Audio:
        if (r[0] == 0 || r[0] > 128) return std::nullopt;
        audio(mem, mem + length, length, r[0]);
        return length;
    }
    return std::nullopt;
}

}  // namespace ombix::codec::rar::v3
