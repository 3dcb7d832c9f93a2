// The OMBIX_* variables that drive unattended runs, read once into one
// record: the windows and flows consult the record, never the environment,
// so every variable is named in one table (the one docs/automation.md
// lists) and "is this run unattended" has one answer. Set means present,
// whatever the value; values that do not parse keep the variable set with
// the fallback each field names.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "app/core/create_form.hpp"

namespace ombix::app::automation {

// The windows and dialogs an unattended run can draw into a PNG file.
enum class Shot {
    Launch,         // OMBIX_SCREENSHOT (with OMBIX_METRICS)
    Open,           // the archive window after listing
    Info,
    Settings,
    About,
    Text,           // the change log
    Edited,
    Create,
    Choose,
    Preview,
    Password,
    BatchPassword,
    Confirm,
    Conflict,
    Warnings,
    Error,
    Rename,
    Batch,
    Test,
    Progress,       // drawn once past 30 %; the run goes on
};
inline constexpr size_t kShotCount = static_cast<size_t>(Shot::Progress) + 1;

// OMBIX_EDIT: "add:PATH", "delete", "rename" (the dialog) or "rename:NEW".
struct EditScript {
    enum class Kind { Add, Delete, Rename, Unknown };
    Kind kind = Kind::Unknown;
    std::string argument;  // the path to add, or the new name ("" asks)
};

// OMBIX_SORT_BY: "[-]column" ("-" for descending).
struct SortScript {
    std::string column;
    bool ascending = true;
};

// OMBIX_ANSWER_CONFLICT: "replace|skip|keepboth[,all]"; anything else skips.
struct ConflictScript {
    enum class Choice { Replace, Skip, KeepBoth };
    Choice choice = Choice::Skip;
    bool apply_to_all = false;
};

struct Record {
    bool offscreen = false;  // QT_QPA_PLATFORM=offscreen: nobody can answer
    bool metrics = false;
    std::optional<bool> dark;  // OMBIX_APPEARANCE: "dark", else light
    bool qt_messages = false;
    std::optional<std::string> create_to;
    std::optional<create_flow::SplitPreset> create_split;
    bool extract_archives = false;
    std::optional<std::string> extract_to;
    std::optional<std::string> open_folder;
    std::optional<EditScript> edit;
    bool cycle_set = false;         // keeps the application up, even unparsed
    std::optional<uint32_t> cycle;  // the count when it parses
    bool cycle_hold = false;
    bool quit_after_list = false;
    bool exit_after_list = false;
    bool test_and_quit = false;
    bool exit_after_launch = false;
    bool dump_menu = false;
    bool open_item = false;
    std::optional<std::string> select;
    std::optional<std::string> search;
    std::optional<SortScript> sort_by;
    std::optional<std::string> answer_password;
    std::optional<ConflictScript> answer_conflict;
    std::array<std::optional<std::string>, kShotCount> shots;
    // One of the variables that run the application without a person.
    bool drives_run = false;

    bool unattended() const { return offscreen || drives_run; }
    const std::optional<std::string>& shot(Shot s) const { return shots[static_cast<size_t>(s)]; }
    bool has(Shot s) const { return shot(s).has_value(); }
};

// A variable's value, none when unset.
using Lookup = std::function<std::optional<std::string>(std::string_view name)>;
Record parse(const Lookup& lookup);
Record from_environment();

// The process's record, read from the environment on first use.
const Record& current();

// Every OMBIX_* variable the record reads, in table order.
std::span<const std::string_view> variable_names();

}  // namespace ombix::app::automation
