// Small UTF-8 helpers shared by the name code.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace ombix::utf8 {

// Appends one code point; values past U+10FFFF become U+FFFD.
inline void append(std::string& out, char32_t c) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c <= 0x10FFFF) {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.append("\xEF\xBF\xBD");
    }
}

struct Decoded {
    char32_t cp;  // kInvalid when the bytes do not start a well-formed character
    uint32_t len; // bytes taken, at least 1
};
inline constexpr char32_t kInvalid = 0xFFFFFFFF;

// Decodes the character that starts at s[i] (i < s.size()). Overlong forms,
// surrogates and values past U+10FFFF are invalid and take one byte.
inline Decoded next(std::string_view s, size_t i) {
    auto b = [&](size_t k) { return static_cast<uint8_t>(s[k]); };
    uint8_t c0 = b(i);
    if (c0 < 0x80) return {c0, 1};
    uint32_t len;
    char32_t cp;
    char32_t min;
    if (c0 >= 0xC2 && c0 <= 0xDF) {
        len = 2, cp = c0 & 0x1F, min = 0x80;
    } else if (c0 >= 0xE0 && c0 <= 0xEF) {
        len = 3, cp = c0 & 0x0F, min = 0x800;
    } else if (c0 >= 0xF0 && c0 <= 0xF4) {
        len = 4, cp = c0 & 0x07, min = 0x10000;
    } else {
        return {kInvalid, 1};
    }
    if (s.size() - i < len) return {kInvalid, 1};
    for (uint32_t k = 1; k < len; ++k) {
        uint8_t ck = b(i + k);
        if ((ck & 0xC0) != 0x80) return {kInvalid, 1};
        cp = (cp << 6) | (ck & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {kInvalid, 1};
    return {cp, len};
}

// Whether every byte sequence is a well-formed character.
inline bool valid(std::string_view s) {
    for (size_t i = 0; i < s.size();) {
        if (static_cast<uint8_t>(s[i]) < 0x80) {
            ++i;
            continue;
        }
        Decoded d = next(s, i);
        if (d.cp == kInvalid) return false;
        i += d.len;
    }
    return true;
}

// Appends s with each invalid sequence replaced by U+FFFD.
inline void append_lossy(std::string& out, std::string_view s) {
    for (size_t i = 0; i < s.size();) {
        Decoded d = next(s, i);
        if (d.cp == kInvalid) out.append("\xEF\xBF\xBD");
        else out.append(s.substr(i, d.len));
        i += d.len;
    }
}

inline std::string lossy(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    append_lossy(out, s);
    return out;
}

// Appends UTF-16 text given as byte pairs (big- or little-endian; an odd
// last byte is ignored), stopping at a zero unit when asked. Unpaired
// surrogates become U+FFFD.
inline void append_utf16(std::string& out, std::span<const uint8_t> bytes, bool big_endian, bool stop_at_zero = false) {
    auto unit = [&](size_t i) -> char16_t {
        return big_endian ? static_cast<char16_t>(bytes[i] << 8 | bytes[i + 1])
                          : static_cast<char16_t>(bytes[i] | bytes[i + 1] << 8);
    };
    const size_t n = bytes.size() & ~size_t{1};
    for (size_t i = 0; i < n; i += 2) {
        char16_t u = unit(i);
        if (u == 0 && stop_at_zero) return;
        if (u >= 0xD800 && u <= 0xDBFF && i + 2 < n) {
            char16_t v = unit(i + 2);
            if (v >= 0xDC00 && v <= 0xDFFF) {
                append(out, 0x10000 + ((char32_t(u) - 0xD800) << 10) + (v - 0xDC00));
                i += 2;
                continue;
            }
        }
        append(out, (u >= 0xD800 && u <= 0xDFFF) ? char32_t{0xFFFD} : char32_t{u});
    }
}

}  // namespace ombix::utf8
