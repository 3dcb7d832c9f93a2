#include "app/qt/icon_cache.hpp"

#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QIcon>
#include <QPainter>
#include <QPalette>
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

// A padlock in the text colour: a shackle over a rounded body.
QIcon drawn_lock() {
    QIcon icon;
    const QColor ink = QGuiApplication::palette().color(QPalette::WindowText);
    for (int side : {16, 24, 32, 48}) {
        QPixmap p(side, side);
        p.fill(Qt::transparent);
        QPainter g(&p);
        g.setRenderHint(QPainter::Antialiasing);
        const qreal u = side / 16.0;
        QPen pen(ink, 1.6 * u);
        g.setPen(pen);
        g.setBrush(Qt::NoBrush);
        g.drawArc(QRectF(4.5 * u, 1.5 * u, 7 * u, 9 * u), 0, 180 * 16);
        g.drawLine(QPointF(4.5 * u, 6 * u), QPointF(4.5 * u, 7.5 * u));
        g.drawLine(QPointF(11.5 * u, 6 * u), QPointF(11.5 * u, 7.5 * u));
        g.setPen(Qt::NoPen);
        g.setBrush(ink);
        g.drawRoundedRect(QRectF(2.5 * u, 7 * u, 11 * u, 8 * u), 1.5 * u, 1.5 * u);
        g.end();
        icon.addPixmap(p);
    }
    return icon;
}

}  // namespace

QIcon lock_icon() {
    // Adwaita and most GTK themes, then Breeze and other KDE themes.
    for (const char* name : {"changes-prevent", "object-locked", "emblem-locked", "security-high"}) {
        QIcon theme = QIcon::fromTheme(QString::fromLatin1(name));
        // A theme of SVGs draws nothing where Qt has no SVG support.
        if (!theme.isNull() && !theme.pixmap(16).isNull()) return theme;
    }
    return drawn_lock();
}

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
