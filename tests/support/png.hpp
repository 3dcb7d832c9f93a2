// Reading back the pictures the application draws (unattended screenshots):
// 8-bit RGB or RGBA PNG files without interlacing, decoded into pixels so a
// test can look at colours.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

namespace ombix::test {

struct Rgb {
    uint8_t r = 0, g = 0, b = 0;
    // 0 (black) to 255 (white).
    int luma() const { return (299 * r + 587 * g + 114 * b) / 1000; }
    bool operator==(const Rgb&) const = default;
};

struct Picture {
    uint32_t width = 0;
    uint32_t height = 0;
    std::vector<Rgb> pixels;  // row by row
    Rgb at(uint32_t x, uint32_t y) const { return pixels[static_cast<size_t>(y) * width + x]; }
};

// None when the file is no PNG of the kinds above.
std::optional<Picture> read_png(const std::filesystem::path& path);

}  // namespace ombix::test
