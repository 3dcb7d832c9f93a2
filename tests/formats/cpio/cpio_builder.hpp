// Hand-built cpio bytes in every header form, for the cases no tool
// writes: broken fields, odd names, chosen inode numbers and sums.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace ombix::test {

// One member as the tests describe it. They fill it by position, so a new or moved field changes
// the meaning of their initializers. Nothing is checked here, which is what lets them build broken
// archives.
struct CpioMember {
    std::string name;
    std::string data;
    // Octal, with the file type in the upper bits: 0100000 is a regular file, 040000 a folder and
    // 0120000 a symbolic link.
    uint32_t mode = 0100644;
    uint32_t ino = 1;
    uint32_t nlink = 1;
    uint32_t mtime = 1600000000;
    uint32_t dev = 0;
    std::optional<uint32_t> check;      // crc form; the data sum otherwise
    std::optional<uint32_t> name_size;  // a lying name size
};

enum class CpioForm { Odc, Newc, Crc, BinLe, BinBe };

// Pads to a multiple of the whole string's length, so members align only if the archive starts at
// the string's beginning.
inline void cpio_pad(std::string& out, size_t align) {
    while (out.size() % align) out.push_back('\0');
}

inline void cpio_member(std::string& out, CpioForm form, const CpioMember& m) {
    // The size counts the closing NUL, so "x" gives 2. The name is written in full even when
    // name_size says otherwise.
    const uint32_t name_size = m.name_size.value_or(static_cast<uint32_t>(m.name.size() + 1));
    char h[128];
    if (form == CpioForm::Odc) {
        // The masks keep the device and inode numbers to six octal digits; a wider number would
        // shift every later field.
        std::snprintf(h, sizeof h, "070707%06o%06o%06o%06o%06o%06o%06o%011o%06o%011o", m.dev & 0777777,
                      m.ino & 0777777, m.mode, 0u, 0u, m.nlink, 0u, m.mtime, name_size,
                      static_cast<unsigned>(m.data.size()));
        out += h;
        out += m.name;
        out.push_back('\0');
        out += m.data;
        return;
    }
    if (form == CpioForm::Newc || form == CpioForm::Crc) {
        // Summing as unsigned char keeps bytes above 127 from counting as negative. "data" gives
        // 410.
        uint32_t sum = 0;
        for (unsigned char c : m.data) sum += c;
        std::snprintf(h, sizeof h, "%s%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X",
                      form == CpioForm::Crc ? "070702" : "070701", m.ino, m.mode, 0u, 0u, m.nlink, m.mtime,
                      static_cast<unsigned>(m.data.size()), 0u, m.dev, 0u, 0u, name_size,
                      form == CpioForm::Crc ? m.check.value_or(sum) : 0u);
        out += h;
        out += m.name;
        out.push_back('\0');
        // The header takes 110 bytes, so "dir" and its NUL end at 114 and the data starts at 116.
        cpio_pad(out, 4);
        out += m.data;
        cpio_pad(out, 4);
        return;
    }
    const bool le = form == CpioForm::BinLe;
    auto word = [&](uint32_t v) {
        uint8_t a = static_cast<uint8_t>(v & 0xFF), b = static_cast<uint8_t>(v >> 8 & 0xFF);
        out.push_back(static_cast<char>(le ? a : b));
        out.push_back(static_cast<char>(le ? b : a));
    };
    const uint32_t size = static_cast<uint32_t>(m.data.size());
    // Time and size go out as two words with the high half first in both byte orders. A size of
    // 300000 becomes 4 and 37856.
    for (uint32_t v : {070707u, m.dev, m.ino, m.mode, 0u, 0u, m.nlink, 0u, m.mtime >> 16, m.mtime & 0xFFFF,
                       name_size, size >> 16, size & 0xFFFF})
        word(v);
    out += m.name;
    out.push_back('\0');
    cpio_pad(out, 2);
    out += m.data;
    cpio_pad(out, 2);
}

// The members and, unless told otherwise, the trailer.
inline std::string cpio_bytes(CpioForm form, const std::vector<CpioMember>& members, bool trailer = true) {
    std::string out;
    for (const auto& m : members) cpio_member(out, form, m);
    if (trailer) cpio_member(out, form, {"TRAILER!!!", "", 0, 0, 1, 0});
    return out;
}

}  // namespace ombix::test
