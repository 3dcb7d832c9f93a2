// The main menu as data: the six menus, their items in order, the action
// each sends and its shortcut. The platform layer builds its menu bar from
// this table; titles are looked up in the catalogue once, while building.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "app/core/l10n/message_ids.hpp"

namespace ombix::app::menu {

enum class Action : uint8_t {
    None,  // a separator, or an item that only holds a submenu
    ShowAbout,
    ShowSettings,
    Hide,
    HideOthers,
    ShowAll,
    Quit,
    NewArchive,
    OpenDocument,
    ExtractArchive,
    ExtractHere,
    ExtractArchives,
    TestArchive,
    ShowInfo,
    Close,
    Undo,
    Redo,
    Cut,
    Copy,
    Paste,
    SelectAll,
    AddFiles,
    RenameEntry,
    DeleteEntries,
    FocusFilter,
    TogglePreview,
    EnterSelection,
    GoUp,
    GoBack,
    GoForward,
    ToggleToolbar,
    CustomizeToolbar,
    ToggleFullScreen,
    Minimize,
    Zoom,
    BringAllToFront,
    // Sent by window controls, never by a menu item.
    CancelJob,
};

// Modifier bits of a shortcut, as the user presses them on Linux.
namespace mod {
inline constexpr uint8_t kCtrl = 1;
inline constexpr uint8_t kAlt = 2;
inline constexpr uint8_t kShift = 4;
inline constexpr uint8_t kMeta = 8;
}  // namespace mod

// Keys beyond letters and punctuation.
namespace key {
inline constexpr char32_t kDelete = 0x7F;
inline constexpr char32_t kUp = 0xF700;
inline constexpr char32_t kDown = 0xF701;
inline constexpr char32_t kF11 = 0xF70E;
inline constexpr char32_t kLeft = 0xF702;
inline constexpr char32_t kRight = 0xF703;
inline constexpr char32_t kF2 = 0xF705;
}  // namespace key

struct Item {
    enum class Kind : uint8_t { Action, Separator, Submenu, EndSubmenu };
    Kind kind;
    l10n::MessageId title;  // unused for separators
    Action action;
    char32_t key;     // 0: no shortcut
    uint8_t mods;
    // A second shortcut, the Linux desktop's own for the same command
    // (Alt+Left for Back beside Ctrl+[); 0: none.
    char32_t linux_key = 0;
    uint8_t linux_mods = 0;
};

// The whole menu bar in order: each menu is a Submenu item, its items, and
// an EndSubmenu item. The application menu's title is the literal "Ombix".
std::span<const Item> bar();

// "Ctrl+Shift+E", "Ctrl+Backspace", "F11", "Ctrl+Down": what the dump shows.
std::string shortcut_text(char32_t key, uint8_t mods);

// Actions answered by the archive window (validated by its rules); the rest
// belong to the application or the toolkit.
bool is_window_action(Action a);

}  // namespace ombix::app::menu
