// Info windows: a snapshot of an archive window's archive or selection,
// built once from the core's rows and never updated. Every request opens a
// new one; they outlive the archive window and are released once closed
// and another is shown.
#pragma once

namespace ombix::app::ui {

class ArchiveWindow;

// Opens an Info window for the window's archive or selection; nothing when
// the window has no complete listing. OMBIX_SCREENSHOT_INFO: drawn into
// that file, then the process ends.
void show_info(const ArchiveWindow& window);

}  // namespace ombix::app::ui
