/*
 * Carries a batch of archives from a launch or a handed-over request to its summary. launch() and
 * handle_request() turn arguments into a list of items; start() opens a panel, registers the job
 * and runs it on a detached thread. That thread touches no widget: progress, questions and the
 * final result are posted to the main thread, where panels are found again by id because they may
 * have been closed. finish() shows or prints the result and, in a run that ends the process, sets
 * the exit status. g_running and g_end_process are plain variables shared by these main-thread
 * steps.
 */
#include "app/qt/batch_flow.hpp"

#include <QDialog>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "app/core/automation.hpp"
#include "app/core/automation_record.hpp"
#include "app/core/job_work.hpp"
#include "app/core/jobs.hpp"
#include "app/core/prefs.hpp"
#include "app/qt/application.hpp"
#include "app/qt/dialogs.hpp"
#include "app/qt/main_thread.hpp"
#include "app/qt/progress_panel.hpp"
#include "app/qt/text.hpp"
#include "engine/base/channel.hpp"

namespace ombix::app::ui::batch_flow {

namespace fs = std::filesystem;

namespace {

// Places under it are named "~/..." in the summary.
std::optional<std::string> home_folder() {
    // An empty HOME still gives a string, an empty one; none is returned when the variable is
    // unset.
    if (const char* h = std::getenv("HOME")) return std::string(h);
    return std::nullopt;
}

using Clock = std::chrono::steady_clock;

// Main thread only.
size_t g_running = 0;
// The batch came from the command line of an unattended run: its end ends
// the process, with the summary on standard error.
bool g_end_process = false;

// What the worker hands to finish() in one move.
struct Done {
    batch::BatchJob job;
    std::vector<batch::BatchResult> results;
    // An id, not a pointer: the panel can be closed and destroyed while the result is on its way.
    uint64_t panel = 0;
    double seconds = 0;
    bool reveal = false;
};

// Asks for the password of one archive of a batch: OK with the field's text
// (empty included), or Skip.
std::optional<std::string> ask_batch_password(const std::string& name, bool wrong) {
    // A refused scripted answer is not tried again.
    return ask_password_with(
        nullptr,
        qstr(l10n::fill(l10n::text(wrong ? l10n::msg::kWrongPasswordForNameTry : l10n::msg::kNameIsProtectedWithA),
                        "{name}", name)),
        qtext(l10n::msg::kEnterItsPasswordOrSkip), l10n::msg::kSkip, automation::Shot::BatchPassword, wrong);
}

// Runs on the main thread, posted by the progress hook in start(), so reports can arrive after
// their panel is gone.
void on_progress(uint64_t panel_id, const std::string& name, size_t index, size_t count, bool known, uint64_t total,
                 uint64_t done) {
    ProgressPanel* panel = ProgressPanel::find(panel_id);
    if (!panel) return;  // closed: the report is dropped
    batch::PanelProgress v = batch::progress_view(index, count, name, known, total, done);
    panel->set_progress(v.determinate, qstr(v.text), v.fraction);
    panel->set_badge(qstr(v.badge));
}

// Main thread, once per batch. The count drops first, so running() no longer includes this batch
// while its summary alert is up.
void finish(Done d) {
    if (g_running > 0) --g_running;
    ProgressPanel* panel = ProgressPanel::find(d.panel);
    if (panel) panel->set_badge({});
    batch::Finish plan =
        batch::plan_finish(d.job.items, d.job.names, d.results, d.seconds, home_folder());
    using P = batch::Finish::Panel;
    // A plan of Close leaves the panel untouched here; it is closed further down, after the
    // reveal.
    if (panel && plan.panel != P::Close) panel->finish(qstr(plan.panel_text), plan.panel == P::FinishOk);

    const AlertStyle style = plan.critical ? AlertStyle::Critical : AlertStyle::Warning;
    const automation::Shot alert_shot = plan.warnings_alert ? automation::Shot::Warnings : automation::Shot::Batch;
    if (plan.alert)
        capture_alert(panel, style, qstr(plan.message), qstr(plan.informative), alert_shot);
    else if (panel && plan.panel != P::Close)
        capture_and_exit(panel, automation::Shot::Batch);  // the result stands in the panel
    // Status 0 requires plan.all_extracted, otherwise it is 1. The return keeps the reveal and the
    // alert out of a run that has no one to see them.
    if (g_end_process) {
        automation::write_line(plan.report);
        App::get().terminate(plan.all_extracted ? 0 : 1);
        return;
    }

    // The check for empty places also guards front(), which must not be called on an empty vector.
    if (d.reveal && !plan.places.empty() &&
        prefs::bool_or(prefs::key::kRevealAfterExtract, prefs::kDefaultRevealAfterExtract))
        show_in_file_manager(plan.places, plan.places.front().parent_path());
    if (panel && plan.panel == P::Close) panel->close_panel();
    if (plan.alert) {
        // No parent: the panel may be closed (and go) while the alert waits.
        show_alert(nullptr, style, qstr(plan.message), qstr(plan.informative), alert_shot);
        // Looked up anew by id, since the pointer from the top may have gone stale while the alert
        // waited.
        if (ProgressPanel* p = ProgressPanel::find(d.panel)) p->close_panel();
    }
    App::get().post_quit_check();
}

// Carries one question of the worker to a dialog on the main thread and
// waits for the answer; none when the dialog's task is dropped.
std::optional<std::string> ask_from_worker(const std::string& name, bool wrong) {
    // Called on the worker, which blocks in wait() until the task sends an answer or the last
    // sender is gone. Skip sends nothing, so the worker sees the same none as for a dropped task.
    auto reply = std::make_shared<jobs::Reply<std::string>>();
    auto sender = std::make_shared<jobs::ReplySender<std::string>>(reply);
    post([name, wrong, sender]() mutable {
        push_task([name, wrong, sender] {
            if (auto a = ask_batch_password(name, wrong)) sender->send(std::move(*a));
        });
        // Leaves the pushed task as the holder of the sender, so that dropping the task releases
        // it.
        sender.reset();
    });
    // This thread must give up its own reference before waiting; kept, it would hold the sender
    // alive and a dropped task would leave wait() blocked.
    sender.reset();
    return reply->wait();
}

}  // namespace

size_t running() { return g_running; }

void start(std::vector<batch::BatchItem> items, bool reveal) {
    if (items.empty()) return;
    batch::BatchJob job;
    // Filled before items is moved away, and in the same order: the progress hook uses one index
    // for both lists.
    for (const batch::BatchItem& i : items) job.names.push_back(batch::display_name(i.archive));
    job.items = std::move(items);
    ProgressPanel* panel = ProgressPanel::open(qstr(batch::panel_title(job.names)));
    // The panel's flag goes to the job and to the tracker's ticket below, so both work with the
    // same cancellation.
    job.cancel = panel->cancel_flag();
    ++g_running;
    const int64_t rule = prefs::integer(prefs::key::kExtractHereFolder);
    // Values 1 and 2 turn this off and any other turns it on: 0 gives true, 2 gives false.
    job.dissolve_single = rule != 1 && rule != 2;
    const uint64_t panel_id = panel->id();
    auto ticket = std::make_shared<JobTracker::Ticket>(JobTracker::global().begin(job.cancel));
    try {
        start_thread("ombix-batch", [job = std::move(job), panel_id, reveal, ticket]() mutable {
            const Clock::time_point started = Clock::now();
            const size_t count = job.items.size();
            batch::BatchHooks hooks;
            // job is held by reference because it lives in the thread's closure until run_batch
            // returns. The name is copied into the posted call, which may run after job has been
            // moved out.
            hooks.progress = [&job, panel_id, count](size_t i, const ProgressEvent& ev) {
                post([panel_id, name = job.names[i], i, count, known = ev.total_known, total = ev.total,
                      done = ev.done] { on_progress(panel_id, name, i, count, known, total, done); });
            };
            hooks.ask_password = ask_from_worker;
            // Existing items are asked about one at a time, in no window.
            hooks.question = std::make_shared<jobs::PostedConflictQuestion>(
                [](fs::path existing, std::shared_ptr<jobs::ReplySender<ConflictAnswer>> reply) {
                    post([existing = std::move(existing), reply]() mutable {
                        push_task([existing, reply] { reply->send(ask_conflict(nullptr, existing.string())); });
                        reply.reset();
                    });
                });
            // Reads the preference when the hook is called, not once when the batch starts.
            hooks.merge_apple_double = [] {
                return prefs::bool_or(prefs::key::kMergeAppleDouble, prefs::kDefaultMergeAppleDouble);
            };
            std::vector<batch::BatchResult> results = batch::run_batch(job, hooks);
            const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
            // Reported in milliseconds: 2.5 seconds becomes 2500.
            automation::metric_value("batch_extract_done", seconds * 1000.0);
            ticket->end();  // quitting waits for this point, never for the main queue
            post([d = Done{std::move(job), std::move(results), panel_id, seconds, reveal}]() mutable {
                finish(std::move(d));
            });
        }).detach();
    } catch (const std::system_error&) {
        std::fputs("spawn batch thread\n", stderr);
        std::abort();
    }
}

namespace {

std::vector<std::string> strings(const QStringList& l) {
    std::vector<std::string> out;
    for (const QString& s : l) out.push_back(s.toStdString());
    return out;
}

// Returns whether any batch is running, not whether this request started one: a cancelled folder
// choice still gives true while an earlier batch works.
bool run_request(const batch::CommandLine& c) {
    using F = batch::CommandLine::Form;
    if (c.form == F::Here) {
        start(batch::items_beside(c.files), false);
    } else if (!c.files.empty()) {
        // A folder named on the command line is combined with the stored into-folder preference;
        // without one the user is asked, and a cancelled choice starts nothing.
        std::optional<ExtractDestination> dest;
        if (c.folder)
            dest = ExtractDestination{*c.folder,
                                      prefs::bool_or(prefs::key::kExtractIntoFolder, prefs::kDefaultExtractIntoFolder)};
        else
            dest = choose_extract_destination(nullptr, c.files.front());
        if (dest) {
            std::vector<batch::BatchItem> items;
            for (const std::string& f : c.files) items.push_back(batch::BatchItem{f, dest->folder, dest->into_folder});
            start(std::move(items), true);
        }
    }
    return g_running > 0;
}

}  // namespace

// The environment run is tested first, so its arguments are taken as archives and never parsed as
// a command-line form.
bool launch(const QStringList& args) {
    if (automation::current().extract_archives) {
        std::vector<std::string> files = batch::regular_files(strings(args));
        if (files.empty()) {
            automation::write_line("usage: OMBIX_EXTRACT_ARCHIVES=1 ombix ARCHIVE...");
            // Status 2 marks wrong usage, apart from the 0 and 1 that finish() gives for a batch
            // that ran.
            std::exit(2);
        }
        g_end_process = true;
        start(batch::items_beside(files), true);
        return true;
    }
    auto c = batch::parse_command_line(strings(args));
    if (!c) return false;
    if (unattended()) {
        g_end_process = true;
        if (c->files.empty()) {
            automation::write_line("usage: ombix --extract-here|--extract-to[=FOLDER] ARCHIVE...");
            std::exit(2);
        }
    }
    // With no batch running, no finish() will follow to make the quit check, so it is made here.
    if (!run_request(*c)) App::get().post_quit_check();
    return true;
}

// True means the arguments were a batch form, even if nothing was started; the quit check is
// posted either way.
bool handle_request(const QStringList& args) {
    auto c = batch::parse_command_line(strings(args));
    if (!c) return false;
    run_request(*c);
    App::get().post_quit_check();
    return true;
}

}  // namespace ombix::app::ui::batch_flow
