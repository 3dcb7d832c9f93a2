/*
 * Chooses the code page for old archive names and puts it in the open options with the password. A
 * valid explicit setting wins, then the language of the environment, then Cp437.
 */
#include "engine/archive/prefs.hpp"

#include <cstdlib>

namespace ombix::prefs {

std::optional<CodePage> code_page_named(std::string_view value) {
    if (value == "cp437") return CodePage::Cp437;
    if (value == "cp850") return CodePage::Cp850;
    if (value == "cp865") return CodePage::Cp865;
    if (value == "windows-1252") return CodePage::Windows1252;
    return std::nullopt;
}

CodePage code_page_for_language(std::string_view tag) {
    // Only the part before the first separator counts: "sv-SE" gives "sv" and Cp850, while "C" is
    // not two letters long and gives Cp437.
    std::string_view sub = tag.substr(0, tag.find_first_of("-_"));
    if (sub.size() != 2) return CodePage::Cp437;
    for (std::string_view nordic : {"nb", "no", "nn", "da"})
        if (sub == nordic) return CodePage::Cp865;
    for (std::string_view western : {"de", "fr", "es", "it", "pt", "nl", "sv", "fi", "is", "ca", "fo"})
        if (sub == western) return CodePage::Cp850;
    return CodePage::Cp437;
}

std::string environment_language() {
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char* v = std::getenv(name);
        // An empty variable counts as unset, so the next one is asked.
        if (v && *v) return v;
    }
    return {};
}

OpenOptions open_options(std::optional<std::string> password) {
    OpenOptions o;
    o.password = std::move(password);
    const char* setting = std::getenv(kNameEncodingVariable);
    // A setting that names no known code page is ignored and the language decides.
    auto named = setting ? code_page_named(setting) : std::nullopt;
    o.code_page = named ? *named : code_page_for_language(environment_language());
    return o;
}

}  // namespace ombix::prefs
