// The About window's texts and the text windows' documents, without a
// toolkit: the version line, which change log a language reads, the
// resource folder shipped beside the program, reading a resource (or the
// missing-file message in its place), and the light Markdown of the change
// log rewritten as plain text.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "app/core/l10n.hpp"

namespace ombix::app::about {

inline constexpr std::string_view kChangelog = "CHANGELOG.md";
inline constexpr std::string_view kChangelogNorwegian = "CHANGELOG.nb.md";
inline constexpr std::string_view kLicences = "THIRD_PARTY_LICENSES.md";
// The version shown when the build names none.
inline constexpr std::string_view kFallbackVersion = "0.2.0";

// "Version {v} (build {b})" in the current language; an empty version
// shows the fallback, an empty build the version.
std::string version_line(std::string_view version, std::string_view build);

// The change log a language reads: Norwegian Bokmål has its own.
std::string_view changelog_for(l10n::Language l);

// The folder holding the shipped documents: "resources" beside the program
// in a build tree, else share/ombix beside its bin folder once installed.
std::filesystem::path resource_dir();

// The whole file as UTF-8 text; none when it cannot be read or is not
// valid UTF-8.
std::optional<std::string> read_text(const std::filesystem::path& file);

// What a text window shows for a resource: its text (a change log
// simplified), or the localised missing-file message naming it.
std::string document_text(const std::filesystem::path& dir, std::string_view file_name);
bool is_changelog(std::string_view file_name);

// Light Markdown as plain text, line by line: a heading loses its "#"
// marks, a "- " item becomes a bullet, and a line indented by two blanks
// continues the line before it.
std::string simplify_changelog(std::string_view markdown);

}  // namespace ombix::app::about
