// Legacy 8-bit name encodings (ZIP names without the UTF-8 flag, CAB, LHA,
// ARJ and disc-image names).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace ombix {

enum class CodePage : uint8_t { Cp437 = 0, Cp850 = 1, Cp865 = 2, Windows1252 = 3 };

namespace codepage {
// The 128 code points of the page's upper half (bytes 0x80 to 0xFF).
const std::array<char16_t, 128>& high_table(CodePage page);
// Appends the bytes to text as UTF-8: ASCII unchanged, the upper half
// through the table.
void decode(const std::array<char16_t, 128>& table, std::span<const uint8_t> bytes, std::string& text);

// A name from a Unix-born archive (tar, cpio, ar, RPM), whose bytes carry
// no encoding: valid UTF-8 as it is, anything else read byte by byte as
// Windows-1252 (Latin-1's superset, what most such names were written in),
// so that distinct names stay distinct instead of all becoming U+FFFD.
void append_unix_name(std::string& text, std::string_view bytes);
std::string unix_name(std::string_view bytes);

// The choice of legacy name encoding, free of any setting store or
// environment: the page named exactly by a setting value ("cp437",
// "cp850", "cp865" or "windows-1252"), if any ...
std::optional<CodePage> named(std::string_view value);
// ... and the page of a language tag such as "nb_NO.UTF-8", "sv-SE" or "C".
CodePage for_language(std::string_view tag);
}  // namespace codepage

}  // namespace ombix
