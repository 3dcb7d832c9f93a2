// The open panel that picks the items to put into an archive (New Archive
// with nothing given, Add Files…): files and folders together, several at
// once. Qt's own file dialog (not the desktop's, which picks either files or
// one folder) whose views already select both; its accept button is ours, so
// that it takes what is selected, folders included, where Qt's would step
// into the folder. Double-clicking a folder, or Return on it in the list,
// still opens it.
#pragma once

#include <QString>
#include <functional>
#include <optional>
#include <string>
#include <vector>

class QFileDialog;
class QWidget;

namespace ombix::app::ui {

// The chosen paths (file-system encoding), or none when cancelled or
// nothing was chosen. OMBIX_SCREENSHOT_CHOOSE draws the panel once its
// folder is listed and ends the process; any other unattended run ends with
// the title and status 1, since nobody would answer.
std::optional<std::vector<std::string>> choose_items(QWidget* parent, const QString& title,
                                                     const QString& accept_label);

// Tests answer the panel: `driver` runs once the panel is shown (inside its
// modal loop), and the panel no longer ends unattended runs. Empty: off.
void set_item_chooser_driver_for_test(std::function<void(QFileDialog&)> driver);

}  // namespace ombix::app::ui
