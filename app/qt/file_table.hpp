// The file list's table view: Return and Enter open the selection, Space
// toggles the preview, Backspace goes up, Delete deletes; these keys send
// their actions without menu validation (each flow checks its own
// conditions). A right click on an unselected row selects it alone before
// the context menu opens. Resizing a column edge keeps the columns as wide
// in total as before (the last column gives or takes the difference), and
// the first column takes up changes of the view's width. Dragging selected
// rows hands the drag to the window (rows travel as files, made on demand);
// files dragged in from other programs are handed to the window too.
#pragma once

#include <QTableView>
#include <functional>

#include "app/core/menu.hpp"

namespace ombix::app::ui {

class FileTable final : public QTableView {
public:
    explicit FileTable(QWidget* parent);

    std::function<void(menu::Action)> send;
    std::function<void(const QPoint& global)> context_menu;
    // The user drags the selected rows out.
    std::function<void()> drag_out;
    // Files from another program dropped on the list.
    std::function<void(QDropEvent*)> drop_in;

    // Makes the visible columns fill the viewport through the first one.
    void fit_first_column();
    // Runs `fn` (restoring saved columns, say) without the width keeping.
    void quietly(const std::function<void()>& fn) {
        adjusting_ = true;
        fn();
        adjusting_ = false;
    }

protected:
    void keyPressEvent(QKeyEvent* e) override;
    void mousePressEvent(QMouseEvent* e) override;
    void resizeEvent(QResizeEvent* e) override;
    void startDrag(Qt::DropActions supported) override;
    void dragEnterEvent(QDragEnterEvent* e) override;
    void dragMoveEvent(QDragMoveEvent* e) override;
    void dropEvent(QDropEvent* e) override;

private:
    void section_resized(int logical, int old_size, int new_size);
    bool adjusting_ = false;
};

}  // namespace ombix::app::ui
