// An archive window: empty (the drop panel with "Open…") or showing an
// archive as a file browser. The window holds its own state, touched on the
// main thread only; workers reach it by window id through the registry.
#pragma once

#include <QMainWindow>
#include <cstdint>
#include <optional>
#include <string>

#include "app/core/menu.hpp"
#include "engine/base/progress.hpp"

class QMenuBar;
class QToolBar;
class QLineEdit;
class QStackedWidget;

namespace ombix::app::ui {

class ArchiveWindow final : public QMainWindow {
public:
    ArchiveWindow();
    ~ArchiveWindow() override;

    uint64_t window_id() const { return window_id_; }
    const std::optional<std::string>& archive_path() const { return archive_path_; }
    QMenuBar* menu_bar() const { return menu_bar_; }

    // The window's answer to a window action and its enabling rule.
    void perform(menu::Action a);
    bool enabled(menu::Action a) const;
    // Re-enables menu items after a state change.
    void validate();

protected:
    void closeEvent(QCloseEvent* e) override;

private:
    void build_empty_panel();
    void save_geometry();

    uint64_t window_id_;
    CancelFlag closed_;
    std::optional<std::string> archive_path_;
    QMenuBar* menu_bar_ = nullptr;
    QToolBar* toolbar_ = nullptr;
    QLineEdit* search_field_ = nullptr;
    QStackedWidget* content_ = nullptr;
    QWidget* empty_panel_ = nullptr;
};

}  // namespace ombix::app::ui
