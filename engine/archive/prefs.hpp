// The engine's view of the user's settings: what opening an archive takes.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "engine/archive/archive.hpp"
#include "engine/text/codepage.hpp"

namespace ombix::prefs {

// The variable that overrides the automatic choice of legacy name encoding:
// "cp437", "cp850", "cp865" or "windows-1252".
inline constexpr const char* kNameEncodingVariable = "OMBIX_ZIP_NAME_ENCODING";

// The code page named exactly by a setting value, if any.
std::optional<CodePage> code_page_named(std::string_view value);
// The code page for a language tag such as "nb_NO.UTF-8", "sv-SE" or "C".
CodePage code_page_for_language(std::string_view tag);
// The user's language from the environment (LC_ALL, LC_MESSAGES, LANG).
std::string environment_language();

// The password and the code page, decided afresh at every call.
OpenOptions open_options(std::optional<std::string> password);

}  // namespace ombix::prefs
