#include "app/qt/launch_plugins.hpp"

#include <unistd.h>

#include <QCoreApplication>
#include <QEvent>
#include <QFile>
#include <QImageReader>
#include <QPointer>
#include <QTimer>
#include <QWidget>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

#include "app/core/tmp.hpp"

namespace ombix::app::ui::launch_plugins {

namespace fs = std::filesystem;

namespace {

std::mutex g_lock;  // discard() may run at exit on another thread
QStringList g_saved;
fs::path g_mirror;
bool g_hidden = false;
std::thread g_warm;  // loads the image plugins after restore()

// The warm-up walks Qt's plugin loader, which exit tears down: whatever
// ends the process normally waits for it first.
void join_warm_up() {
    std::thread t;
    {
        std::lock_guard g(g_lock);
        t = std::move(g_warm);
    }
    if (t.joinable()) t.join();
}

// Builds the mirror of each plugin folder: links to all its kinds but
// "imageformats". False (and nothing left) on any failure.
bool build_mirror(const fs::path& mirror, const QStringList& paths, QStringList& mirrored) {
    std::error_code ec;
    if (!fs::create_directory(mirror, ec)) return false;
    for (qsizetype i = 0; i < paths.size(); ++i) {
        const fs::path dir = mirror / std::to_string(i);
        if (!fs::create_directory(dir, ec)) return false;
        const fs::path real = QFile::encodeName(paths[i]).toStdString();
        for (fs::directory_iterator it(real, ec), end; !ec && it != end; it.increment(ec)) {
            const fs::path name = it->path().filename();
            if (name == "imageformats") continue;
            fs::create_symlink(it->path(), dir / name, ec);
            if (ec) return false;
        }
        mirrored << QFile::decodeName(dir.c_str());
    }
    return true;
}

// Filters the first paint of a window, then restores on the next turn.
class FirstPaint final : public QObject {
public:
    using QObject::QObject;
    bool eventFilter(QObject* watched, QEvent* e) override {
        if (e->type() == QEvent::Paint) {
            watched->removeEventFilter(this);
            QTimer::singleShot(0, [] { restore(); });
            deleteLater();
        }
        return false;
    }
};

}  // namespace

void hide_image_formats() {
    std::lock_guard g(g_lock);
    if (g_hidden) return;
    auto root = tmp::root();
    if (!root) return;
    const fs::path mirror = *root / (std::to_string(::getpid()) + "-plugins");
    tmp::remove_tree(mirror);  // left by an earlier process with this id
    const QStringList paths = QCoreApplication::libraryPaths();
    QStringList mirrored;
    if (!build_mirror(mirror, paths, mirrored)) {
        tmp::remove_tree(mirror);
        return;
    }
    g_saved = paths;
    g_mirror = mirror;
    g_hidden = true;
    static const bool registered = [] { return std::atexit([] { discard(); }) == 0; }();
    (void)registered;
    QCoreApplication::setLibraryPaths(mirrored);
}

void restore_after_first_paint(QWidget* window) {
    if (!g_hidden) return;
    if (window) window->installEventFilter(new FirstPaint(window));
    QTimer::singleShot(2000, [] { restore(); });
}

void restore() {
    {
        std::lock_guard g(g_lock);
        if (!g_hidden) return;
        g_hidden = false;
        // Makes the image loader now, on the mirror (cheap: no image
        // plugins), so its exit-time destructor is registered before ours.
        (void)QImageReader::supportedImageFormats();
        // Plugins found through the mirror are known by their real paths, so
        // nothing loaded so far depends on it.
        QCoreApplication::setLibraryPaths(g_saved);
        tmp::remove_tree(g_mirror);
        g_mirror.clear();
    }
    // The application object's end waits for it; exit without one too.
    if (std::atexit(join_warm_up) != 0) return;
    qAddPostRoutine(join_warm_up);
    std::lock_guard g(g_lock);
    try {
        g_warm = std::thread([] { (void)QImageReader::supportedImageFormats(); });
    } catch (const std::system_error&) {
    }
}

void discard() {
    std::lock_guard g(g_lock);
    if (g_mirror.empty()) return;
    tmp::remove_tree(g_mirror);
    g_mirror.clear();
}

}  // namespace ombix::app::ui::launch_plugins
