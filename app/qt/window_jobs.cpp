// The archive window's jobs: test and extraction on their own named
// threads, their progress in the status line, bar and title, the questions
// they send back (password, existing items), and their results.
#include <QApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDesktopServices>
#include <QFileDialog>
#include <QCheckBox>
#include <QGridLayout>
#include <QProgressBar>
#include <QPushButton>
#include <QLabel>
#include <QUrl>
#include <cmath>

#include "app/core/automation.hpp"
#include "app/core/automation_record.hpp"
#include "app/core/jobs.hpp"
#include "app/core/job_texts.hpp"
#include "app/core/prefs.hpp"
#include "app/qt/application.hpp"
#include "app/qt/archive_window.hpp"
#include "app/qt/dialogs.hpp"
#include "app/qt/main_thread.hpp"
#include "app/qt/text.hpp"
#include "engine/base/channel.hpp"
#include "engine/base/utf8.hpp"
#include "engine/extract/output.hpp"

namespace ombix::app::ui {

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

// Starts a job thread; a thread that cannot be started ends the process.
template <class F>
void spawn_job(const char* name, const char* failure, F fn) {
    try {
        // Detached, so nothing joins the thread; waiting for a job goes through its JobTracker
        // ticket instead.
        start_thread(name, std::move(fn)).detach();
    } catch (const std::system_error&) {
        std::fputs(failure, stderr);
        std::fputc('\n', stderr);
        std::abort();
    }
}

// The sink of a job: each report goes to the window on the main thread.
ProgressSink progress_sink(uint64_t window_id, Clock::time_point started) {
    return [window_id, started](const ProgressEvent& ev) {
        std::optional<std::string> name;
        // Copied out of the event, because the posted closure runs after this call has returned
        // and the event's view may no longer be valid.
        if (ev.name) name = std::string(*ev.name);
        post([window_id, started, done = ev.done, known = ev.total_known, total = ev.total, name = std::move(name)] {
            if (ArchiveWindow* w = App::get().find(window_id)) w->show_job_progress(done, known, total, name, started);
        });
    };
}

[[noreturn]] void end_unattended_run(const std::string& text, int status) {
    automation::write_line(text);
    // Leaves at once without running static destructors, as job threads may still be using what
    // those would destroy.
    std::_Exit(status);
}

// /home/u/a.zip gives /home/u and /a.zip gives /. A bare name has an empty parent and gives / too.
std::string dirname_of(const std::string& path) {
    fs::path p(path);
    fs::path parent = p.parent_path();
    return parent.empty() ? std::string("/") : parent.string();
}

}  // namespace

// Snapshots what a job works on, so later clicks in the window do not change it. An empty node
// list stands for the whole archive, and top_count is then taken from the listing. Nothing is
// returned until the listing is complete.
std::optional<jobs::JobSelection> ArchiveWindow::job_selection() const {
    if (!listing_ || !listing_->complete || !archive_path_) return std::nullopt;
    jobs::JobSelection s;
    s.archive = *archive_path_;
    s.listing = listing_;
    s.nodes = selected_nodes();
    s.merge_apple_double = prefs::bool_or(prefs::key::kMergeAppleDouble, prefs::kDefaultMergeAppleDouble);
    if (!s.nodes.empty()) {
        // Inside a folder such as docs/img the prefix is docs/img, so that a chosen a.png need not
        // bring its parent folders along. At the root there is nothing to strip, and search rows
        // come from different folders, so they keep their full paths.
        if (folder_ != 0 && !searching_)
            s.strip_prefix = std::string(Tree::node_path(listing_->tree.nodes, listing_->table, folder_));
        // Capped before the narrowing, since a size_t above INT32_MAX would not fit the int.
        s.top_count = static_cast<int>(std::min<size_t>(s.nodes.size(), INT32_MAX));
    } else {
        s.top_count = jobs::top_count(*listing_, s.merge_apple_double);
    }
    return s;
}

// Claims the window's single job slot; a false return means nothing was changed. After true,
// end_job must follow on the main thread, or further jobs stay refused.
bool ArchiveWindow::begin_job(l10n::MessageId status) {
    if (job_) return false;  // one job at a time; the actions say so too
    job_ = RunningJob{CancelFlag(), Clock::now()};
    if (progress_bar_) {
        progress_bar_->show();
        // Equal limits of 0 make Qt draw a moving busy bar, used until the first report with a
        // known total.
        progress_bar_->setRange(0, 0);
    }
    if (stop_button_) stop_button_->show();
    show_job_status(qtext(status));
    // Comes after job_ is set, because the state of the actions depends on it.
    validate();
    return true;
}

double ArchiveWindow::end_job() {
    std::optional<RunningJob> job = std::move(job_);
    // Moving from an optional leaves it engaged, so without the reset the window would still seem
    // to have a job.
    job_.reset();
    if (progress_bar_) progress_bar_->hide();
    if (stop_button_) stop_button_->hide();
    validate();
    // Calling this without a running job is harmless and gives 0 seconds.
    if (!job) return 0;
    return std::max(0.0, std::chrono::duration<double>(Clock::now() - job->started).count());
}

void ArchiveWindow::set_progress(bool determinate, const QString& text, double fraction) {
    if (progress_bar_) {
        if (determinate) {
            progress_bar_->setRange(0, 1000);
            // The bar counts in thousandths: 0.4567 becomes 457, and a fraction outside 0 to 1 is
            // pulled to the nearest end before the conversion.
            progress_bar_->setValue(static_cast<int>(std::lround(std::clamp(fraction, 0.0, 1.0) * 1000)));
        } else {
            progress_bar_->setRange(0, 0);
        }
    }
    show_job_status(text);
}

// A job's line stands alone: no padlock, no listing count after it.
void ArchiveWindow::show_job_status(const QString& text) {
    if (status_label_) status_label_->setText(text);
    if (status_lock_) status_lock_->hide();
    if (status_tail_) status_tail_->clear();
}

// Runs on the main thread for each posted report. Elapsed time counts from the start of the job
// thread, which is a little later than the time end_job measures from.
void ArchiveWindow::show_job_progress(uint64_t done, bool total_known, uint64_t total,
                                      const std::optional<std::string>& name, Clock::time_point started) {
    if (!job_) return;  // a late report of an ended job
    double elapsed = std::chrono::duration<double>(Clock::now() - started).count();
    std::optional<std::string_view> n;
    if (name) n = *name;
    jobs::ProgressView v = jobs::progress_view(done, total_known, total, n, elapsed);
    set_progress(v.determinate, qstr(v.text), v.fraction);
    set_title_badge(qstr(v.badge));
    capture_progress_once(this, v.fraction);
}

// ---- test -----------------------------------------------------------------

bool ArchiveWindow::ask_password_again(bool wrong) {
    std::optional<std::string> answer;
    if (isVisible() || unattended()) answer = ui::ask_password(this, wrong);
    if (!answer || (wrong && unattended() && answer == password_)) return false;
    password_ = std::move(answer);
    return true;
}

void ArchiveWindow::start_test() {
    auto sel = job_selection();
    // The selection is checked first, so that an unusable one does not claim the job slot. From
    // here on the completion has to release it.
    if (!sel || !begin_job(l10n::msg::kTesting)) return;
    CancelFlag cancel = job_->cancel;
    uint64_t id = window_id_;
    auto ticket = std::make_shared<JobTracker::Ticket>(JobTracker::global().begin(cancel));
    spawn_job("ombix-test", "spawn test thread",
              [sel = std::move(*sel), password = password_, cancel, id, ticket]() mutable {
                  // Lives on this thread's stack and is passed by address, which holds because
                  // run_test returns before the sink goes out of scope.
                  ProgressSink sink = progress_sink(id, Clock::now());
                  jobs::TestResult r = jobs::run_test(sel, password, cancel, &sink);
                  ticket->end();  // quitting waits for this point, never for the main queue
                  post([id, r = std::move(r)]() mutable {
                      // If the window has closed meanwhile, the result is dropped.
                      if (ArchiveWindow* w = App::get().find(id)) w->on_test_done(std::move(r), 0);
                  });
              });
}

void ArchiveWindow::on_test_done(jobs::TestResult r, double) {
    // Frees the job slot before anything else, so the retry after a password question can claim it
    // again. The duration comes from here and the unnamed parameter is ignored.
    double seconds = end_job();
    set_title_badge({});
    // The metric is in milliseconds: 1.5 seconds are recorded as 1500.
    automation::metric_value("test_done", seconds * 1000.0);
    const bool quit_after = automation::current().test_and_quit;
    if (r.status) {
        QString text = qstr(jobs::test_success(r.items, seconds));
        set_progress(true, text, 1.0);
        // Captured before the scripted exit, which leaves before show_alert would put up a dialog.
        capture_alert(this, AlertStyle::Informational, text, {}, automation::Shot::Test);
        if (quit_after) end_unattended_run("test: " + utf8(text) + " ", 0);
        show_alert(this, AlertStyle::Informational, text, {}, automation::Shot::Test);
        return;
    }
    const EngineError& e = r.status.error();
    if (jobs::is_password_error(e)) {
        bool wrong = e.is(EngineError::Kind::WrongPassword);
        uint64_t id = window_id_;
        // The question is asked from a queued task, after this completion has returned. The window
        // may be gone by then, so the task keeps its id and not this.
        push_task([id, wrong] {
            ArchiveWindow* w = App::get().find(id);
            if (!w) return;
            if (w->ask_password_again(wrong)) {
                // Starts over from the beginning and reads the selection anew, unlike the
                // extraction retry, which repeats the selection it was given.
                w->start_test();
                return;
            }
            if (automation::current().test_and_quit) {
                // Rebuilt from the flag, because the original error belongs to the result, which
                // no longer exists when the task runs.
                jobs::AlertText t = jobs::test_failure(wrong ? EngineError::wrong_password() : EngineError::password_required());
                end_unattended_run("test: " + t.message + " " + t.informative, 1);
            }
            w->set_progress(true, qtext(l10n::msg::kTestCancelled), 0);
        });
        return;
    }
    // Stopping is the user's own choice, so it gets a status line and no alert.
    if (e.is(EngineError::Kind::Cancelled)) {
        set_progress(true, qtext(l10n::msg::kTestCancelled), 0);
        if (quit_after) end_unattended_run("test: " + std::string(l10n::text(l10n::msg::kTestCancelled)) + " ", 1);
        return;
    }
    jobs::AlertText t = jobs::test_failure(e);
    set_progress(true, qstr(t.message), 0);
    capture_alert(this, AlertStyle::Critical, qstr(t.message), qstr(t.informative), automation::Shot::Test);
    if (quit_after) end_unattended_run("test: " + t.message + " " + t.informative, 1);
    show_alert(this, AlertStyle::Critical, qstr(t.message), qstr(t.informative), automation::Shot::Test);
}

// ---- extract --------------------------------------------------------------

void ArchiveWindow::extract_here() {
    auto sel = job_selection();
    if (!sel || job_) return;
    std::string base = dirname_of(sel->archive);
    int64_t rule = prefs::integer(prefs::key::kExtractHereFolder);
    // Rule 1 asks for a new folder in every case and 2 for none. Any other value decides by count:
    // three top-level items get a folder of their own, while a single one goes straight beside the
    // archive.
    bool new_folder = rule == 1 || (rule != 2 && sel->top_count > 1);
    jobs::ExtractTarget target{base, std::nullopt};
    if (new_folder) target.new_folder = jobs::folder_name_for(sel->archive);
    start_extract(std::move(*sel), std::move(target), true);
}

void ArchiveWindow::extract_to_chosen_folder() {
    auto sel = job_selection();
    // Checked before the panel, so the user is not asked for a folder that a running job would
    // make useless. begin_job checks again afterwards.
    if (!sel || job_) return;
    auto chosen = choose_extract_destination(this, sel->archive);
    if (!chosen) return;
    jobs::ExtractTarget target{chosen->folder, std::nullopt};
    if (chosen->into_folder) target.new_folder = jobs::folder_name_for(sel->archive);
    // The selection may have changed while the panel was open.
    if (auto again = job_selection()) start_extract(std::move(*again), std::move(target), true);
}

// The selection and target are taken by value and travel through the thread to on_extract_done, so
// that a password retry can repeat exactly this extraction.
void ArchiveWindow::start_extract(jobs::JobSelection sel, jobs::ExtractTarget target, bool reveal) {
    if (!begin_job(l10n::msg::kExtracting)) return;
    CancelFlag cancel = job_->cancel;
    uint64_t id = window_id_;
    std::optional<std::vector<uint8_t>> quarantine = output::read_quarantine(sel.archive);
    auto ticket = std::make_shared<JobTracker::Ticket>(JobTracker::global().begin(cancel));
    spawn_job("ombix-extract", "spawn extraction thread",
              [sel = std::move(sel), target = std::move(target), password = password_, quarantine, cancel, id,
               reveal, ticket]() mutable {
                  ProgressSink sink = progress_sink(id, Clock::now());
                  jobs::ExtractRun run;
                  run.password = password;
                  run.quarantine = quarantine;
                  run.cancel = cancel;
                  // Points to a local of this thread, which is valid because run_extract finishes
                  // before the lambda returns.
                  run.sink = &sink;
                  // Existing items are asked about in the window, one at a time.
                  run.question = std::make_shared<jobs::PostedConflictQuestion>(
                      [id](fs::path existing, std::shared_ptr<jobs::ReplySender<ConflictAnswer>> reply) {
                          post([id, existing = std::move(existing), reply]() mutable {
                              if (!App::get().find(id)) return;  // no answer: Skip for all
                              push_task([id, existing = std::move(existing), reply] {
                                  reply->send(ask_conflict(App::get().find(id), existing.string()));
                              });
                          });
                      });
                  jobs::ExtractResult r = jobs::run_extract(sel, target, run);
                  ticket->end();  // quitting waits for this point, never for the main queue
                  // Posted after the ticket has ended, so once quitting has begun this completion
                  // may not run at all.
                  post([id, sel = std::move(sel), target = std::move(target), r = std::move(r), reveal]() mutable {
                      if (ArchiveWindow* w = App::get().find(id))
                          w->on_extract_done(std::move(sel), std::move(target), std::move(r), reveal, 0);
                  });
              });
}

void ArchiveWindow::on_extract_done(jobs::JobSelection sel, jobs::ExtractTarget target, jobs::ExtractResult r,
                                    bool reveal, double) {
    // Comes first for the same reason as in on_test_done: a retry could not begin while the old
    // job held the slot.
    double seconds = end_job();
    set_title_badge({});
    automation::metric_value("extract_done", seconds * 1000.0);
    const bool unattended_extract = automation::current().extract_to.has_value();
    if (!r.outcome) {
        const EngineError& e = r.outcome.error();
        if (jobs::is_password_error(e)) {
            bool wrong = e.is(EngineError::Kind::WrongPassword);
            // With no visible window and no script there is nobody to ask, so the extraction ends
            // here without a message.
            if (!isVisible() && !unattended()) return;
            uint64_t id = window_id_;
            // Only the flag is taken from the error, which refers into r and would dangle in the
            // task; the selection and target move along for the retry.
            push_task([id, wrong, sel = std::move(sel), target = std::move(target), reveal]() mutable {
                ArchiveWindow* w = App::get().find(id);
                if (!w) return;
                if (w->ask_password_again(wrong)) {
                    w->start_extract(std::move(sel), std::move(target), reveal);
                    return;
                }
                if (automation::current().extract_to.has_value())
                    end_unattended_run(std::string(l10n::text(l10n::msg::kExtractionFailed)) + "\n" +
                                           l10n::error_text(wrong ? EngineError::wrong_password()
                                                                  : EngineError::password_required()),
                                       1);
                w->end_job();
                w->set_progress(true, qtext(l10n::msg::kExtractionCancelled), 0);
            });
            return;
        }
        if (e.is(EngineError::Kind::Cancelled)) {
            set_progress(true, qtext(l10n::msg::kExtractionCancelled), 0);
            if (unattended_extract) end_unattended_run(std::string(l10n::text(l10n::msg::kExtractionCancelled)), 1);
            return;
        }
        std::string text = l10n::error_text(e);
        if (unattended_extract) {
            // The alert's picture, when asked for; the run still fails.
            draw_alert(this, AlertStyle::Critical, qtext(l10n::msg::kExtractionFailed), qstr(text),
                       automation::Shot::Error);
            end_unattended_run(std::string(l10n::text(l10n::msg::kExtractionFailed)) + "\n" + text, 1);
        }
        show_alert(this, AlertStyle::Critical, qtext(l10n::msg::kExtractionFailed), qstr(text),
                   automation::Shot::Error);
        // Set after the alert, so the status line keeps the failure once the dialog is dismissed.
        set_progress(true, qtext(l10n::msg::kExtractionFailed), 0);
        return;
    }
    const ExtractOutcome& o = *r.outcome;
    QString summary = qstr(jobs::extracted_summary(o, seconds));
    set_progress(true, summary, 1.0);
    // The run as a whole succeeded here, yet single items may not have been extracted; the alert
    // lists those.
    bool warnings = jobs::worth_a_warning(o);
    if (warnings)
        show_alert(this, AlertStyle::Warning, summary, qstr(jobs::not_extracted_text(o)), automation::Shot::Warnings);
    // Reached with warnings as well, so a scripted extraction that left items out still ends with
    // status 0.
    if (unattended_extract) std::exit(0);
    // The caller's flag and the preference must both be on.
    if (reveal && prefs::bool_or(prefs::key::kRevealAfterExtract, prefs::kDefaultRevealAfterExtract)) this->reveal(sel, r);
    // Warnings keep the window open, so its summary can still be read. Closing is the last step,
    // after reveal has used the result.
    if (!warnings && prefs::bool_or(prefs::key::kCloseAfterExtract, prefs::kDefaultCloseAfterExtract)) close();
}

void ArchiveWindow::reveal(const jobs::JobSelection&, const jobs::ExtractResult& r) {
    // A folder made for this extraction is itself the item to point at: /home/u/a is shown
    // selected within /home/u.
    if (r.folder_made) {
        show_in_file_manager({r.destination}, r.destination.parent_path());
        return;
    }
    // What was really written: renamed items and full paths of search rows.
    std::vector<fs::path> items = jobs::top_level_items(*r.written, r.destination);
    // Up to 50 items are selected in the file manager; with 51 the list is emptied and the
    // destination is shown with nothing selected.
    if (items.empty() || items.size() > 50) items.clear();
    show_in_file_manager(items, r.destination);
}

}  // namespace ombix::app::ui
