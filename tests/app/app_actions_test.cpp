// The enabling rule of every window action in every state that matters,
// and the title of the Extract item.
#include <gtest/gtest.h>

#include "app/core/actions.hpp"

namespace ombix::app::actions {
namespace {

using A = menu::Action;

// A window state with the label that failure messages print, so a failing cell in the table below
// is found by name instead of by counting columns.
struct State {
    const char* name;
    WindowFacts f;
};

// Fields not passed here keep the defaults of WindowFacts. States that need others, such as
// at_root or can_edit, set them on the returned value.
WindowFacts facts(bool listed, bool complete, size_t selected, bool job = false) {
    WindowFacts f;
    f.listed = listed;
    f.complete = complete;
    f.selected = selected;
    f.job = job;
    return f;
}

TEST(ActionEnabled, EveryActionInEveryState) {
    WindowFacts in_folder = facts(true, true, 0);
    in_folder.at_root = false;
    // Copied from in_folder, so the two states differ in one flag: GoUp is 1 in a folder and 0
    // while searching there.
    WindowFacts searching = in_folder;
    searching.searching = true;
    WindowFacts history = facts(true, true, 0);
    history.can_back = true;
    history.can_forward = true;
    WindowFacts editable = facts(true, true, 1);
    editable.can_edit = true;
    // One more selected row turns RenameEntry off, while DeleteEntries and Copy stay on.
    WindowFacts editable_two = editable;
    editable_two.selected = 2;
    WindowFacts typing = editable;
    typing.text_focus = true;
    const State states[] = {
        {"empty window", facts(false, false, 0)},
        {"partial listing", facts(true, false, 0)},
        {"complete, root", facts(true, true, 0)},
        {"complete, one selected", facts(true, true, 1)},
        {"job running", facts(true, true, 1, true)},
        {"in a folder", in_folder},
        {"searching in a folder", searching},
        {"with history", history},
        {"editable, one selected", editable},
        {"editable, two selected", editable_two},
        {"editable, typing", typing},
    };
    // One row per action: its expected value in each state above, in order.
    struct Row {
        A action;
        // Matched to states by position. A new state needs a larger size here and one more value
        // in every row, because values left out of an initializer silently become false.
        std::array<bool, 11> want;
        bool menu = false;  // checked through menu_item_enabled (with its shortcut)
    };
    // TestArchive, for example, is 0 for a partial listing and during a job, but 1 for any
    // complete listing without one. Copy follows the selection instead and stays 1 while a job
    // runs. DeleteEntries has two rows because the two functions differ in the typing state:
    // enabled gives 1, menu_item_enabled gives 0.
    const Row rows[] = {
        {A::GoUp, {0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0}},
        {A::GoBack, {0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0}},
        {A::GoForward, {0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0}},
        {A::Copy, {0, 0, 0, 1, 1, 0, 0, 0, 1, 1, 1}},
        {A::TogglePreview, {0, 0, 0, 1, 1, 0, 0, 0, 1, 1, 1}},
        {A::AddFiles, {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1}},
        {A::DeleteEntries, {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1}},
        {A::DeleteEntries, {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 0}, true},
        {A::RenameEntry, {0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 1}},
        {A::TestArchive, {0, 0, 1, 1, 0, 1, 1, 1, 1, 1, 1}},
        {A::ExtractHere, {0, 0, 1, 1, 0, 1, 1, 1, 1, 1, 1}},
        {A::ExtractArchive, {0, 0, 1, 1, 0, 1, 1, 1, 1, 1, 1}},
        {A::CancelJob, {0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0}},
        {A::ShowInfo, {0, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1}},
        {A::EnterSelection, {0, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1}},
        {A::FocusFilter, {0, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1}},
    };
    for (const Row& r : rows)
        for (size_t i = 0; i < std::size(states); ++i) {
            bool got = r.menu ? menu_item_enabled(r.action, true, states[i].f) : enabled(r.action, states[i].f);
            EXPECT_EQ(got, r.want[i]) << "action " << static_cast<int>(r.action) << (r.menu ? " (menu)" : "")
                                      << " in state " << states[i].name;
        }
}

// No selection gives a title without a number, one row gives the singular, and 1500 is written
// without a thousands separator.
TEST(ActionEnabled, ExtractTitleCountsSelectedRows) {
    EXPECT_EQ(extract_title(0), "Extract…");
    EXPECT_EQ(extract_title(1), "Extract 1 Item…");
    EXPECT_EQ(extract_title(2), "Extract 2 Items…");
    EXPECT_EQ(extract_title(1500), "Extract 1500 Items…");
}

}  // namespace
}  // namespace ombix::app::actions
