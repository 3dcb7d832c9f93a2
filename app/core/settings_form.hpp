// The Settings window's logic, without a toolkit: which item each control
// shows for the stored settings, what a change writes, the starts-in popup
// with its folder choice, the language change and the command that starts
// the program again after it. The window (app/qt/settings_window.*) only
// shows these states and reports what the user did.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ombix::app::settings {

// The language popup: position 0 follows the system, positions 1 to 17 are
// the languages by their own names, in this order.
struct LanguageItem {
    std::string_view title;
    std::string_view code;
};
inline constexpr size_t kLanguageItemCount = 17;
extern const LanguageItem kLanguageItems[kLanguageItemCount];
// The position showing a stored OmbixLanguage: its exact code, else 0.
size_t language_position(const std::optional<std::string>& stored);
// The code of a position; none for 0 and for positions past the list.
std::optional<std::string_view> language_code_at(int64_t position);

// A stored integer as a popup position: negative values pick the first
// item, values past the end the last.
size_t clamp_position(int64_t value, size_t count);

// Old ZIP file names: "auto" and four code pages, in popup order.
inline constexpr size_t kZipNameCount = 5;
extern const std::string_view kZipNameValues[kZipNameCount];
extern const std::string_view kWindows1252Title;
size_t zip_names_position(const std::optional<std::string>& stored);

// Every control that writes a setting when it changes.
enum class Control : uint8_t {
    ExtractHere,
    RevealAfterExtract,
    CloseAfterExtract,
    RevealAfterCreate,
    SkipClutter,
    ShowHidden,
    MergeAppleDouble,
    Format,
    Compression,
    ZipNames,
};

// What every control shows, read from the settings now.
struct Shown {
    size_t language = 0;
    size_t extract_here = 0;
    size_t destination = 0;
    bool reveal_after_extract = true;
    bool close_after_extract = false;
    bool reveal_after_create = true;
    size_t format = 0;
    size_t compression = 1;
    bool skip_clutter = true;
    size_t zip_names = 0;
    bool show_hidden = false;
    bool merge_apple_double = true;
    // The fixed folder when the starts-in popup uses it; empty hides the label.
    std::string fixed_folder;
};
Shown read();

// Writes the control's new value: a popup's position or a check box's state
// (0 or 1).
void save(Control c, int64_t value);
// Whether the open archives are listed again after the change (names,
// hidden files, AppleDouble).
bool relists(Control c);

// The starts-in popup changed to `position`. For the fixed folder the window
// first asks for a folder: `chosen` is the folder picked, none when the
// panel was cancelled. Writes what it decides; returns whether anything was
// written and the position the popup should show.
struct DestinationOutcome {
    bool written;
    size_t select;
};
DestinationOutcome destination_changed(size_t position, const std::optional<std::string>& chosen);

// The language popup changed: what to do with OmbixLanguage.
enum class LanguageChange : uint8_t { Nothing, Store, Remove };
LanguageChange language_change(const std::optional<std::string>& stored, std::optional<std::string_view> chosen);
// Decides and writes; true when the language changed (the restart question
// follows).
bool apply_language(std::optional<std::string_view> chosen);

// The command that starts the program again once process `pid` has ended:
// a shell polls for the process, then replaces itself by `program` with its
// `args`. Every value is a positional parameter of a fixed script, never
// part of the script's text.
std::vector<std::string> restart_command(pid_t pid, const std::string& program, const std::vector<std::string>& args);

}  // namespace ombix::app::settings
