#include "app/qt/icon_cache.hpp"

#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QIcon>
#include <QStandardPaths>

namespace ombix::app::ui {

namespace {

// The theme's index file date: a theme updated in place gets new names.
QString theme_stamp(const QString& theme) {
    for (const QString& dir : QIcon::themeSearchPaths()) {
        QFileInfo index(dir + "/" + theme + "/index.theme");
        if (index.exists()) return QString::number(index.lastModified().toSecsSinceEpoch());
    }
    return "0";
}

}  // namespace

QPixmap cached_theme_pixmap(const QString& name, int side) {
    const qreal ratio = qApp->devicePixelRatio();
    const QString theme = QIcon::themeName();
    const QString dir = QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation) + "/ombix/icons";
    const QString file = dir + "/" + theme + "-" + theme_stamp(theme) + "-" + name + "-" + QString::number(side) +
                         "@" + QString::number(ratio) + ".png";
    QPixmap p;
    if (!dir.startsWith('/') || !p.load(file, "png")) {
        p = QIcon::fromTheme(name).pixmap(QSize(side, side), ratio);
        if (p.isNull() || !dir.startsWith('/') || !QDir().mkpath(dir)) return p;
        // Written under a name of its own and moved into place, so that a
        // launch beside this one never reads half a file.
        const QString part = file + "." + QString::number(::getpid()) + ".part";
        if (p.save(part, "png")) QFile::rename(part, file);
        QFile::remove(part);
        return p;
    }
    p.setDevicePixelRatio(ratio);
    return p;
}

}  // namespace ombix::app::ui
