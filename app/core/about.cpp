/*
 * Produces the text of a bundled document: document_text reads a file from the folder it is given,
 * has it checked as UTF-8 and passes it through simplify_changelog when the name marks it as a
 * change log. A file that is absent, unreadable or not UTF-8 ends in one and the same localised
 * message. No state is kept between calls, and the document folder is found from the running
 * executable, not from the working directory.
 */
#include "app/core/about.hpp"

#include <unistd.h>

#include <fstream>
#include <sstream>
#include <vector>

#include "engine/base/utf8.hpp"

namespace ombix::app::about {

std::string version_line(std::string_view version, std::string_view build) {
    std::string v(version.empty() ? kFallbackVersion : version);
    // Falls back to v, not to the raw argument, so with both arguments empty both placeholders
    // show kFallbackVersion.
    std::string b(build.empty() ? std::string_view(v) : build);
    return l10n::fill(l10n::text(l10n::msg::kVersionVBuildB), {{"{v}", v}, {"{b}", b}});
}

std::string_view changelog_for(l10n::Language l) {
    return l == l10n::Language::NorwegianBokmal ? kChangelogNorwegian : kChangelog;
}

std::filesystem::path resource_dir() {
    std::error_code ec;
    std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return {};
    std::filesystem::path beside = exe.parent_path() / "resources";
    if (std::filesystem::is_directory(beside, ec)) return beside;
    // Not checked for existence: a program at /usr/bin/x gives /usr/share/ombix, and an absent
    // folder only shows when read_text fails.
    return exe.parent_path().parent_path() / "share" / "ombix";
}

std::optional<std::string> read_text(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream s;
    // An empty file sets the fail bit on s, which is not tested, so it yields an empty text and
    // not a missing one.
    s << in.rdbuf();
    if (in.bad()) return std::nullopt;
    std::string text = std::move(s).str();
    if (!utf8::valid(text)) return std::nullopt;
    return text;
}

bool is_changelog(std::string_view file_name) { return file_name.starts_with("CHANGELOG"); }

std::string document_text(const std::filesystem::path& dir, std::string_view file_name) {
    std::optional<std::string> text;
    if (!dir.empty()) text = read_text(dir / file_name);
    if (!text) return l10n::fill(l10n::text(l10n::msg::kNameIsMissingFromThis), "{name}", file_name);
    return is_changelog(file_name) ? simplify_changelog(*text) : *text;
}

namespace {

bool unicode_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The text without white space at its start (and at its end when `both`).
std::string_view trim(std::string_view s, bool both) {
    size_t start = 0;
    while (start < s.size()) {
        utf8::Decoded d = utf8::next(s, start);
        if (!unicode_space(d.cp)) break;
        start += d.len;
    }
    size_t end = start;
    if (!both) return s.substr(start);
    // The end of the last character that is not white space.
    for (size_t i = start; i < s.size();) {
        utf8::Decoded d = utf8::next(s, i);
        i += d.len;
        // Moves only past visible characters, so inner blanks survive: "a b  " leaves end at 3.
        if (!unicode_space(d.cp)) end = i;
    }
    return s.substr(start, end - start);
}

}  // namespace

std::string simplify_changelog(std::string_view markdown) {
    std::vector<std::string> out;
    size_t from = 0;
    while (from < markdown.size()) {
        size_t nl = markdown.find('\n', from);
        std::string_view line = markdown.substr(from, nl == std::string_view::npos ? std::string_view::npos : nl - from);
        // A final line break adds no empty line, since from then equals the size and the loop
        // ends.
        from = nl == std::string_view::npos ? markdown.size() : nl + 1;
        if (line.ends_with('\r')) line.remove_suffix(1);

        std::string_view trimmed = trim(line, true);
        // Tested before the other forms, so an indented "#" or "- " also continues: "- a" followed
        // by "  b" becomes "•  a b". Blank lines, and an indented first line, fall through.
        if (line.starts_with("  ") && !trimmed.empty() && !out.empty()) {
            out.back() += ' ';
            out.back() += trimmed;
        } else if (line.starts_with('#')) {
            // A line of nothing but "#" finds no other character; the minimum then removes the
            // whole line and leaves an empty heading.
            line.remove_prefix(std::min(line.find_first_not_of('#'), line.size()));
            out.emplace_back(trim(line, false));
        } else if (line.starts_with("- ")) {
            out.push_back("•  " + std::string(line.substr(2)));
        } else {
            out.emplace_back(line);
        }
    }
    std::string joined;
    for (size_t i = 0; i < out.size(); ++i) {
        if (i) joined += '\n';
        joined += out[i];
    }
    return joined;
}

}  // namespace ombix::app::about
