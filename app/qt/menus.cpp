/*
 * Turns the flat menu table into nested Qt menus by walking it once with a stack of the open
 * submenus. Actions carry their table index as a property, by which the update before a menu opens
 * and the dump find the item again. Handlers sit in one shared state held by the signal
 * connections. They are asked while the bar is built, on each opening and again when an action
 * fires, so `enabled` and `perform` must be set and ready to answer before build_menu_bar() is
 * called.
 */
#include "app/qt/menus.hpp"

#include <QAction>
#include <QKeySequence>
#include <QMenu>
#include <QMenuBar>
#include <memory>

#include "app/core/automation.hpp"
#include "app/core/l10n.hpp"

namespace ombix::app::ui {

namespace {

// What each action of a bar remembers: its table item and the handlers.
struct BarState {
    MenuHandlers handlers;
};

const char* kItemProperty = "ombixItem";

// The program's own name is taken as it is and does not go through the translations.
QString title_of(const menu::Item& item) {
    std::string_view t = item.title == l10n::msg::kOmbix ? std::string_view("Ombix") : l10n::text(item.title);
    return QString::fromUtf8(t.data(), static_cast<qsizetype>(t.size()));
}

}  // namespace

// Named keys are mapped one by one and letters by their offset; other characters pass through
// unchanged. Ctrl with 'n' gives Qt::CTRL | Qt::Key_N, as 'n' is 13 after 'a' and Key_N is 13
// after Key_A.
int key_code(char32_t k, uint8_t mods) {
    int code = 0;
    if (mods & menu::mod::kCtrl) code |= Qt::CTRL;
    if (mods & menu::mod::kAlt) code |= Qt::ALT;
    if (mods & menu::mod::kShift) code |= Qt::SHIFT;
    if (mods & menu::mod::kMeta) code |= Qt::META;
    switch (k) {
    case menu::key::kDelete: return code | Qt::Key_Delete;
    case menu::key::kUp: return code | Qt::Key_Up;
    case menu::key::kDown: return code | Qt::Key_Down;
    case menu::key::kF11: return code | Qt::Key_F11;
    case menu::key::kLeft: return code | Qt::Key_Left;
    case menu::key::kRight: return code | Qt::Key_Right;
    case menu::key::kF2: return code | Qt::Key_F2;
    default: break;
    }
    // Qt's letter codes are those of the capitals, so a small letter cannot be passed on as it is.
    if (k >= 'a' && k <= 'z') return code | (Qt::Key_A + static_cast<int>(k - 'a'));
    return code | static_cast<int>(k);  // ',', '[' and ']' are their own key codes
}

QMenuBar* build_menu_bar(QWidget* parent, MenuHandlers handlers) {
    auto* bar = new QMenuBar(parent);
    auto state = std::make_shared<BarState>(BarState{std::move(handlers)});
    // The innermost open submenu is at the back. The table must open a submenu before any action
    // or separator and close each one it opens, or back() would be called on an empty stack.
    std::vector<QMenu*> stack;
    auto items = menu::bar();
    for (size_t i = 0; i < items.size(); ++i) {
        const menu::Item& item = items[i];
        switch (item.kind) {
        case menu::Item::Kind::Submenu: {
            QMenu* m = stack.empty() ? bar->addMenu(title_of(item)) : stack.back()->addMenu(title_of(item));
            m->menuAction()->setProperty(kItemProperty, static_cast<qulonglong>(i));
            // Separators have no table index and submenus have no state of their own to ask for,
            // so both are skipped.
            QObject::connect(m, &QMenu::aboutToShow, m, [m, state] {
                for (QAction* a : m->actions()) {
                    QVariant v = a->property(kItemProperty);
                    if (!v.isValid() || a->menu()) continue;
                    const menu::Item& it = menu::bar()[v.toULongLong()];
                    if (state->handlers.title)
                        if (QString t = state->handlers.title(it.action); !t.isEmpty()) a->setText(t);
                    a->setEnabled(state->handlers.enabled(it.action));
                }
            });
            stack.push_back(m);
            break;
        }
        case menu::Item::Kind::EndSubmenu:
            // A submenu left empty (Services: nothing offers any on Linux).
            if (stack.back()->isEmpty()) stack.back()->setEnabled(false);
            stack.pop_back();
            break;
        case menu::Item::Kind::Separator: stack.back()->addSeparator(); break;
        case menu::Item::Kind::Action: {
            QAction* a = stack.back()->addAction(title_of(item));
            a->setProperty(kItemProperty, static_cast<qulonglong>(i));
            if (item.key) {
                QList<QKeySequence> keys{QKeySequence(key_code(item.key, item.mods))};
                // The table's key stays first, which makes it the one Qt shows in the menu; the
                // second one works beside it.
                if (item.linux_key) keys << QKeySequence(key_code(item.linux_key, item.linux_mods));
                a->setShortcuts(keys);
                a->setShortcutContext(Qt::WindowShortcut);
            }
            menu::Action action = item.action;
            QObject::connect(a, &QAction::triggered, a, [state, action] {
                // Shortcuts fire without the menu opening: check again.
                if (state->handlers.enabled(action)) state->handlers.perform(action);
            });
            a->setEnabled(state->handlers.enabled(action));
            break;
        }
        }
    }
    bar->setProperty("ombixBar", true);
    bar->setObjectName("OmbixMenuBar");
    // Kept alive by the lambdas above.
    return bar;
}

// Sends the signal that opening a menu would send, so both cases share one rule. The search is
// recursive and reaches nested submenus, and titles are refreshed along with the enabled state.
void validate_menu_bar(QMenuBar* bar) {
    for (QMenu* m : bar->findChildren<QMenu*>()) emit m->aboutToShow();
}

namespace {

// Prints the titles as they stand in the actions, including any set by the `title` handler, but
// takes the shortcut from the table: only the main key is written, not the second one.
void dump(const QList<QAction*>& actions, int depth) {
    for (QAction* a : actions) {
        if (a->isSeparator()) continue;
        QVariant v = a->property(kItemProperty);
        std::string shortcut;
        if (v.isValid()) {
            const menu::Item& it = menu::bar()[v.toULongLong()];
            shortcut = menu::shortcut_text(it.key, it.mods);
        }
        automation::write_line(automation::menu_line(depth, a->text().toStdString(), shortcut));
        if (QMenu* m = a->menu()) dump(m->actions(), depth + 1);
    }
}

}  // namespace

void dump_menu_bar(QMenuBar* bar) { dump(bar->actions(), 0); }

}  // namespace ombix::app::ui
