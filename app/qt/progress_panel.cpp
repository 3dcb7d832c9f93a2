#include "app/qt/progress_panel.hpp"

#include <QCloseEvent>
#include <QFont>
#include <QGuiApplication>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QVBoxLayout>
#include <algorithm>
#include <atomic>
#include <cmath>
#include <vector>

#include "app/qt/application.hpp"
#include "app/qt/dialogs.hpp"
#include "app/qt/main_thread.hpp"
#include "app/qt/text.hpp"

namespace ombix::app::ui {

namespace {

// The open panels in the order they were made; main thread only.
std::vector<ProgressPanel*>& registry() {
    static std::vector<ProgressPanel*> panels;
    return panels;
}

std::atomic<uint64_t> g_next_id{1};

}  // namespace

ProgressPanel* ProgressPanel::open(const QString& title) {
    auto* p = new ProgressPanel(g_next_id.fetch_add(1), title);
    registry().push_back(p);
    if (QScreen* screen = QGuiApplication::primaryScreen())
        p->move(screen->availableGeometry().center() - p->rect().center());
    p->show();
    p->raise();
    p->activateWindow();
    return p;
}

ProgressPanel* ProgressPanel::find(uint64_t id) {
    for (ProgressPanel* p : registry())
        if (p->id_ == id && !p->closing_) return p;
    return nullptr;
}

ProgressPanel::ProgressPanel(uint64_t id, const QString& title) : QDialog(nullptr), id_(id), title_(title) {
    // Titled and minimisable; no close button and no resizing.
    setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowMinimizeButtonHint | Qt::CustomizeWindowHint);
    setWindowTitle(title);
    setFixedSize(460, 130);
    setModal(false);

    auto* heading = new QLabel(title, this);
    QFont bold = heading->font();
    bold.setBold(true);
    heading->setFont(bold);

    bar_ = new QProgressBar(this);
    bar_->setRange(0, 0);  // indeterminate until the first figures come
    bar_->setTextVisible(false);

    message_ = new QLabel(QString(), this);
    QFont small = message_->font();
    small.setPointSizeF(small.pointSizeF() * 0.85);
    message_->setFont(small);
    message_->setMinimumWidth(1);  // long texts are cut, not widening the panel
    message_->setTextFormat(Qt::PlainText);

    button_ = new QPushButton(qtext(l10n::msg::kCancel116), this);
    button_->setAutoDefault(false);
    QObject::connect(button_, &QPushButton::clicked, this, [this] { pressed(); });

    auto* stack = new QVBoxLayout(this);
    stack->setContentsMargins(20, 16, 20, 16);
    stack->setSpacing(8);
    stack->addWidget(heading);
    stack->addWidget(bar_);
    stack->addWidget(message_);
    stack->addWidget(button_, 0, Qt::AlignLeft);
    stack->addStretch(1);
}

void ProgressPanel::set_progress(bool determinate, const QString& text, double fraction) {
    if (determinate) {
        bar_->setRange(0, 1000);
        bar_->setValue(static_cast<int>(std::lround(std::clamp(fraction, 0.0, 1.0) * 1000)));
    } else {
        bar_->setRange(0, 0);
    }
    // One line (an error's detail joined on), cut in the middle where it is
    // too long; the whole text is the tool tip.
    QString line = text;
    line.replace(QLatin1Char('\n'), QString::fromUtf8(" \u2014 "));
    message_->setToolTip(text);
    message_->setText(message_->fontMetrics().elidedText(line, Qt::ElideMiddle, width() - 40));
    if (!closing_) capture_progress_once(this, determinate ? fraction : 0);
}

void ProgressPanel::set_badge(const QString& badge) {
    setWindowTitle(badge.isEmpty() ? title_ : badge + " " + title_);
}

void ProgressPanel::finish(const QString& text, bool succeeded) {
    finished_ = true;
    set_progress(true, text, succeeded ? 1.0 : 0.0);
    button_->setText(qtext(l10n::msg::kClose));
    button_->setAutoDefault(true);
    button_->setDefault(true);  // Return closes the panel
    button_->setFocus();
}

void ProgressPanel::close_panel() {
    if (closing_) return;
    closing_ = true;
    hide();
    const uint64_t id = id_;
    // Leaves the registry after the handler that closed it has returned.
    post([id] {
        auto& r = registry();
        for (auto it = r.begin(); it != r.end();) {
            if ((*it)->id_ == id) {
                (*it)->deleteLater();
                it = r.erase(it);
            } else {
                ++it;
            }
        }
    });
    App::get().post_quit_check();
}

void ProgressPanel::pressed() {
    if (finished_) {
        close_panel();
        return;
    }
    cancel_.cancel();  // the job's end handler changes the panel
}

void ProgressPanel::closeEvent(QCloseEvent* e) {
    // Only the button closes a panel; a running job cannot be closed away.
    if (finished_ && !closing_) {
        e->ignore();
        close_panel();
        return;
    }
    if (!closing_) e->ignore();
}

void ProgressPanel::reject() {
    if (finished_) close_panel();
}

}  // namespace ombix::app::ui
