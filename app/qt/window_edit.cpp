// Changing the window's ZIP archive: Delete, Rename… and Add Files… with
// their questions, files dropped on the file list, the edit job on the
// thread "ombix-edit" with its progress in the status line, the listing
// made again when it ends, its password question, and the unattended edit
// of OMBIX_EDIT.
#include <QCoreApplication>
#include <QDialog>
#include <QDialogButtonBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>
#include <cstdio>

#include "app/core/automation.hpp"
#include "app/core/automation_record.hpp"
#include "app/core/create_form.hpp"
#include "app/core/edit_checks.hpp"
#include "app/core/jobs.hpp"
#include "app/core/prefs.hpp"
#include "app/core/tmp.hpp"
#include "app/qt/application.hpp"
#include "app/qt/archive_window.hpp"
#include "app/qt/dialogs.hpp"
#include "app/qt/file_table.hpp"
#include "app/qt/item_chooser.hpp"
#include "app/qt/main_thread.hpp"
#include "app/qt/text.hpp"
#include "engine/base/channel.hpp"
#include "engine/base/utf8.hpp"

namespace ombix::app::ui {

namespace {

using Clock = std::chrono::steady_clock;

// A question before a change: the action button (destructive for Delete)
// and Cancel; true for the action. An unattended edit run confirms the edit
// it asked for by itself.
bool confirm(QWidget* parent, const QString& message, const QString& informative, l10n::MessageId button,
             bool destructive) {
    // The box is complete before anything decides whether it is shown, so a requested picture has
    // the same text and buttons as the real question.
    QMessageBox box(parent);
    box.setIcon(QMessageBox::Warning);
    box.setText(message);
    box.setInformativeText(informative);
    QPushButton* yes =
        box.addButton(qtext(button), destructive ? QMessageBox::DestructiveRole : QMessageBox::AcceptRole);
    box.addButton(qtext(l10n::msg::kCancel116), QMessageBox::RejectRole);
    // Return carries out the action, also when it is the destructive one.
    box.setDefaultButton(yes);
    // Comes before the unattended check, which would otherwise confirm or end the run before the
    // picture was taken.
    capture_and_exit(&box, automation::Shot::Confirm);
    if (unattended()) {
        if (automation::current().edit.has_value()) return true;
        fail_unattended(message);
    }
    box.exec();
    // Only the action button counts as yes; Cancel, Escape and closing the box all give false.
    return box.clickedButton() == yes;
}

// Tells why a name was refused, then returns so that rename_selected can ask again. An unattended
// run ends here, as nobody could type another name.
void name_problem(QWidget* parent, const QString& text) {
    QMessageBox box(parent);
    box.setIcon(QMessageBox::Warning);
    box.setText(text);
    box.addButton(qtext(l10n::msg::kOK), QMessageBox::AcceptRole);
    if (unattended()) fail_unattended(text);
    box.exec();
}

// The unattended edit happens once per process; later listings end the run.
bool g_edit_done = false;

}  // namespace

// The temporary folder is looked up only while editable_ is Undecided; in the other states an
// empty path is passed. A running job is one of the facts handed over, so the answer can change
// from one call to the next.
bool ArchiveWindow::can_edit() const {
    std::optional<fs::path> root;
    if (editable_ == edit_flow::Editable::Undecided) root = tmp::user_temp_dir() / "Ombix";
    return edit_flow::can_edit(edit_flow::EditFacts{job_.has_value(), listing_.get(), &archive_path_}, editable_,
                               root.value_or(fs::path()));
}

// The question runs an event loop, during which the window may get a new listing. The nodes are
// plain indexes into the tree they were selected in, so that listing is held in l and used
// throughout.
void ArchiveWindow::delete_selected() {
    if (!listing_ || !listing_->complete || !can_edit()) return;
    std::vector<uint32_t> nodes = selected_nodes();
    if (nodes.empty()) return;
    ListingPtr l = listing_;
    if (!confirm(this, qstr(edit_flow::delete_message(*l, nodes)), qtext(l10n::msg::kThisCannotBeUndone),
                 l10n::msg::kDelete, true))
        return;
    // Node 7 of the old tree may be a different entry in the new one, so an answer given about the
    // old listing is dropped.
    if (listing_ != l) return;  // listed again while the question was open
    EditOp::Delete del;
    // Nodes become paths here, so the job no longer depends on the listing.
    for (uint32_t n : nodes) del.paths.emplace_back(Tree::node_path(l->tree.nodes, l->table, n));
    start_edit({EditOp{std::move(del)}}, l10n::msg::kDeletingFromTheArchive);
}

// Renames the one selected entry. A scripted name skips the dialog's input but passes the same
// checks as a typed one; with no entry or several selected, nothing happens.
void ArchiveWindow::rename_selected(std::optional<std::string> scripted) {
    if (!listing_ || !listing_->complete || !can_edit()) return;
    std::vector<uint32_t> nodes = selected_nodes();
    if (nodes.size() != 1) return;
    ListingPtr l = listing_;
    const uint32_t node = nodes.front();
    // For display and as the field's first text only. The entry itself is identified by its node,
    // so a name that cannot be shown exactly still leads to the right entry.
    const std::string old_name = utf8::lossy(Tree::node_name(l->tree.nodes, l->table, node));

    QDialog d(this);
    QString title = qstr(l10n::fill(l10n::text(l10n::msg::kRenameName), "{name}", old_name));
    d.setWindowTitle(qtext(l10n::msg::kRename188));
    auto* box = new QVBoxLayout(&d);
    auto* heading = new QLabel(title);
    QFont bold = heading->font();
    bold.setBold(true);
    heading->setFont(bold);
    // Without this a name such as "<b>a</b>" would be taken as markup and shown as a bold "a".
    heading->setTextFormat(Qt::PlainText);
    box->addWidget(heading);
    auto* field = new QLineEdit(qstr(old_name));
    field->setFixedSize(300, 24);
    box->addWidget(field);
    auto* buttons = new QDialogButtonBox;
    buttons->addButton(qtext(l10n::msg::kRename188), QDialogButtonBox::AcceptRole)->setDefault(true);
    buttons->addButton(qtext(l10n::msg::kCancel116), QDialogButtonBox::RejectRole);
    QObject::connect(buttons, &QDialogButtonBox::accepted, &d, &QDialog::accept);
    QObject::connect(buttons, &QDialogButtonBox::rejected, &d, &QDialog::reject);
    box->addWidget(buttons);

    // One turn for each attempt. A refused name leads back to the dialog, whose field still holds
    // the typed text; the turn ends the method when the user cancels, the name is unchanged or the
    // edit starts.
    for (;;) {
        std::string typed;
        if (scripted) {
            typed = *scripted;
        } else {
            field->setFocus();
            field->selectAll();
            capture_and_exit(&d, automation::Shot::Rename);
            if (unattended()) fail_unattended(title);
            if (d.exec() != QDialog::Accepted) return;
            typed = utf8(field->text());
        }
        // Checked after the dialog, since its event loop may have brought a new listing or a job;
        // node would then no longer be a sure index.
        if (listing_ != l || !can_edit()) return;
        auto checked = edit_flow::check_rename(*l, node, typed);
        // The old name typed again is no error, and the archive is not rewritten for it.
        if (std::holds_alternative<edit_flow::SameName>(checked)) return;
        if (auto* problem = std::get_if<edit_flow::RenameProblem>(&checked)) {
            name_problem(&d, qstr(problem->message));
            continue;
        }
        start_edit({std::get<EditOp>(std::move(checked))}, l10n::msg::kRenaming);
        return;
    }
}

// Plans the addition against the current listing and asks once about all clashing names together.
// Declining gives up the whole addition, including files that clash with nothing.
void ArchiveWindow::add_files(const std::vector<std::string>& paths) {
    if (!archive_path_ || !listing_ || !listing_->complete || !can_edit() || paths.empty()) return;
    ListingPtr l = listing_;
    // While a search is shown, folder 0 is the target in place of folder_.
    edit_flow::AddPlan plan = edit_flow::plan_add(*l, *archive_path_, paths, searching_ ? 0 : folder_);
    if (!plan.clashes.empty() &&
        !confirm(this, qstr(edit_flow::clash_message(plan.clashes)), qtext(l10n::msg::kFilesWithTheSameName),
                 l10n::msg::kReplace, false))
        return;
    // The plan may have dropped every path, and then there is no job to start.
    if (plan.inputs.empty()) return;
    start_edit({EditOp{EditOp::Add{std::move(plan.inputs), std::move(plan.folder)}}}, l10n::msg::kAddingToTheArchive);
}

// can_edit is asked here so that the chooser does not open in vain, and again in add_files because
// things may have changed while it was open.
void ArchiveWindow::choose_files_to_add() {
    if (!can_edit()) return;
    if (auto chosen = choose_items(this, qtext(l10n::msg::kAddFiles), qtext(l10n::msg::kAdd180))) add_files(*chosen);
}

// Copies all that the edit needs from the window and the settings on the main thread, then runs it
// on a detached thread. Results come back through post, so the worker does not touch the window
// itself.
void ArchiveWindow::start_edit(std::vector<EditOp> ops, l10n::MessageId status) {
    if (!archive_path_ || job_) return;  // silently, as every second job
    if (!begin_job(status)) return;
    edit_flow::EditJob job;
    job.archive = *archive_path_;
    // Copied, not moved: the second set travels through the thread to on_edit_done, which needs it
    // to start the same edit again after a password question.
    job.ops = ops;
    job.password = password_;
    job.skip_clutter = prefs::bool_or(prefs::key::kSkipClutter, prefs::kDefaultSkipClutter);
    job.level = edit_flow::level_from_setting(prefs::integer(prefs::key::kCreateLevel));
    job.code_page = prefs::open_options(std::nullopt).code_page;
    const CancelFlag cancel = job_->cancel;
    const Clock::time_point started = job_->started;
    // The thread keeps the id and not a pointer, as the window may be closed before the edit ends.
    // App::find then gives null and the report is dropped.
    const uint64_t id = window_id_;
    // Taken before the thread starts, so there is no moment at which the edit runs without being
    // tracked.
    auto ticket = std::make_shared<JobTracker::Ticket>(JobTracker::global().begin(cancel));
    try {
        start_thread("ombix-edit", [job = std::move(job), ops = std::move(ops), status, cancel, started, id,
                                    ticket]() mutable {
            // Called on the worker during run_edit. The figures are copied out of the event,
            // because the posted handler runs later, when the event may be gone.
            ProgressSink sink = [id, started, status](const ProgressEvent& ev) {
                post([id, started, status, done = ev.done, known = ev.total_known, total = ev.total] {
                    if (ArchiveWindow* w = App::get().find(id)) w->on_edit_progress(status, done, known, total, started);
                });
            };
            Result<std::vector<std::string>> r = edit_flow::run_edit(job, cancel, &sink);
            // The archive is replaced or left alone by now: quitting need
            // not wait for the window to hear of it.
            ticket->end();
            post([id, ops = std::move(ops), r = std::move(r), status]() mutable {
                if (ArchiveWindow* w = App::get().find(id)) w->on_edit_done(std::move(ops), std::move(r), status);
            });
        }).detach();
    } catch (const std::system_error&) {
        // The thread could not be started although begin_job has already marked the window as
        // busy; the process ends here.
        std::fputs("spawn edit thread\n", stderr);
        std::abort();
    }
}

void ArchiveWindow::on_edit_progress(l10n::MessageId status, uint64_t done, bool known, uint64_t total,
                                     Clock::time_point started) {
    // A report that finds no job running is ignored, so it cannot overwrite the final status line.
    if (!job_) return;
    double elapsed = std::chrono::duration<double>(Clock::now() - started).count();
    edit_flow::EditProgress p = edit_flow::progress(status, done, known, total, elapsed);
    set_progress(p.determinate, qstr(p.text), p.fraction);
    capture_progress_once(this, p.fraction);
}

void ArchiveWindow::on_edit_done(std::vector<EditOp> ops, Result<std::vector<std::string>> r,
                                 l10n::MessageId status) {
    // Has to come first: start_edit refuses while job_ is set, so the second try after a password
    // question depends on the job having ended.
    double seconds = end_job();
    set_title_badge({});
    // The metric is in milliseconds: an edit of 1.5 seconds is recorded as 1500.
    automation::metric_value("edit_done", seconds * 1000.0);
    const bool scripted = automation::current().edit.has_value();
    if (r) {
        // Success can still come with a list of files that were left out. The new listing is asked
        // for before the warning about them.
        reload();
        if (!r->empty())
            show_alert(this, AlertStyle::Warning, qtext(l10n::msg::kSomeFilesCouldNotBe),
                       qstr(app::create_flow::left_out_text(*r)), automation::Shot::Warnings);
        return;
    }
    const EngineError& e = r.error();
    const QString unchanged = qtext(l10n::msg::kCancelledTheArchiveIsUnchanged);
    if (jobs::is_password_error(e)) {
        const bool wrong = e.is(EngineError::Kind::WrongPassword);
        const uint64_t id = window_id_;
        // The question is put in a task of its own, which looks the window up again by id. The
        // operations move along, so a new password repeats exactly the same edit.
        push_task([id, wrong, ops = std::move(ops), status, unchanged]() mutable {
            ArchiveWindow* w = App::get().find(id);
            if (!w) return;
            if (w->ask_password_again(wrong)) {
                // start_edit reads password_ afresh for this attempt. Should the password fail
                // again, on_edit_done comes back here and asks once more.
                w->start_edit(std::move(ops), status);
                return;
            }
            // Declining the password ends like a cancelled edit, with the same text.
            w->set_progress(true, unchanged, 0);
            if (automation::current().edit.has_value()) fail_unattended(unchanged);
        });
        return;
    }
    if (e.is(EngineError::Kind::Cancelled)) {
        set_progress(true, unchanged, 0);
        if (scripted) fail_unattended(unchanged);
        return;
    }
    set_progress(true, qtext(l10n::msg::kTheArchiveCouldNotBe), 0);
    // The status line has the failure in either case; the alert with the error's own text is left
    // out for a hidden window, unless the run is unattended.
    if (isVisible() || unattended())
        show_alert(this, AlertStyle::Critical, qtext(l10n::msg::kTheArchiveCouldNotBe), qstr(l10n::error_text(e)),
                   automation::Shot::Error);
}

// Works in two passes over g_edit_done: the first call starts the scripted edit, and the next one,
// with the flag set, ends the process. Without a scripted edit it does nothing.
void ArchiveWindow::run_edit_hook() {
    const auto& what = automation::current().edit;
    if (!what) return;
    if (g_edit_done) {
        // The listing after the edit: its picture, or the end of the run.
        if (auto shot = automation::current().shot(automation::Shot::Edited)) {
            // The window has to be shown and its pending events handled before the grab, so that
            // the picture has the new listing laid out.
            if (!isVisible()) show();
            QCoreApplication::processEvents();
            grab().save(qstr(*shot), "PNG");
        }
        // _Exit skips destructors and does not have to write out buffered output, so the streams
        // are flushed by hand first.
        std::fflush(nullptr);
        std::_Exit(0);
    }
    // Set before the edit starts, so that the listing made after it takes the branch above instead
    // of editing again.
    g_edit_done = true;
    using K = automation::EditScript::Kind;
    if (what->kind == K::Add) {
        add_files({what->argument});
    } else {
        // Delete and Rename act on the selection, and a script has none, so the first row is
        // selected; with an empty table they find nothing to do.
        if (table_ && !rows_->empty()) table_->selectRow(0);
        // A Rename without an argument goes through the dialog, which is how its picture can be
        // taken; with "b.txt" as argument the name goes straight to the check.
        if (what->kind == K::Delete) delete_selected();
        else if (what->kind == K::Rename && what->argument.empty()) rename_selected();
        else if (what->kind == K::Rename) rename_selected(what->argument);
    }
    // Nothing started (not editable, nothing to change): nobody would end
    // the run otherwise.
    if (!job_) fail_unattended(qtext(l10n::msg::kTheArchiveCouldNotBe));
}

}  // namespace ombix::app::ui
