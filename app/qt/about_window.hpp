// The About window and the text windows (change log, licence notices): one
// About window per process and one text window per document, built on
// first use and kept when closed.
#pragma once

#include <string_view>

#include "app/core/l10n/message_ids.hpp"

namespace ombix::app::ui {

// Shows the About window (OMBIX_SCREENSHOT_ABOUT: drawn into that file,
// then the process ends).
void show_about();
// Shows a shipped document in its own window (OMBIX_SCREENSHOT_TEXT: drawn
// into that file, then the process ends).
void show_text_window(std::string_view file_name, l10n::MessageId title);
// The change log of the current language.
void show_changelog();

}  // namespace ombix::app::ui
