// The menu bar of a window, built from the menu table with titles in the
// current language, and the menu dump of unattended runs. Each action's
// item is validated when its menu opens and whenever the window's state
// changes (toolbar buttons are not polled).
#pragma once

#include <QString>
#include <functional>

#include "app/core/menu.hpp"

class QMenuBar;
class QWidget;
class QAction;

namespace ombix::app::ui {

struct MenuHandlers {
    std::function<void(menu::Action)> perform;
    std::function<bool(menu::Action)> enabled;
    // A title that depends on the state ("Extract 3 Items…"); empty keeps it.
    std::function<QString(menu::Action)> title = {};
};

QMenuBar* build_menu_bar(QWidget* parent, MenuHandlers handlers);
// Enables every item of the bar by the handlers' rule.
void validate_menu_bar(QMenuBar* bar);
// One line per item, two blanks of indent per level, separators left out.
void dump_menu_bar(QMenuBar* bar);
// The shortcut of a table item as Qt binds it.
int key_code(char32_t key, uint8_t mods);

}  // namespace ombix::app::ui
