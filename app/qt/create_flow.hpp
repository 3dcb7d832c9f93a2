// Creating archives on the screen: the New Archive form (name, place,
// format, compression, split size, password, clutter, the count of the
// inputs made while it is open, the checks and the replace question), the
// create job on the thread "ombix-create" with its progress panel, summary,
// left-out alert, repeat with replace and reveal, and the unattended create
// of OMBIX_CREATE_TO, which ends the process with the job.
#pragma once

#include <QStringList>

class QDialog;
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "engine/create/inputs.hpp"

namespace ombix::app::ui::create_flow {

// Runs the form for these inputs (none: an open panel asks for them first);
// may start a create job.
void show_create_form(std::vector<std::string> inputs);
// Opens the job's panel and starts its worker.
void start_create(std::vector<std::string> inputs, std::filesystem::path archive, CreateOptions options, bool reveal);

// The launch step of OMBIX_CREATE_TO: true when it started a job (its name
// gives a format); the job ends the process.
bool launch(const QStringList& args);

// Tests watch the form being offered instead of answering it.
void set_form_opener_for_test(std::function<void(const std::vector<std::string>&)> opener);
// Tests look at the form as built, before it would be shown; it is not run.
void set_form_probe_for_test(std::function<void(QDialog&)> probe);

}  // namespace ombix::app::ui::create_flow
