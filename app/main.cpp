// The ombix program: process set-up, the application object, the stall
// monitor and appearance asked for by the environment, then the event loop.
#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <QAbstractEventDispatcher>
#include <QApplication>
#include <QPalette>
#include <QSocketNotifier>
#include <QStyle>
#include <QStyleFactory>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "app/core/automation.hpp"
#include "app/core/automation_record.hpp"
#include "app/core/prefs.hpp"
#include "app/qt/application.hpp"
#include "app/qt/settings_store.hpp"

namespace {

using namespace ombix::app;

// Descriptors 0-2 that are closed are opened on /dev/null, so no file we
// open later takes their place; a write to a closed pipe fails instead of
// killing us.
void prepare_process() {
    for (int fd = 0; fd < 3; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1) continue;
        int n = ::open("/dev/null", O_RDWR);
        if (n < 0) std::abort();
        if (n != fd) {
            ::dup2(n, fd);
            ::close(n);
        }
    }
    ::signal(SIGPIPE, SIG_IGN);
    // glibc raises its mmap threshold each time a large block is freed, so
    // the tables of the next big listing land in a thread's heap, which
    // malloc_trim does not give back: a closed window's listing would stay
    // with the process. A fixed threshold keeps large tables in their own
    // mappings, returned when the listing goes.
    ::mallopt(M_MMAP_THRESHOLD, 4 << 20);
}

void apply_appearance(QApplication& app) {
    const std::optional<bool> dark = automation::current().dark;
    if (!dark) return;
    app.setStyle(QStyleFactory::create("Fusion"));
    QPalette p;
    if (*dark) {
        p.setColor(QPalette::Window, QColor(40, 40, 40));
        p.setColor(QPalette::WindowText, Qt::white);
        p.setColor(QPalette::Base, QColor(30, 30, 30));
        p.setColor(QPalette::AlternateBase, QColor(45, 45, 45));
        p.setColor(QPalette::Text, Qt::white);
        p.setColor(QPalette::Button, QColor(50, 50, 50));
        p.setColor(QPalette::ButtonText, Qt::white);
        p.setColor(QPalette::Highlight, QColor(10, 102, 216));
        p.setColor(QPalette::HighlightedText, Qt::white);
        p.setColor(QPalette::ToolTipBase, QColor(50, 50, 50));
        p.setColor(QPalette::ToolTipText, Qt::white);
        p.setColor(QPalette::PlaceholderText, QColor(150, 150, 150));
    } else {
        p = app.style()->standardPalette();
    }
    app.setPalette(p);
}

// Standard error carries only our own lines (metrics, the menu dump);
// Qt's notes about the platform are shown only when asked for.
void quiet_qt_messages() {
    if (automation::current().qt_messages) return;
    qInstallMessageHandler([](QtMsgType type, const QMessageLogContext&, const QString& msg) {
        if (type == QtFatalMsg) {
            std::fputs(msg.toLocal8Bit().constData(), stderr);
            std::fputc('\n', stderr);
        }
    });
}

// SIGTERM and SIGINT (a session ending, Ctrl+C in a terminal) quit like
// the Quit command: running jobs are cancelled and waited for, so an edit
// or a create never leaves a half-written file. The handler only writes a
// byte into a pipe; the main loop does the rest.
int g_quit_pipe[2] = {-1, -1};

void quit_on_signals(QApplication& app) {
    if (::pipe2(g_quit_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
    auto* notifier = new QSocketNotifier(g_quit_pipe[0], QSocketNotifier::Read, &app);
    QObject::connect(notifier, &QSocketNotifier::activated, [] {
        char buf[16];
        while (::read(g_quit_pipe[0], buf, sizeof buf) > 0) {
        }
        ui::App::get().terminate(0);
    });
    struct sigaction sa {};
    sa.sa_handler = [](int) {
        const int saved = errno;
        const char c = 1;
        (void)!::write(g_quit_pipe[1], &c, 1);
        errno = saved;
    };
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    ::sigaction(SIGTERM, &sa, nullptr);
    ::sigaction(SIGINT, &sa, nullptr);
}

void install_stall_monitor() {
    QAbstractEventDispatcher* d = QAbstractEventDispatcher::instance();
    if (!d) return;
    using A = automation::StallMonitor::Activity;
    QObject::connect(d, &QAbstractEventDispatcher::awake,
                     [] { automation::stall_monitor().observe(A::AfterWaiting, automation::monotonic_ns()); });
    QObject::connect(d, &QAbstractEventDispatcher::aboutToBlock,
                     [] { automation::stall_monitor().observe(A::BeforeWaiting, automation::monotonic_ns()); });
    std::atexit([] { automation::stall_monitor().finish(automation::monotonic_ns()); });
}

}  // namespace

int main(int argc, char** argv) {
    prepare_process();
    automation::metric("main");
    quiet_qt_messages();
    if (::syscall(SYS_gettid) != ::getpid()) {
        std::fputs("Ombix must start on the main thread\n", stderr);
        std::abort();
    }
    // The stall monitor needs the loop's own wake and sleep points: the
    // GLib dispatcher signals both around its poll, so every stretch of work
    // would read as nothing; Qt's own dispatcher signals them around the work.
    if (automation::current().metrics) qputenv("QT_NO_GLIB", "1");
    QApplication qapp(argc, argv);
    QCoreApplication::setApplicationName("Ombix");
    QCoreApplication::setOrganizationName("Ombix");
    QCoreApplication::setApplicationVersion(OMBIX_APP_VERSION);
    QGuiApplication::setDesktopFileName("ombix");
    automation::metric("shared_application");
    prefs::install_store(ui::make_settings_store());
    prefs::install_languages_source([] {
        std::vector<std::string> out;
        for (const QString& l : QLocale::system().uiLanguages()) out.push_back(l.toStdString());
        return out;
    });
    if (automation::current().metrics) install_stall_monitor();
    apply_appearance(qapp);
    quit_on_signals(qapp);
    QStringList args = QCoreApplication::arguments();
    args.removeFirst();
    ui::App::get().start(qapp, args);
    return qapp.exec();
}
