// The window's modal questions and alerts: the password prompt, the
// existing-item prompt with "Apply to all", and the result alerts of jobs.
// Each honours the unattended-run variables: its screenshot variable
// captures it and ends the process; otherwise an unattended run never waits
// (a scripted answer, else no password / Skip for all; an alert that would
// block ends the run with its text and status 1).
#pragma once

#include <QString>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "app/core/automation_record.hpp"
#include "app/core/l10n/message_ids.hpp"
#include "engine/extract/options.hpp"

class QWidget;
class QDialog;

namespace ombix::app::ui {

// OK with the field's text (empty included), or none for Cancel.
std::optional<std::string> ask_password(QWidget* parent, bool wrong);
// The password question behind it: a bold title, an explanation, a secure
// field, OK and the `reject` button, its screenshot variable; unattended
// runs take the scripted answer unless `give_up` (a refused one).
std::optional<std::string> ask_password_with(QWidget* parent, const QString& message, const QString& info,
                                             l10n::MessageId reject, automation::Shot screenshot, bool give_up);
ConflictAnswer ask_conflict(QWidget* parent, const std::string& existing_path);

enum class AlertStyle { Warning, Informational, Critical };
// Shows an alert modally; `capture` names the picture that stands for it.
void show_alert(QWidget* parent, AlertStyle style, const QString& message, const QString& informative,
                automation::Shot capture);

// When the variable is set, draws the alert show_alert would show into the
// PNG it names and returns true (the caller ends the run as it must);
// otherwise does nothing.
bool draw_alert(QWidget* parent, AlertStyle style, const QString& message, const QString& informative,
                automation::Shot capture);
// When the variable is set, draws the alert show_alert would show into the
// PNG it names and ends the process; otherwise does nothing.
void capture_alert(QWidget* parent, AlertStyle style, const QString& message, const QString& informative,
                   automation::Shot capture);

// When the variable is set: lays the dialog out, draws it into the PNG it
// names and ends the process with status 0.
void capture_and_exit(QWidget* dialog, automation::Shot shot);

// The destination panel of an extraction: a folder, and whether to make one
// named after the archive inside it; started where the settings say (the
// archive's own folder, a fixed one or the last used), which it updates on
// OK. None when cancelled.
struct ExtractDestination {
    std::string folder;
    bool into_folder = true;
};
std::optional<ExtractDestination> choose_extract_destination(QWidget* parent, const std::string& archive);

// Selects the items in the file manager, or opens `folder` where no file
// manager answers the desktop's ShowItems call.
void show_in_file_manager(const std::vector<std::filesystem::path>& items, const std::filesystem::path& folder);

// The progress picture of unattended runs (OMBIX_SCREENSHOT_PROGRESS): the
// first time any progress display of the process passes 30 %, the window
// is drawn into the PNG named; the run goes on.
void capture_progress_once(QWidget* window, double fraction);

}  // namespace ombix::app::ui
