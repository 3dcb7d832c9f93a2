/*
 * Wraps Qt's queued calls and timers, and drives the shared task queue through them.
 */
#include "app/qt/main_thread.hpp"

#include <QCoreApplication>
#include <QMetaObject>
#include <QTimer>

namespace ombix::app::ui {

// Without an application object `fn` is dropped, not run.
void post(std::function<void()> fn) {
    QCoreApplication* app = QCoreApplication::instance();
    if (!app) return;
    QMetaObject::invokeMethod(app, std::move(fn), Qt::QueuedConnection);
}

void post_after(int ms, std::function<void()> fn) {
    QTimer::singleShot(ms, QCoreApplication::instance(), std::move(fn));
}

MainTaskQueue& task_queue() {
    static MainTaskQueue q;
    return q;
}

void push_task(MainTaskQueue::Task task) {
    // push() tells whether a drain must be scheduled; otherwise one is already coming.
    if (task_queue().push(std::move(task))) post([] { task_queue().drain(); });
}

}  // namespace ombix::app::ui
