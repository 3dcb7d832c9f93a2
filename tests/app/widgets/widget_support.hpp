// Shared by the widget tests: one QApplication on the offscreen platform
// with its settings and temporary folders in a scratch folder, and a wait
// that keeps the event loop turning.
#pragma once

#include <QApplication>
#include <QTest>
#include <cstdlib>

#include "support/test_util.hpp"

namespace ombix::test {

inline QApplication& qt() {
    static TempDir home;
    static int argc = 1;
    static char name[] = "ombix-widget-test";
    static char* argv[] = {name, nullptr};
    static QApplication* app = [] {
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
        setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
        setenv("TMPDIR", home.path().c_str(), 1);
        setenv("LANG", "C.UTF-8", 1);
        unsetenv("LANGUAGE");
        return new QApplication(argc, argv);
    }();
    return *app;
}

// Runs the event loop until the condition holds or the time is up.
template <class F>
bool wait_for(F done, int ms = 10000) {
    for (int waited = 0; !done(); waited += 10) {
        if (waited >= ms) return false;
        QTest::qWait(10);
    }
    return true;
}

}  // namespace ombix::test
