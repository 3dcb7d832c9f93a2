/*
 * Turns environment variables into one Record by way of a table whose rows hold a name, a setter
 * and a mark for variables that make the run unattended. parse walks the table with whatever
 * lookup it is handed, and from_environment hands it getenv. current does this once per process,
 * so later changes to the environment have no effect. The list of names is derived from the same
 * table, so a new variable needs a single row there besides its field in the record.
 */
#include "app/core/automation_record.hpp"

#include <cstdlib>

#include "app/core/automation.hpp"

namespace ombix::app::automation {

namespace {

using Setter = void (*)(Record&, const std::string&);

// A setter runs whenever its variable is present, even with an empty value. Those that ignore the
// value therefore switch their flag on for "0" as well.
struct Variable {
    std::string_view name;
    Setter set;
    bool drives;  // runs the application without a person
};

// The shot is a template argument because Setter is a plain function pointer and cannot carry
// captured data; each instance writes one slot of shots.
template <Shot S>
void set_shot(Record& r, const std::string& v) {
    r.shots[static_cast<size_t>(S)] = v;
}

// Text that matches no form leaves Kind::Unknown, yet the record's edit field is still filled, so
// users of it must handle that kind. "rename:b" gives the argument "b", while "rename:" gives an
// empty one, the same as "rename".
EditScript parse_edit(const std::string& v) {
    EditScript e;
    if (v.starts_with("add:")) {
        e.kind = EditScript::Kind::Add;
        e.argument = v.substr(4);
    } else if (v == "delete") {
        e.kind = EditScript::Kind::Delete;
    } else if (v == "rename") {
        e.kind = EditScript::Kind::Rename;
    } else if (v.starts_with("rename:")) {
        e.kind = EditScript::Kind::Rename;
        e.argument = v.substr(7);
    }
    return e;
}

// The choice is the text before the first comma, or the whole value when there is none. ",all" is
// searched for separately, so "keepboth,all" keeps both for all conflicts, and "x,all" stays at
// Skip but still applies to all.
ConflictScript parse_conflict(const std::string& v) {
    ConflictScript c;
    std::string_view choice = std::string_view(v).substr(0, v.find(','));
    c.apply_to_all = v.find(",all") != std::string::npos;
    if (choice == "replace") c.choice = ConflictScript::Choice::Replace;
    else if (choice == "keepboth") c.choice = ConflictScript::Choice::KeepBoth;
    return c;
}

// The one list of variables: the documentation and unattended() follow it.
constexpr Variable kVariables[] = {
    {"OMBIX_METRICS", [](Record& r, const std::string&) { r.metrics = true; }, false},
    {"OMBIX_APPEARANCE", [](Record& r, const std::string& v) { r.dark = v == "dark"; }, false},
    {"OMBIX_QT_MESSAGES", [](Record& r, const std::string&) { r.qt_messages = true; }, false},
    {"OMBIX_CREATE_TO", [](Record& r, const std::string& v) { r.create_to = v; }, true},
    {"OMBIX_CREATE_SPLIT",
     [](Record& r, const std::string& v) { r.create_split = create_flow::parse_split_preset(v); }, false},
    {"OMBIX_EXTRACT_ARCHIVES", [](Record& r, const std::string&) { r.extract_archives = true; }, true},
    {"OMBIX_EXTRACT_TO", [](Record& r, const std::string& v) { r.extract_to = v; }, true},
    {"OMBIX_OPEN_FOLDER", [](Record& r, const std::string& v) { r.open_folder = v; }, false},
    {"OMBIX_EDIT", [](Record& r, const std::string& v) { r.edit = parse_edit(v); }, true},
    {"OMBIX_CYCLE",
     [](Record& r, const std::string& v) {
         // Presence and count are kept apart: the value "x" leaves cycle_set true and cycle
         // without a value.
         r.cycle_set = true;
         r.cycle = parse_u32(v);
     },
     true},
    {"OMBIX_CYCLE_HOLD", [](Record& r, const std::string&) { r.cycle_hold = true; }, false},
    {"OMBIX_QUIT_AFTER_LIST", [](Record& r, const std::string&) { r.quit_after_list = true; }, true},
    {"OMBIX_EXIT_AFTER_LIST", [](Record& r, const std::string&) { r.exit_after_list = true; }, true},
    {"OMBIX_TEST_AND_QUIT", [](Record& r, const std::string&) { r.test_and_quit = true; }, true},
    {"OMBIX_EXIT_AFTER_LAUNCH", [](Record& r, const std::string&) { r.exit_after_launch = true; }, true},
    {"OMBIX_DUMP_MENU", [](Record& r, const std::string&) { r.dump_menu = true; }, true},
    {"OMBIX_OPEN_ITEM", [](Record& r, const std::string&) { r.open_item = true; }, true},
    {"OMBIX_SELECT", [](Record& r, const std::string& v) { r.select = v; }, false},
    {"OMBIX_SEARCH", [](Record& r, const std::string& v) { r.search = v; }, false},
    {"OMBIX_SORT_BY",
     [](Record& r, const std::string& v) {
         // A leading minus is cut from the column name: "-a" gives column "a" with ascending
         // false, and "a" leaves it true.
         bool descending = v.starts_with("-");
         r.sort_by = SortScript{descending ? v.substr(1) : v, !descending};
     },
     false},
    {"OMBIX_ANSWER_PASSWORD", [](Record& r, const std::string& v) { r.answer_password = v; }, false},
    {"OMBIX_ANSWER_CONFLICT", [](Record& r, const std::string& v) { r.answer_conflict = parse_conflict(v); }, false},
    {"OMBIX_SCREENSHOT", set_shot<Shot::Launch>, true},
    {"OMBIX_SCREENSHOT_OPEN", set_shot<Shot::Open>, true},
    {"OMBIX_SCREENSHOT_INFO", set_shot<Shot::Info>, true},
    {"OMBIX_SCREENSHOT_SETTINGS", set_shot<Shot::Settings>, true},
    {"OMBIX_SCREENSHOT_ABOUT", set_shot<Shot::About>, true},
    {"OMBIX_SCREENSHOT_TEXT", set_shot<Shot::Text>, true},
    {"OMBIX_SCREENSHOT_EDITED", set_shot<Shot::Edited>, true},
    {"OMBIX_SCREENSHOT_CREATE", set_shot<Shot::Create>, true},
    {"OMBIX_SCREENSHOT_CHOOSE", set_shot<Shot::Choose>, true},
    {"OMBIX_SCREENSHOT_PREVIEW", set_shot<Shot::Preview>, true},
    {"OMBIX_SCREENSHOT_PASSWORD", set_shot<Shot::Password>, false},
    {"OMBIX_SCREENSHOT_BATCH_PASSWORD", set_shot<Shot::BatchPassword>, false},
    {"OMBIX_SCREENSHOT_CONFIRM", set_shot<Shot::Confirm>, true},
    {"OMBIX_SCREENSHOT_CONFLICT", set_shot<Shot::Conflict>, false},
    {"OMBIX_SCREENSHOT_WARNINGS", set_shot<Shot::Warnings>, false},
    {"OMBIX_SCREENSHOT_ERROR", set_shot<Shot::Error>, false},
    {"OMBIX_SCREENSHOT_RENAME", set_shot<Shot::Rename>, true},
    {"OMBIX_SCREENSHOT_BATCH", set_shot<Shot::Batch>, false},
    {"OMBIX_SCREENSHOT_TEST", set_shot<Shot::Test>, false},
    {"OMBIX_SCREENSHOT_PROGRESS", set_shot<Shot::Progress>, false},
};

// Filled at compile time and sized by the table, so the two cannot drift apart. Its static storage
// keeps the span from variable_names valid for the whole run.
constexpr std::array<std::string_view, std::size(kVariables)> kNames = [] {
    std::array<std::string_view, std::size(kVariables)> out{};
    for (size_t i = 0; i < out.size(); ++i) out[i] = kVariables[i].name;
    return out;
}();

}  // namespace

Record parse(const Lookup& lookup) {
    Record r;
    // Qt's own variable is read outside the table, so variable_names does not list it. The match
    // is exact: a value with anything after "offscreen" does not count.
    r.offscreen = lookup("QT_QPA_PLATFORM") == std::optional<std::string>("offscreen");
    for (const Variable& v : kVariables) {
        auto value = lookup(v.name);
        if (!value) continue;
        v.set(r, *value);
        // One driving variable is enough; no later row clears the flag.
        if (v.drives) r.drives_run = true;
    }
    return r;
}

Record from_environment() {
    return parse([](std::string_view name) -> std::optional<std::string> {
        // getenv needs a terminated string, which a view does not promise, hence the temporary.
        // The result is copied because a later change to the environment may invalidate the
        // pointer.
        const char* v = std::getenv(std::string(name).c_str());
        if (!v) return std::nullopt;
        return std::string(v);
    });
}

const Record& current() {
    // A local static is initialised once even when several threads make the first call together.
    static const Record record = from_environment();
    return record;
}

std::span<const std::string_view> variable_names() { return kNames; }

}  // namespace ombix::app::automation
