// The padlock of an encrypted archive in the status line: drawn as a
// picture (from the icon theme, else drawn by the application), never as
// the emoji character a plain desktop has no font for.
#include <gtest/gtest.h>

#include <QIcon>
#include <QLabel>

#include "app/qt/icon_cache.hpp"
#include "support/test_util.hpp"
#include "window_support.hpp"

namespace ombix::test {
namespace {

TEST(StatusLockWidgets, LockIconDrawsWithAndWithoutATheme) {
    qt();
    const QString theme = QIcon::themeName();
    const QStringList paths = QIcon::themeSearchPaths();
    QIcon::setThemeSearchPaths(paths + QStringList{"/usr/share/icons"});
    for (const char* name : {"Adwaita", "no-such-theme"}) {
        QIcon::setThemeName(name);
        QPixmap p = app::ui::lock_icon().pixmap(16);
        ASSERT_FALSE(p.isNull()) << name;
        // Something is drawn: not every pixel is transparent.
        QImage img = p.toImage();
        bool ink = false;
        for (int y = 0; y < img.height() && !ink; ++y)
            for (int x = 0; x < img.width() && !ink; ++x) ink = qAlpha(img.pixel(x, y)) > 0;
        EXPECT_TRUE(ink) << name;
    }
    QIcon::setThemeName(theme);
    QIcon::setThemeSearchPaths(paths);
}

TEST(StatusLockWidgets, ShownForEncryptedArchivesOnly) {
    TempDir dir;
    write_file(dir / "secret.txt", std::string("hidden\n"));
    write_file(dir / "open.txt", std::string("plain\n"));
    // ZipCrypto keeps the directory readable: the listing needs no password.
    run("cd " + sh_quote(dir.path().string()) + " && zip -q -P pw locked.zip secret.txt && zip -q plain.zip open.txt");
    for (auto [file, locked] : {std::pair{"locked.zip", true}, std::pair{"plain.zip", false}}) {
        app::ui::ArchiveWindow* w = open_window(dir / file);
        ASSERT_TRUE(w) << file;
        auto* lock = w->findChild<QLabel*>("OmbixStatusLock");
        auto* line = w->findChild<QLabel*>("OmbixStatusLine");
        ASSERT_TRUE(lock && line) << file;
        w->show();
        EXPECT_EQ(lock->isVisible(), locked) << file;
        EXPECT_FALSE(lock->pixmap().isNull()) << file;
        EXPECT_FALSE(line->text().contains(QString::fromUtf8("\U0001F512"))) << file;
        w->close();
    }
}

}  // namespace
}  // namespace ombix::test
