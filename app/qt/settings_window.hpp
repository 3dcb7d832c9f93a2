// The Settings window: one per process, built on first use and kept when
// closed. Every control writes its setting at once (no OK button); the
// mapping between settings and controls is app/core/settings_form's.
#pragma once

namespace ombix::app::ui {

// Shows the window, building it the first time; later calls read every
// setting again into the controls. With OMBIX_SCREENSHOT_SETTINGS set the
// window is drawn into that file and the process ends.
void show_settings();

}  // namespace ombix::app::ui
