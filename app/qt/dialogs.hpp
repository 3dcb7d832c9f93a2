// The window's modal questions and alerts: the password prompt, the
// existing-item prompt with "Apply to all", and the result alerts of jobs.
// Each honours the unattended-run variables: its screenshot variable
// captures it and ends the process; otherwise an unattended run never waits
// (a scripted answer, else no password / Skip for all; an alert that would
// block ends the run with its text and status 1).
#pragma once

#include <QString>
#include <optional>
#include <string>

#include "engine/extract/output.hpp"

class QWidget;
class QDialog;

namespace ombix::app::ui {

// OK with the field's text (empty included), or none for Cancel.
std::optional<std::string> ask_password(QWidget* parent, bool wrong);
ConflictAnswer ask_conflict(QWidget* parent, const std::string& existing_path);

enum class AlertStyle { Warning, Informational, Critical };
// Shows an alert modally; `capture_variable` names its screenshot variable.
void show_alert(QWidget* parent, AlertStyle style, const QString& message, const QString& informative,
                const char* capture_variable);

// When the variable is set, draws the alert show_alert would show into the
// PNG it names and ends the process; otherwise does nothing.
void capture_alert(QWidget* parent, AlertStyle style, const QString& message, const QString& informative,
                   const char* capture_variable);

// When the variable is set: lays the dialog out, draws it into the PNG it
// names and ends the process with status 0.
void capture_and_exit(QWidget* dialog, const char* variable);

}  // namespace ombix::app::ui
