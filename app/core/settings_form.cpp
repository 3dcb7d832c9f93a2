/*
 * Translates between stored settings and the positions of popups and check boxes. read collects
 * the state of the controls and save writes back a single change. The language and the destination
 * have their own functions, apply_language and destination_changed, because a change there may end
 * with nothing written. A language or ZIP encoding that is not in the tables shows as the first
 * item, while numbers outside their range move to the nearest end.
 */
#include "app/core/settings_form.hpp"

#include "app/core/prefs.hpp"

namespace ombix::app::settings {

// The code is what gets stored, not the position, so the order can change without touching saved
// settings. A changed code would make settings saved with the old one fall back to position 0.
const LanguageItem kLanguageItems[kLanguageItemCount] = {
    {"English", "en"},         {"Dansk", "da"},       {"Deutsch", "de"},
    {"Español", "es"},         {"Français", "fr"},    {"Italiano", "it"},
    {"Nederlands", "nl"},      {"Norsk bokmål", "nb"}, {"Polski", "pl"},
    {"Português (Brasil)", "pt-BR"}, {"Suomi", "fi"}, {"Svenska", "sv"},
    {"Русский", "ru"},         {"日本語", "ja"},      {"한국어", "ko"},
    {"简体中文", "zh-Hans"},   {"繁體中文", "zh-Hant"},
};

// Index 0 doubles as the fallback of zip_names_position, so "auto" has to stay first.
const std::string_view kZipNameValues[kZipNameCount] = {"auto", "cp437", "cp850", "cp865", "windows-1252"};
const std::string_view kWindows1252Title = "Windows-1252";

size_t language_position(const std::optional<std::string>& stored) {
    if (!stored) return 0;
    // Position 0 is taken by the system language, so index i shows at i + 1: "da" has index 1 and
    // position 2, and language_code_at(2) leads back to index 1.
    for (size_t i = 0; i < kLanguageItemCount; ++i)
        if (kLanguageItems[i].code == *stored) return i + 1;
    return 0;
}

std::optional<std::string_view> language_code_at(int64_t position) {
    if (position < 1 || position > static_cast<int64_t>(kLanguageItemCount)) return std::nullopt;
    return kLanguageItems[position - 1].code;
}

size_t clamp_position(int64_t value, size_t count) {
    if (count == 0 || value < 0) return 0;
    // Negative values are gone by now, so the cast keeps the value. With count 3, a 7 becomes 2
    // and a 1 stays 1.
    return static_cast<uint64_t>(value) >= count ? count - 1 : static_cast<size_t>(value);
}

size_t zip_names_position(const std::optional<std::string>& stored) {
    if (!stored) return 0;
    for (size_t i = 1; i < kZipNameCount; ++i)
        if (kZipNameValues[i] == *stored) return i;
    return 0;
}

namespace {

std::string fixed_folder_shown() {
    if (prefs::integer(prefs::key::kExtractDestination) != 2) return {};
    return prefs::string(prefs::key::kFixedExtractFolder).value_or("");
}

}  // namespace

Shown read() {
    using namespace prefs;
    Shown s;
    s.language = language_position(string(key::kLanguage));
    s.extract_here = clamp_position(integer(key::kExtractHereFolder), 3);
    s.destination = clamp_position(integer(key::kExtractDestination), 3);
    s.reveal_after_extract = bool_or(key::kRevealAfterExtract, kDefaultRevealAfterExtract);
    s.close_after_extract = bool_or(key::kCloseAfterExtract, kDefaultCloseAfterExtract);
    s.reveal_after_create = bool_or(key::kRevealAfterCreate, kDefaultRevealAfterCreate);
    s.format = create_format_position(string(key::kCreateFormat));
    s.compression = create_level_position(integer(key::kCreateLevel));
    s.skip_clutter = bool_or(key::kSkipClutter, kDefaultSkipClutter);
    s.zip_names = zip_names_position(string(key::kZipNameEncoding));
    s.show_hidden = bool_or(key::kShowHidden, kDefaultShowHidden);
    s.merge_apple_double = bool_or(key::kMergeAppleDouble, kDefaultMergeAppleDouble);
    s.fixed_folder = fixed_folder_shown();
    return s;
}

void save(Control c, int64_t value) {
    using namespace prefs;
    switch (c) {
    // Clamped before writing, so a position outside the popup does not reach the settings: 9 is
    // stored as 2.
    case Control::ExtractHere: set_integer(key::kExtractHereFolder, static_cast<int64_t>(clamp_position(value, 3))); break;
    case Control::RevealAfterExtract: set_bool(key::kRevealAfterExtract, value != 0); break;
    case Control::CloseAfterExtract: set_bool(key::kCloseAfterExtract, value != 0); break;
    case Control::RevealAfterCreate: set_bool(key::kRevealAfterCreate, value != 0); break;
    case Control::SkipClutter: set_bool(key::kSkipClutter, value != 0); break;
    case Control::ShowHidden: set_bool(key::kShowHidden, value != 0); break;
    case Control::MergeAppleDouble: set_bool(key::kMergeAppleDouble, value != 0); break;
    // The clamped position indexes kCreateFormats directly, so the 6 must not exceed the number of
    // its entries. The format's stored text is written, not its position.
    case Control::Format: set_string(key::kCreateFormat, kCreateFormats[clamp_position(value, 6)].stored); break;
    // Levels are passed on counting from 1: positions 0, 1 and 2 become 1, 2 and 3.
    case Control::Compression: set_create_level(static_cast<int64_t>(clamp_position(value, 3)) + 1); break;
    case Control::ZipNames: set_string(key::kZipNameEncoding, kZipNameValues[clamp_position(value, kZipNameCount)]); break;
    }
}

bool relists(Control c) {
    return c == Control::ZipNames || c == Control::ShowHidden || c == Control::MergeAppleDouble;
}

DestinationOutcome destination_changed(size_t position, const std::optional<std::string>& chosen) {
    using namespace prefs;
    // A picked folder is stored before the position. When the panel was cancelled, or gave an
    // empty path, a folder stored earlier is kept and position 2 is still selected.
    if (position == 2) {
        if (chosen && !chosen->empty())
            set_string(key::kFixedExtractFolder, *chosen);
        else if (!string(key::kFixedExtractFolder))
            // Cancelled with no folder to fall back on: back to what was
            // stored, nothing written.
            return {false, integer(key::kExtractDestination) == 1 ? size_t{1} : size_t{0}};
    }
    set_integer(key::kExtractDestination, static_cast<int64_t>(position));
    return {true, position};
}

LanguageChange language_change(const std::optional<std::string>& stored, std::optional<std::string_view> chosen) {
    std::optional<std::string_view> now;
    // An empty stored value counts as no choice. With "de" stored, choosing "de" gives Nothing,
    // "fr" gives Store and the system language gives Remove.
    if (stored && !stored->empty()) now = *stored;
    if (now == chosen) return LanguageChange::Nothing;
    return chosen ? LanguageChange::Store : LanguageChange::Remove;
}

bool apply_language(std::optional<std::string_view> chosen) {
    // Linux has no system-wide per-application language list to keep in
    // step (what AppleLanguages is on a Mac): our own key is all there is.
    switch (language_change(prefs::string(prefs::key::kLanguage), chosen)) {
    case LanguageChange::Nothing: return false;
    // chosen holds a value here, as language_change returns Store only in that case.
    case LanguageChange::Store: prefs::set_string(prefs::key::kLanguage, *chosen); return true;
    case LanguageChange::Remove: prefs::remove(prefs::key::kLanguage); return true;
    }
    return false;
}

std::vector<std::string> restart_command(pid_t pid, const std::string& program, const std::vector<std::string>& args) {
    // The shell takes "ombix-restart" as $0 and the process id as $1. After the shift, "$@" is the
    // program followed by its arguments, each still a separate word, so an argument such as "a b"
    // keeps its space. kill -0 sends no signal and only tests whether the process exists; the loop
    // repeats that test every 0.1 seconds.
    std::vector<std::string> out = {
        "/bin/sh", "-c",
        "pid=$1; shift; while kill -0 \"$pid\" 2>/dev/null; do sleep 0.1; done; exec \"$@\"",
        "ombix-restart", std::to_string(pid), program,
    };
    out.insert(out.end(), args.begin(), args.end());
    return out;
}

}  // namespace ombix::app::settings
