/*
 * Gathers label and value pairs from the core for one archive window and lays them out as a plain
 * window of text rows. Rows are fetched first, so nothing is created or cleaned up when there are
 * none. Each window shown is remembered in a static list, the only state kept between calls; the
 * next call sweeps the closed ones out of it before building its own.
 */
#include "app/qt/info_window.hpp"

#include <QFontMetrics>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QVBoxLayout>
#include <algorithm>
#include <cstdlib>
#include <vector>

#include "app/core/automation.hpp"
#include "app/core/automation_record.hpp"
#include "app/core/info.hpp"
#include "app/qt/application.hpp"
#include "app/qt/archive_window.hpp"
#include "app/qt/dates.hpp"
#include "app/qt/text.hpp"

namespace ombix::app::ui {

namespace {

constexpr int kLabelWidth = 110;
// Longer values (deep folders) are shortened in the middle; the whole text
// is the tool tip.
constexpr int kValueMaxWidth = 460;

// The open Info windows; closed ones go when the next one is shown.
std::vector<QPointer<QWidget>>& open_windows() {
    static std::vector<QPointer<QWidget>> windows;
    return windows;
}

// Hidden counts as closed here, since closing a window only hides it. An entry whose widget is
// already gone is a null QPointer and is just dropped.
void drop_closed_windows() {
    auto& windows = open_windows();
    std::erase_if(windows, [](const QPointer<QWidget>& w) {
        if (w && w->isVisible()) return false;
        if (w) w->deleteLater();
        return true;
    });
}

std::string date_text(int64_t seconds, uint32_t nanos) {
    return utf8(date_time_text(seconds, nanos));
}

QWidget* row_widget(const info::Row& row, QWidget* parent) {
    auto* box = new QWidget(parent);
    auto* line = new QHBoxLayout(box);
    line->setContentsMargins(0, 0, 0, 0);
    line->setSpacing(10);

    auto* label = new QLabel(qtext(row.label), box);
    QFont bold = label->font();
    bold.setBold(true);
    label->setFont(bold);
    label->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    // Each row has a layout of its own, so the fixed width is what lines the values up in one
    // column.
    label->setFixedWidth(kLabelWidth);

    QString full = qstr(row.value);
    QString shown = QFontMetrics(parent->font()).elidedText(full, Qt::ElideMiddle, kValueMaxWidth);
    auto* value = new QLabel(shown, box);
    value->setTextInteractionFlags(Qt::TextSelectableByMouse);
    value->setTextFormat(Qt::PlainText);
    if (shown != full) value->setToolTip(full);

    line->addWidget(label);
    line->addWidget(value, 1);
    return box;
}

}  // namespace

void show_info(const ArchiveWindow& window) {
    auto rows = info::rows(window.listing().get(), window.archive_path(), window.selected_nodes(), date_text);
    if (!rows) return;
    drop_closed_windows();

    auto* w = new QWidget(nullptr, Qt::Window | Qt::WindowTitleHint | Qt::WindowCloseButtonHint);
    // The closed widget must survive until drop_closed_windows() releases it.
    w->setAttribute(Qt::WA_DeleteOnClose, false);
    // Relies on a successful result holding at least one row; the first value names the window.
    w->setWindowTitle(qtext(l10n::msg::kInfo63) + QString::fromUtf8(" \u2013 ") + qstr(rows->front().value));
    auto* stack = new QVBoxLayout(w);
    stack->setContentsMargins(20, 18, 20, 18);
    stack->setSpacing(6);
    for (const info::Row& r : *rows) stack->addWidget(row_widget(r, w));
    QSize hint = w->sizeHint();
    // Taken after the rows are in, so the hint covers them: a hint of 300 × 200 gives a fixed 360
    // × 200.
    w->setFixedSize(std::max(hint.width(), 360), hint.height());
    App::get().quit_check_on_close(w);

    w->show();
    w->raise();
    w->activateWindow();
    if (auto shot = automation::current().shot(automation::Shot::Info)) {
        w->grab().save(qstr(*shot), "PNG");
        std::exit(0);
    }
    open_windows().push_back(w);
}

}  // namespace ombix::app::ui
