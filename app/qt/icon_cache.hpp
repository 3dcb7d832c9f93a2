// Theme icons drawn at a size the theme does not carry. The empty window's
// 128-point archive icon exists at 48 and 512 pixels in the usual themes:
// decoding the large picture and smoothing it down costs more than building
// the rest of the window. The drawn pixmap is kept in the user's cache
// folder ($XDG_CACHE_HOME/ombix/icons), named by theme, the theme's date,
// icon, size and pixel ratio, and read from there on later launches.
#pragma once

#include <QIcon>
#include <QPixmap>
#include <QString>

namespace ombix::app::ui {

// The theme icon `name` as a `side` × `side` point pixmap at the
// application's pixel ratio; null when the theme has no such icon.
QPixmap cached_theme_pixmap(const QString& name, int side);

// The padlock of encrypted archives: the theme's, else one drawn here (the
// character U+1F512 is an empty box without an emoji font, and the icon
// themes of a plain desktop name their padlock differently).
QIcon lock_icon();

}  // namespace ombix::app::ui
