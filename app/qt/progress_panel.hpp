// The progress panel: a small window of its own (460 × 130, no close
// button) for a job that belongs to no archive window, such as a batch
// extraction. It shows a title, a bar, one line of text and one button:
// "Cancel" sets the job's cancel flag while the job runs; once the job's end
// handler has finished the panel, the button reads "Close" and Return
// presses it. Workers never touch a panel: they post records carrying its
// panel id, and the handlers look it up here. Main thread only.
#pragma once

#include <QDialog>
#include <QString>
#include <cstdint>

#include "engine/base/progress.hpp"

class QLabel;
class QProgressBar;
class QPushButton;

namespace ombix::app::ui {

class ProgressPanel final : public QDialog {
public:
    // Makes, shows and registers a panel; its id comes from a process-wide
    // counter that starts at 1 and never repeats.
    static ProgressPanel* open(const QString& title);
    // The open panel with this id, or null once it has been closed.
    static ProgressPanel* find(uint64_t id);

    uint64_t id() const { return id_; }
    const CancelFlag& cancel_flag() const { return cancel_; }
    bool finished() const { return finished_; }

    void set_progress(bool determinate, const QString& text, double fraction);
    // The percentage at the front of the title; empty clears it.
    void set_badge(const QString& badge);
    // The job has ended: its result text, a full bar when it succeeded (an
    // empty one otherwise), and the button becomes "Close".
    void finish(const QString& text, bool succeeded);
    // Closes the window; the panel leaves the registry on a later turn and
    // the quit check runs.
    void close_panel();

    QPushButton* button() const { return button_; }
    QProgressBar* bar() const { return bar_; }
    QLabel* message() const { return message_; }

protected:
    void closeEvent(QCloseEvent* e) override;
    void reject() override;  // Escape

private:
    ProgressPanel(uint64_t id, const QString& title);
    void pressed();

    uint64_t id_;
    CancelFlag cancel_;
    QString title_;
    QLabel* message_ = nullptr;
    QProgressBar* bar_ = nullptr;
    QPushButton* button_ = nullptr;
    bool finished_ = false;
    bool closing_ = false;
};

}  // namespace ombix::app::ui
