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

std::optional<CodePage> named(std::string_view value) {
    if (value == "cp437") return CodePage::Cp437;
    if (value == "cp850") return CodePage::Cp850;
    if (value == "cp865") return CodePage::Cp865;
    if (value == "windows-1252") return CodePage::Windows1252;
    return std::nullopt;
}

CodePage for_language(std::string_view tag) {
    std::string_view sub = tag.substr(0, tag.find_first_of("-_"));
    if (sub.size() != 2) return CodePage::Cp437;
    for (std::string_view nordic : {"nb", "no", "nn", "da"})
        if (sub == nordic) return CodePage::Cp865;
    for (std::string_view western : {"de", "fr", "es", "it", "pt", "nl", "sv", "fi", "is", "ca", "fo"})
        if (sub == western) return CodePage::Cp850;
    return CodePage::Cp437;
}

}  // namespace codepage
}  // namespace ombix
