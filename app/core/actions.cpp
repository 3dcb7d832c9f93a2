/*
 * Decides from a WindowFacts value alone whether an action applies; nothing is stored or changed.
 * menu_item_enabled puts a keyboard-focus test in front of enabled, so a menu item can be stricter
 * than a button but never more lenient.
 */
#include "app/core/actions.hpp"

#include "app/core/l10n.hpp"

namespace ombix::app::actions {

bool enabled(menu::Action a, const WindowFacts& f) {
    using A = menu::Action;
    switch (a) {
    case A::GoUp: return f.listed && !f.at_root && !f.searching;
    case A::GoBack: return f.can_back;
    case A::GoForward: return f.can_forward;
    case A::Copy:
    case A::TogglePreview: return f.listed && f.selected > 0;
    case A::AddFiles: return f.can_edit;
    case A::DeleteEntries: return f.can_edit && f.selected > 0;
    case A::RenameEntry: return f.can_edit && f.selected == 1;
    // A partial listing is enough for Copy but not here, and a running job also blocks these
    // three.
    case A::TestArchive:
    case A::ExtractHere:
    case A::ExtractArchive: return f.complete && !f.job;
    case A::CancelJob: return f.job;
    default: return f.listed;  // Info, Open, Filter and the others that reach the window
    }
}

bool menu_item_enabled(menu::Action a, bool has_shortcut, const WindowFacts& f) {
    // Without a shortcut the item competes for no key, so text focus does not matter.
    if (a == menu::Action::DeleteEntries && has_shortcut && f.text_focus) return false;
    return enabled(a, f);
}

std::string extract_title(size_t selected) {
    if (selected == 0) return std::string(l10n::text(l10n::msg::kExtract10));
    return l10n::fill(l10n::counted(l10n::msg::kExtractNItems, selected), "{n}", std::to_string(selected));
}

}  // namespace ombix::app::actions
