// Batch extraction on the screen: the progress panel of a batch, the
// thread "ombix-batch", its password questions (one archive at a time,
// answered OK or Skip), the summary at the end, and the ways a batch starts:
// the Extract Archives… command, two or more archives opened with Alt held,
// the command-line forms `ombix --extract-here FILE...` and
// `ombix --extract-to[=FOLDER] FILE...` (the desktop file's actions), and
// the unattended OMBIX_EXTRACT_ARCHIVES run, which ends the process itself.
#pragma once

#include <QStringList>
#include <cstddef>
#include <vector>

#include "app/core/batch.hpp"

namespace ombix::app::ui::batch_flow {

// Shows the panel and starts the thread; an empty list does nothing.
void start(std::vector<batch::BatchItem> items, bool reveal);
// Batches between their start and the end of their summary.
size_t running();

// The launch step for batches: OMBIX_EXTRACT_ARCHIVES, or a command-line
// form as the first argument. True when it applied (no window opens then).
bool launch(const QStringList& args);
// A command-line form handed over by a second ombix; true when it was one.
bool handle_request(const QStringList& args);

}  // namespace ombix::app::ui::batch_flow
