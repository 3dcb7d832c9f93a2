// The record of the OMBIX_* variables: what each value parses to, what a
// bad value leaves, which variables make a run unattended, and that the
// documentation lists exactly the variables the record reads.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>

#include "app/core/automation_record.hpp"
#include "support/test_util.hpp"

namespace ombix::app::automation {
namespace {

// Runs the parser on a map instead of the process environment, so variables set on the test
// machine cannot change a result. A missing name gives nullopt and an empty value gives an empty
// string; the tests rely on that difference. The std::less<> comparator lets find take the
// string_view directly.
Record parse_map(const std::map<std::string, std::string, std::less<>>& env) {
    return parse([&](std::string_view name) -> std::optional<std::string> {
        auto it = env.find(name);
        if (it == env.end()) return std::nullopt;
        return it->second;
    });
}

TEST(AutomationRecord, NothingSetIsAnAttendedRun) {
    Record r = parse_map({});
    EXPECT_FALSE(r.unattended());
    EXPECT_FALSE(r.metrics);
    EXPECT_FALSE(r.dark);
    EXPECT_FALSE(r.cycle_set);
    EXPECT_FALSE(r.edit);
    EXPECT_FALSE(r.answer_password);
    EXPECT_FALSE(r.answer_conflict);
    for (size_t s = 0; s < kShotCount; ++s) EXPECT_FALSE(r.has(static_cast<Shot>(s)));
    // The platform alone: a display nobody can answer.
    EXPECT_TRUE(parse_map({{"QT_QPA_PLATFORM", "offscreen"}}).unattended());
    // The platform's value decides, not the fact that the variable is set.
    EXPECT_FALSE(parse_map({{"QT_QPA_PLATFORM", "xcb"}}).unattended());
}

// All variables are set together in one record, so this also shows that they do not disturb each
// other.
TEST(AutomationRecord, ValuesParse) {
    Record r = parse_map({{"OMBIX_METRICS", ""},
                          {"OMBIX_APPEARANCE", "dark"},
                          {"OMBIX_CYCLE", "+3"},
                          {"OMBIX_EDIT", "rename:new name.txt"},
                          {"OMBIX_SORT_BY", "-size"},
                          {"OMBIX_ANSWER_CONFLICT", "keepboth,all"},
                          {"OMBIX_ANSWER_PASSWORD", ""},
                          {"OMBIX_CREATE_SPLIT", "6:250 MB"},
                          {"OMBIX_EXTRACT_TO", "/tmp/out"},
                          {"OMBIX_SCREENSHOT_BATCH_PASSWORD", "/tmp/p.png"}});
    EXPECT_TRUE(r.metrics);  // set, even empty
    EXPECT_EQ(r.dark, true);
    EXPECT_TRUE(r.cycle_set);
    // A leading plus sign is accepted.
    EXPECT_EQ(r.cycle, 3u);
    ASSERT_TRUE(r.edit);
    EXPECT_EQ(r.edit->kind, EditScript::Kind::Rename);
    // The argument is what follows the colon, with its space kept.
    EXPECT_EQ(r.edit->argument, "new name.txt");
    ASSERT_TRUE(r.sort_by);
    // The leading minus selects descending order and is not part of the column: "-size" gives the
    // column "size" and ascending false.
    EXPECT_EQ(r.sort_by->column, "size");
    EXPECT_FALSE(r.sort_by->ascending);
    ASSERT_TRUE(r.answer_conflict);
    EXPECT_EQ(r.answer_conflict->choice, ConflictScript::Choice::KeepBoth);
    // The ",all" after the choice sets this flag.
    EXPECT_TRUE(r.answer_conflict->apply_to_all);
    EXPECT_EQ(r.answer_password, "");  // an empty password is an answer
    ASSERT_TRUE(r.create_split);
    // "6:250 MB" splits at the colon into index 6 and the text "250 MB", which stays text with its
    // unit.
    EXPECT_EQ(r.create_split->index, 6);
    EXPECT_EQ(r.create_split->text, "250 MB");
    EXPECT_EQ(r.extract_to, "/tmp/out");
    EXPECT_EQ(r.shot(Shot::BatchPassword), "/tmp/p.png");
    // OMBIX_SCREENSHOT_BATCH_PASSWORD must fill its own shot only, not the similarly named one.
    EXPECT_FALSE(r.has(Shot::Password));
}

TEST(AutomationRecord, EditForms) {
    struct Case {
        const char* value;
        EditScript::Kind kind;
        const char* argument;
    };
    // Keywords are case-sensitive, so "Delete" is Unknown. A rename without a colon is still a
    // Rename, with an empty argument.
    const Case cases[] = {
        {"add:/a/b c", EditScript::Kind::Add, "/a/b c"},
        {"delete", EditScript::Kind::Delete, ""},
        {"rename", EditScript::Kind::Rename, ""},
        {"rename:x", EditScript::Kind::Rename, "x"},
        {"Delete", EditScript::Kind::Unknown, ""},
        {"", EditScript::Kind::Unknown, ""},
    };
    for (const Case& c : cases) {
        Record r = parse_map({{"OMBIX_EDIT", c.value}});
        // The edit is present even when its value is empty or unknown; only its kind tells that
        // nothing usable was given.
        ASSERT_TRUE(r.edit) << c.value;
        EXPECT_EQ(r.edit->kind, c.kind) << c.value;
        EXPECT_EQ(r.edit->argument, c.argument) << c.value;
        EXPECT_TRUE(r.unattended()) << c.value;  // an unknown edit still ends the run
    }
}

TEST(AutomationRecord, BadValuesKeepTheVariableSet) {
    Record r = parse_map({{"OMBIX_CYCLE", "x"},
                          {"OMBIX_APPEARANCE", "blue"},
                          {"OMBIX_ANSWER_CONFLICT", "maybe"},
                          {"OMBIX_SORT_BY", "-"}});
    // A cycle that is no number reopens nothing but still keeps the
    // application from quitting.
    EXPECT_TRUE(r.cycle_set);
    EXPECT_FALSE(r.cycle);
    // Any appearance tested here other than "dark", such as "blue", gives false.
    EXPECT_EQ(r.dark, false);
    ASSERT_TRUE(r.answer_conflict);
    // An unknown answer falls back to Skip for the one conflict, the choice that replaces nothing.
    EXPECT_EQ(r.answer_conflict->choice, ConflictScript::Choice::Skip);
    EXPECT_FALSE(r.answer_conflict->apply_to_all);
    ASSERT_TRUE(r.sort_by);
    // The minus is taken as the direction and nothing remains for the column.
    EXPECT_EQ(r.sort_by->column, "");
    EXPECT_FALSE(r.sort_by->ascending);
    // 4294967296 is 2^32, one more than a 32-bit unsigned number holds, and ends like the "x"
    // above.
    EXPECT_FALSE(parse_map({{"OMBIX_CYCLE", "4294967296"}}).cycle);
}

TEST(AutomationRecord, WhichVariablesMakeARunUnattended) {
    // Variables that run the application by themselves; the others only
    // change a run, or act when their dialog comes up.
    const std::set<std::string_view> driving = {
        "OMBIX_QUIT_AFTER_LIST",     "OMBIX_EXIT_AFTER_LIST",   "OMBIX_EXIT_AFTER_LAUNCH",
        "OMBIX_DUMP_MENU",           "OMBIX_SCREENSHOT",        "OMBIX_SCREENSHOT_OPEN",
        "OMBIX_CYCLE",               "OMBIX_TEST_AND_QUIT",     "OMBIX_EXTRACT_TO",
        "OMBIX_CREATE_TO",           "OMBIX_EXTRACT_ARCHIVES",  "OMBIX_OPEN_ITEM",
        "OMBIX_SCREENSHOT_PREVIEW",  "OMBIX_SCREENSHOT_INFO",   "OMBIX_SCREENSHOT_SETTINGS",
        "OMBIX_SCREENSHOT_ABOUT",    "OMBIX_SCREENSHOT_TEXT",   "OMBIX_EDIT",
        "OMBIX_SCREENSHOT_CREATE",   "OMBIX_SCREENSHOT_CONFIRM", "OMBIX_SCREENSHOT_RENAME",
        "OMBIX_SCREENSHOT_EDITED",   "OMBIX_SCREENSHOT_CHOOSE",
    };
    // Each variable is set alone, so no other one can make the run unattended. The comparison
    // fails both for a driving variable that does not count and for another that does.
    for (std::string_view name : variable_names()) {
        Record r = parse_map({{std::string(name), "1"}});
        EXPECT_EQ(r.unattended(), driving.contains(name)) << name;
    }
    // The loop above visits only names the record knows. This one catches a misspelt or removed
    // name in the driving set.
    for (std::string_view name : driving)
        EXPECT_TRUE(std::ranges::find(variable_names(), name) != variable_names().end()) << name;
}

TEST(AutomationRecord, EveryScreenshotHasItsVariable) {
    // The shots already claimed by some variable, as their enum values.
    std::set<size_t> seen;
    for (std::string_view name : variable_names()) {
        Record r = parse_map({{std::string(name), "/x.png"}});
        for (size_t s = 0; s < kShotCount; ++s)
            if (r.has(static_cast<Shot>(s))) {
                EXPECT_TRUE(name.starts_with("OMBIX_SCREENSHOT")) << name;
                // The insert fails when a second variable fills the same shot.
                EXPECT_TRUE(seen.insert(s).second) << name;
            }
    }
    // A shot that no variable fills leaves the set one short.
    EXPECT_EQ(seen.size(), kShotCount);
}

// The application's part of docs/automation.md (before the scripts'
// section) names each variable of the record in the first cell of exactly
// one row, and no other.
TEST(AutomationRecord, DocumentationListsEachVariableOnce) {
    std::ifstream in(test::source_dir() / "docs" / "automation.md");
    ASSERT_TRUE(in) << "docs/automation.md";
    std::map<std::string, int> rows;
    std::string line;
    // Matches only a name in backquotes at the very start of a table row, so mentions in later
    // cells or in running text are not counted. The name may hold capitals and underscores only.
    const std::regex first_cell(R"(^\| `(OMBIX_[A-Z_]+))");
    while (std::getline(in, line)) {
        // This heading must stay as written in the document: without the stop, variables in later
        // tables would be reported as never read.
        if (line.starts_with("## Build and test scripts")) break;
        std::smatch m;
        // Rows are counted rather than collected in a set, so that a variable listed twice shows
        // up as 2 below.
        if (std::regex_search(line, m, first_cell)) ++rows[m[1].str()];
    }
    std::set<std::string> record(variable_names().begin(), variable_names().end());
    for (const auto& [name, count] : rows) {
        EXPECT_EQ(count, 1) << name << " has " << count << " rows";
        EXPECT_TRUE(record.contains(name)) << name << " is documented but never read";
    }
    // The other direction: a variable the record reads but no row names.
    for (const std::string& name : record) EXPECT_TRUE(rows.contains(name)) << name << " is not documented";
}

}  // namespace
}  // namespace ombix::app::automation
