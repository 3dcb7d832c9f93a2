#include "app/core/menu.hpp"

#include <string>

namespace ombix::app::menu {

namespace {

using K = Item::Kind;
using A = Action;
using namespace ombix::app::l10n::msg;
constexpr uint8_t C = mod::kCtrl, Al = mod::kAlt, S = mod::kShift;

constexpr Item sep() { return {K::Separator, 0, A::None, 0, 0}; }
constexpr Item submenu(l10n::MessageId t) { return {K::Submenu, t, A::None, 0, 0}; }
constexpr Item end() { return {K::EndSubmenu, 0, A::None, 0, 0}; }
constexpr Item act(l10n::MessageId t, Action a, char32_t k = 0, uint8_t m = 0, char32_t lk = 0, uint8_t lm = 0) {
    return {K::Action, t, a, k, m, lk, lm};
}

// Command becomes Ctrl and Option becomes Alt. Linux keeps its own habits
// for Delete (the Delete key), full screen (F11) and rename (F2), and adds
// its file managers' keys beside the Ctrl forms: Alt+Left and Alt+Right for
// back and forward, Alt+Up for the enclosing folder. The application menu
// leaves out what only macOS has (Services, Hide Ombix, Hide Others, Show
// All), which also leaves Ctrl+H free.
constexpr Item kBar[] = {
    submenu(kOmbix),  // "Ombix" is the same in every language
    act(kAboutOmbix0, A::ShowAbout),
    sep(),
    act(kSettings1, A::ShowSettings, ',', C),
    sep(),
    act(kQuitOmbix, A::Quit, 'q', C),
    end(),
    submenu(kFile7),
    act(kNewArchive12, A::NewArchive, 'n', C),
    act(kOpen8, A::OpenDocument, 'o', C),
    sep(),
    act(kExtract10, A::ExtractArchive, 'e', C),
    act(kExtractHere11, A::ExtractHere, 'e', S | C),
    act(kExtractArchives, A::ExtractArchives, 'e', Al | C),
    act(kTest, A::TestArchive, 't', C),
    act(kInfo14, A::ShowInfo, 'i', C),
    sep(),
    act(kClose, A::Close, 'w', C),
    end(),
    submenu(kEdit),
    act(kUndo, A::Undo, 'z', C),
    act(kRedo, A::Redo, 'z', S | C),
    sep(),
    act(kCut, A::Cut, 'x', C),
    act(kCopy, A::Copy, 'c', C),
    act(kPaste, A::Paste, 'v', C),
    act(kSelectAll, A::SelectAll, 'a', C),
    sep(),
    act(kAddFiles, A::AddFiles, 'a', S | C),
    act(kRename177, A::RenameEntry, key::kF2, 0),
    act(kDelete, A::DeleteEntries, key::kDelete, 0),
    sep(),
    act(kFilter, A::FocusFilter, 'f', C),
    end(),
    submenu(kView),
    act(kQuickLook, A::TogglePreview, 'y', C),
    act(kOpen58, A::EnterSelection, key::kDown, C),
    act(kEnclosingFolder, A::GoUp, key::kUp, C, key::kUp, Al),
    act(kBack, A::GoBack, '[', C, key::kLeft, Al),
    act(kForward, A::GoForward, ']', C, key::kRight, Al),
    sep(),
    act(kShowToolbar, A::ToggleToolbar, 't', Al | C),
    act(kCustomizeToolbar, A::CustomizeToolbar),
    sep(),
    act(kEnterFullScreen, A::ToggleFullScreen, key::kF11, 0),
    end(),
    submenu(kWindow),
    act(kMinimize, A::Minimize, 'm', C),
    act(kZoom, A::Zoom),
    sep(),
    act(kBringAllToFront, A::BringAllToFront),
    end(),
    submenu(kHelp),
    act(kAboutOmbix0, A::ShowAbout),
    end(),
};

}  // namespace

std::span<const Item> bar() { return kBar; }

std::string shortcut_text(char32_t k, uint8_t mods) {
    if (k == 0) return {};
    std::string out;
    if (mods & mod::kCtrl) out += "Ctrl+";
    if (mods & mod::kAlt) out += "Alt+";
    if (mods & mod::kShift) out += "Shift+";
    if (mods & mod::kMeta) out += "Meta+";
    switch (k) {
    case key::kDelete: out += "Del"; break;
    case key::kUp: out += "Up"; break;
    case key::kDown: out += "Down"; break;
    case key::kF11: out += "F11"; break;
    case key::kLeft: out += "Left"; break;
    case key::kRight: out += "Right"; break;
    case key::kF2: out += "F2"; break;
    default:
        if (k >= 'a' && k <= 'z') out += static_cast<char>(k - 'a' + 'A');
        else out += static_cast<char>(k);
    }
    return out;
}

bool is_window_action(Action a) {
    switch (a) {
    case A::ExtractArchive:
    case A::ExtractHere:
    case A::TestArchive:
    case A::ShowInfo:
    case A::Copy:
    case A::AddFiles:
    case A::RenameEntry:
    case A::DeleteEntries:
    case A::FocusFilter:
    case A::TogglePreview:
    case A::EnterSelection:
    case A::GoUp:
    case A::GoBack:
    case A::GoForward: return true;
    default: return false;
    }
}

}  // namespace ombix::app::menu
