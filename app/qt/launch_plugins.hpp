// Image-format plugins kept out of the launch. Qt reads a PNG it is given by
// name (the theme's icons, its style's own images) by first asking every
// image-format plugin whether it can, which loads all of them with their
// libraries (TIFF, WebP, MNG, JPEG, SVG): about a third of the time to the
// first window on a slow-loading machine. While the first window is built
// and drawn, Qt looks for plugins in a mirror of its plugin folders that
// leaves "imageformats" out, so those PNGs go to Qt's built-in reader; then
// the real folders come back and the image plugins are loaded on a thread of
// their own, ready for previews. Every other kind of plugin (platform,
// theme, icon engines, input, decorations) is found as before.
#pragma once

class QWidget;

namespace ombix::app::ui::launch_plugins {

// Before the first window is built; does nothing where the mirror cannot be
// made (it lives in the private temporary root as "<pid>-plugins").
void hide_image_formats();

// The real plugin folders again, once `window` has been painted (or after
// two seconds, whatever comes first); the mirror is removed.
void restore_after_first_paint(QWidget* window);
// At once; any thread (an image about to be read early). Later calls do
// nothing.
void restore();

// Removes the mirror without touching Qt (a process ending at once).
void discard();

}  // namespace ombix::app::ui::launch_plugins
