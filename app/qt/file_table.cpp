/*
 * Turns keys, clicks and drags on the list into calls of hooks that the owner sets, and keeps the
 * columns fitted to the viewport. Each hook is tested before it is called, so it may be left
 * unset. Resizing a section makes the header signal back into section_resized(), so code that
 * moves columns itself raises adjusting_ first, and the handler returns at once while it is up.
 */
#include "app/qt/file_table.hpp"

#include <algorithm>

#include <QDragEnterEvent>
#include <QDragMoveEvent>
#include <QDropEvent>
#include <QHeaderView>
#include <QMimeData>
#include <QKeyEvent>
#include <QMouseEvent>

namespace ombix::app::ui {

FileTable::FileTable(QWidget* parent) : QTableView(parent) {
    connect(horizontalHeader(), &QHeaderView::sectionResized, this,
            [this](int logical, int old_size, int new_size) { section_resized(logical, old_size, new_size); });
}

void FileTable::keyPressEvent(QKeyEvent* e) {
    menu::Action a = menu::Action::None;
    switch (e->key()) {
    case Qt::Key_Return:
    case Qt::Key_Enter: a = menu::Action::EnterSelection; break;
    case Qt::Key_Space: a = menu::Action::TogglePreview; break;
    case Qt::Key_Backspace: a = menu::Action::GoUp; break;
    case Qt::Key_Delete: a = menu::Action::DeleteEntries; break;
    default: break;
    }
    // Without a `send` hook the key falls through to the table's own handling.
    if (a != menu::Action::None && send) {
        send(a);
        e->accept();
        return;
    }
    // Home and End go to the first and last row, as in file managers (a
    // table's own Home and End move along the columns of a row).
    if ((e->key() == Qt::Key_Home || e->key() == Qt::Key_End) && !(e->modifiers() & Qt::ControlModifier) &&
        model() && model()->rowCount() > 0) {
        const int row = e->key() == Qt::Key_Home ? 0 : model()->rowCount() - 1;
        // Stays in the current column, so the jump does not also scroll sideways.
        const QModelIndex to = model()->index(row, currentIndex().isValid() ? currentIndex().column() : 0);
        auto how = QItemSelectionModel::Rows |
                   (e->modifiers() & Qt::ShiftModifier ? QItemSelectionModel::SelectCurrent
                                                       : QItemSelectionModel::ClearAndSelect);
        selectionModel()->setCurrentIndex(to, how);
        scrollTo(to);
        e->accept();
        return;
    }
    QTableView::keyPressEvent(e);
}

void FileTable::mousePressEvent(QMouseEvent* e) {
    if (e->button() == Qt::RightButton) {
        QModelIndex idx = indexAt(e->position().toPoint());
        // A click inside the selection leaves it alone, so the menu can act on all the selected
        // rows. A click below the last row also changes nothing, yet still opens the menu.
        if (idx.isValid() && !selectionModel()->isRowSelected(idx.row(), {})) selectRow(idx.row());
        if (context_menu) context_menu(e->globalPosition().toPoint());
        e->accept();
        return;
    }
    QTableView::mousePressEvent(e);
}

// Replaces Qt's own drag, which would carry the model's data instead of files.
void FileTable::startDrag(Qt::DropActions) {
    if (drag_out) drag_out();
}

namespace {

// Our own rows never come back in; a drag without files is refused.
bool takes(const QDropEvent* e) { return !e->source() && e->mimeData()->hasUrls(); }

}  // namespace

// The whole list is the target, never a row: no drop indicator is drawn.
void FileTable::dragEnterEvent(QDragEnterEvent* e) {
    if (!takes(e)) {
        e->ignore();
        return;
    }
    // Copy is forced so that the source program does not take the drop for a move and remove its
    // files.
    e->setDropAction(Qt::CopyAction);
    e->accept();
}

void FileTable::dragMoveEvent(QDragMoveEvent* e) {
    if (!takes(e)) {
        e->ignore();
        return;
    }
    e->setDropAction(Qt::CopyAction);
    e->accept();
}

void FileTable::dropEvent(QDropEvent* e) {
    if (!takes(e) || !drop_in) {
        e->ignore();
        return;
    }
    e->setDropAction(Qt::CopyAction);
    e->accept();
    drop_in(e);
}

void FileTable::resizeEvent(QResizeEvent* e) {
    QTableView::resizeEvent(e);
    fit_first_column();
}

void FileTable::fit_first_column() {
    QHeaderView* h = horizontalHeader();
    if (h->count() == 0) return;
    int slack = viewport()->width() - h->length();
    if (slack == 0) return;
    int first = h->logicalIndex(0);
    adjusting_ = true;
    if (slack < 0) {
        // Narrower: the other columns give first (down to a width that
        // still shows a short text), so names stay readable longest.
        const int name_floor = std::max(160, viewport()->width() * 2 / 5);
        // The first column gives way down to name_floor, and the others owe only the remainder. At
        // a viewport of 500 with columns of 250, 120, 120 and 110, 100 is missing and the floor is
        // 200: the first can give 50, so 50 is owed. The last column pays it by going to 60, and
        // the first then ends at 200.
        int owed = -slack - std::max(0, std::min(-slack, h->sectionSize(first) - name_floor));
        // Goes from the right edge leftwards; a column at 60 or less gives nothing.
        for (int v = h->count() - 1; v > 0 && owed > 0; --v) {
            int c = h->logicalIndex(v);
            if (h->isSectionHidden(c)) continue;
            int give = std::min(owed, std::max(0, h->sectionSize(c) - 60));
            h->resizeSection(c, h->sectionSize(c) - give);
            owed -= give;
        }
        slack = viewport()->width() - h->length();
    }
    // The header's minimum wins over the fit, so in a very narrow view the columns can stay wider
    // than the viewport.
    int width = std::max(h->sectionSize(first) + slack, h->minimumSectionSize());
    if (width != h->sectionSize(first)) h->resizeSection(first, width);
    adjusting_ = false;
}

void FileTable::section_resized(int logical, int old_size, int new_size) {
    if (adjusting_) return;
    QHeaderView* h = horizontalHeader();
    int last = h->logicalIndex(h->count() - 1);
    // The last column has no other to trade width with.
    if (logical == last || h->count() < 2) return;
    int d = old_size - new_size;  // what the last column gives or takes
    int current = h->sectionSize(last);
    int width = current + d;
    // Narrowing a column from 150 to 120 takes a last column of 80 to 110. Widening it back by 50
    // would leave 60, but not less than the header's minimum. A last column already below that
    // minimum keeps its width instead of being enlarged.
    if (d <= 0) width = std::max(width, std::min(h->minimumSectionSize(), current));
    if (width == current) return;
    adjusting_ = true;
    h->resizeSection(last, width);
    adjusting_ = false;
}

}  // namespace ombix::app::ui
