// What the engine driver takes from its environment to open an archive:
// the password given on the command line and the legacy name encoding,
// from OMBIX_ZIP_NAME_ENCODING or else the user's language. The engine
// itself reads no environment; it gets the choice in OpenOptions.
#pragma once

#include <optional>
#include <string>

#include "engine/archive/archive.hpp"

namespace ombix::driver {

// The variable that overrides the automatic choice of legacy name encoding:
// "cp437", "cp850", "cp865" or "windows-1252".
inline constexpr const char* kNameEncodingVariable = "OMBIX_ZIP_NAME_ENCODING";

// The password and the code page, decided afresh at every call: the page
// the variable names exactly, else that of the first of LC_ALL,
// LC_MESSAGES and LANG that is set.
OpenOptions open_options(std::optional<std::string> password);

}  // namespace ombix::driver
