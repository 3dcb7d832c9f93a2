/*
 * Decodes a PNG in three passes: the chunk walk takes the header fields and joins the IDAT data,
 * zlib inflates the joined stream in one call, and the row loop undoes each line's filter. The
 * header is checked between the first two passes, so the picture's size is bounded before buffers
 * are allocated from it. Every rejection is a plain nullopt, including an unreadable file, which
 * arrives here as empty bytes.
 */
#include "support/png.hpp"

#include <zlib.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "support/test_util.hpp"

namespace ombix::test {

namespace {

uint32_t be32(const uint8_t* p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

// Returns the neighbour nearest to a + b - c; ties go to a, then b. With a=10, b=20, c=12 the
// estimate is 18, the distances are 8, 2 and 6, and b wins. The estimate needs an int because it
// can fall below 0 or above 255.
uint8_t paeth(uint8_t a, uint8_t b, uint8_t c) {
    int p = a + b - c;
    int pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
    if (pa <= pb && pa <= pc) return a;
    return pb <= pc ? b : c;
}

}  // namespace

std::optional<Picture> read_png(const std::filesystem::path& path) {
    std::vector<uint8_t> file = read_file(path);
    static const uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    if (file.size() < 8 || std::memcmp(file.data(), kSignature, 8) != 0) return std::nullopt;
    Picture pic;
    uint8_t depth = 0, colour = 0, interlace = 0;
    std::vector<uint8_t> packed;
    for (size_t at = 8; at + 12 <= file.size();) {
        uint32_t len = be32(&file[at]);
        // The loop condition keeps this subtraction from wrapping; adding len to at + 12 instead
        // would need its own overflow check.
        if (len > file.size() - at - 12) return std::nullopt;
        std::string type(reinterpret_cast<const char*>(&file[at + 4]), 4);
        const uint8_t* data = &file[at + 8];
        if (type == "IHDR" && len >= 13) {
            pic.width = be32(data);
            pic.height = be32(data + 4);
            depth = data[8];
            colour = data[9];
            interlace = data[12];
        } else if (type == "IDAT") {
            packed.insert(packed.end(), data, data + len);
        } else if (type == "IEND") {
            break;
        }
        at += 12 + static_cast<size_t>(len);
    }
    // A file without a usable IHDR also ends here, since depth is still 0.
    if (depth != 8 || (colour != 2 && colour != 6) || interlace != 0 || pic.width == 0 || pic.height == 0 ||
        pic.width > 20000 || pic.height > 20000)
        return std::nullopt;
    size_t bpp = colour == 6 ? 4 : 3;
    size_t stride = pic.width * bpp;
    // Each row is one filter byte plus stride bytes: a 2x2 RGB picture inflates to 2 * (6 + 1) =
    // 14 bytes, and any other length is rejected below.
    std::vector<uint8_t> raw(pic.height * (stride + 1));
    uLongf raw_len = raw.size();
    if (uncompress(raw.data(), &raw_len, packed.data(), packed.size()) != Z_OK || raw_len != raw.size())
        return std::nullopt;

    // The first row has no row above it, so its filters see zeros.
    std::vector<uint8_t> prev(stride, 0), cur(stride);
    pic.pixels.reserve(static_cast<size_t>(pic.width) * pic.height);
    for (uint32_t y = 0; y < pic.height; ++y) {
        const uint8_t* line = &raw[y * (stride + 1)];
        uint8_t filter = line[0];
        for (size_t i = 0; i < stride; ++i) {
            // Filters work on bytes but look back a whole pixel, so red is predicted from red;
            // left of the first pixel counts as 0.
            uint8_t a = i >= bpp ? cur[i - bpp] : 0;
            uint8_t b = prev[i];
            uint8_t c = i >= bpp ? prev[i - bpp] : 0;
            uint8_t x = line[1 + i];
            switch (filter) {
            case 0: cur[i] = x; break;
            case 1: cur[i] = static_cast<uint8_t>(x + a); break;
            case 2: cur[i] = static_cast<uint8_t>(x + b); break;
            case 3: cur[i] = static_cast<uint8_t>(x + (a + b) / 2); break;
            case 4: cur[i] = static_cast<uint8_t>(x + paeth(a, b, c)); break;
            default: return std::nullopt;
            }
        }
        for (uint32_t x = 0; x < pic.width; ++x) pic.pixels.push_back({cur[x * bpp], cur[x * bpp + 1], cur[x * bpp + 2]});
        std::swap(prev, cur);
    }
    return pic;
}

}  // namespace ombix::test
