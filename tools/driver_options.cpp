/*
 * Builds the options for opening an archive from the given password and a code page chosen through
 * the environment.
 */
#include "tools/driver_options.hpp"

#include <cstdlib>

#include "engine/text/codepage.hpp"

namespace ombix::driver {

namespace {

std::string environment_language() {
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char* v = std::getenv(name);
        // An empty variable counts as unset, and the search goes on.
        if (v && *v) return v;
    }
    return {};
}

}  // namespace

OpenOptions open_options(std::optional<std::string> password) {
    OpenOptions o;
    o.password = std::move(password);
    const char* setting = std::getenv(kNameEncodingVariable);
    // An unknown name falls back to the language, just as an unset variable does.
    auto named = setting ? codepage::named(setting) : std::nullopt;
    o.code_page = named ? *named : codepage::for_language(environment_language());
    return o;
}

}  // namespace ombix::driver
