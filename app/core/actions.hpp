// Which window actions apply now: one rule per action over a few facts of
// the window, for menu items, toolbar buttons and the context menu alike,
// and the title the Extract item takes for the selection. Keys of the file
// list send actions without asking, so each flow checks again itself.
#pragma once

#include <cstddef>
#include <string>

#include "app/core/menu.hpp"

namespace ombix::app::actions {

struct WindowFacts {
    bool listed = false;    // a listing is shown, complete or partial
    bool complete = false;  // ... and it is complete
    bool at_root = true;    // the shown folder is the root
    bool searching = false;
    bool can_back = false;
    bool can_forward = false;
    size_t selected = 0;  // selected rows
    bool job = false;     // a job runs in the window
    bool can_edit = false;
    bool text_focus = false;  // a text field (the search field) has the keyboard focus
};

// The enabling rule of a window action.
bool enabled(menu::Action a, const WindowFacts& f);
// A menu item also yields its key to a text being edited: the Delete item,
// whose shortcut is a plain key, is off while a text field has the focus.
bool menu_item_enabled(menu::Action a, bool has_shortcut, const WindowFacts& f);
// "Extract {n} Items…" for a selection (also one row), else "Extract…".
std::string extract_title(size_t selected);

}  // namespace ombix::app::actions
