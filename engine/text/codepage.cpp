#include "engine/text/codepage.hpp"

#include "engine/base/utf8.hpp"

namespace ombix {

namespace {
#include "engine/text/codepage_tables.inc"
}  // namespace

namespace codepage {

const std::array<char16_t, 128>& high_table(CodePage page) {
    switch (page) {
        case CodePage::Cp437: return kCp437;
        case CodePage::Cp850: return kCp850;
        case CodePage::Cp865: return kCp865;
        default: return kWindows1252;  // and any value past the known pages
    }
}

void decode(const std::array<char16_t, 128>& table, std::span<const uint8_t> bytes, std::string& text) {
    text.reserve(text.size() + bytes.size());
    for (uint8_t b : bytes) {
        if (b < 0x80)
            text.push_back(static_cast<char>(b));
        else
            utf8::append(text, table[b - 0x80]);
    }
}

void append_unix_name(std::string& text, std::string_view bytes) {
    if (utf8::valid(bytes)) {
        text.append(bytes);
        return;
    }
    decode(kWindows1252, std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()), text);
}

std::string unix_name(std::string_view bytes) {
    std::string out;
    append_unix_name(out, bytes);
    return out;
}

}  // namespace codepage
}  // namespace ombix
