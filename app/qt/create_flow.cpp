/*
 * Builds the New Archive form, checks what was entered and runs the resulting create job.
 * show_create_form() gathers inputs, runs the dialog on the main thread and passes the accepted
 * values to start_create(), which launch() calls directly for an unattended create. The job runs
 * on a detached thread and posts progress and its outcome to the main thread, where the panel is
 * looked up by id. on_create_done() reports the outcome and may call start_create() once more,
 * with replacing allowed, when the archive already existed.
 */
#include "app/qt/create_flow.hpp"

#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QFont>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <optional>

#include "app/core/automation.hpp"
#include "app/core/automation_record.hpp"
#include "app/core/create_form.hpp"
#include "app/core/job_work.hpp"
#include "app/core/jobs.hpp"
#include "app/core/prefs.hpp"
#include "engine/base/channel.hpp"
#include "app/qt/application.hpp"
#include "app/qt/dialogs.hpp"
#include "app/qt/item_chooser.hpp"
#include "app/qt/main_thread.hpp"
#include "app/qt/progress_panel.hpp"
#include "app/qt/text.hpp"
#include "engine/archive/format.hpp"
#include "engine/base/utf8.hpp"

namespace ombix::app::ui::create_flow {

namespace fs = std::filesystem;
namespace core = app::create_flow;

namespace {

using Clock = std::chrono::steady_clock;

// When set, it receives the inputs in place of the form, which is then not built at all.
std::function<void(const std::vector<std::string>&)> g_form_opener;
std::function<void(QDialog&)> g_form_probe;

// What repeating a job refused for an existing archive needs.
struct Retry {
    // Copies of their own, because start_create() moves its originals into the thread.
    std::vector<std::string> inputs;
    CreateOptions options;
};

// One row of the form: a right-aligned label 110 wide and its control.
QWidget* form_row(const QString& label, QWidget* control) {
    // The row has no parent yet, so the caller must put it in a layout. Label and control become
    // its children through the inner layout.
    auto* row = new QWidget;
    auto* h = new QHBoxLayout(row);
    h->setContentsMargins(0, 0, 0, 0);
    h->setSpacing(8);
    auto* l = new QLabel(label);
    l->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    l->setFixedWidth(110);
    h->addWidget(l);
    h->addWidget(control);
    // Takes up the spare width, so controls of different widths all start at the same left edge.
    h->addStretch(1);
    return row;
}

// "“{name}” already exists." with Replace and Cancel; true for Replace.
bool confirm_replace(QWidget* parent, const fs::path& path) {
    // Shows the file name without its folder. A name may hold bytes that are not valid UTF-8,
    // hence the lossy conversion for display.
    QString text = qstr(l10n::fill(l10n::text(l10n::msg::kNameAlreadyExists), "{name}",
                                   utf8::lossy(path.filename().string())));
    QMessageBox box(parent);
    box.setIcon(QMessageBox::Warning);
    box.setText(text);
    QPushButton* replace = box.addButton(qtext(l10n::msg::kReplace), QMessageBox::AcceptRole);
    box.addButton(qtext(l10n::msg::kCancel116), QMessageBox::RejectRole);
    box.setDefaultButton(replace);
    // No one can answer in an unattended run, so it fails before exec() would wait for a click.
    if (unattended()) fail_unattended(text);
    box.exec();
    // Closing the box with Escape counts as Cancel, the one button with the reject role.
    return box.clickedButton() == replace;
}

void plain_alert(QWidget* parent, l10n::MessageId id) {
    QMessageBox box(parent);
    box.setText(qtext(id));
    box.addButton(qtext(l10n::msg::kOK), QMessageBox::AcceptRole);
    if (unattended()) fail_unattended(qtext(id));
    box.exec();
}

// Posted by the worker's sink. The elapsed time is taken when the report is handled here, so it
// includes any delay in the main queue.
void on_create_progress(uint64_t panel_id, Clock::time_point started, bool known, uint64_t total, uint64_t done) {
    ProgressPanel* panel = ProgressPanel::find(panel_id);
    if (!panel) return;
    double elapsed = std::chrono::duration<double>(Clock::now() - started).count();
    // A known total of zero is shown as indeterminate, which also keeps the division below from
    // dividing by zero.
    bool determinate = known && total > 0;
    // Capped because done may pass total: 300 of 200 gives 1.0 and a badge of 100%. Within range,
    // 100 of 150 gives 0.667 and 67%.
    double fraction = determinate ? std::min(1.0, static_cast<double>(done) / static_cast<double>(total)) : 0;
    panel->set_progress(determinate, qstr(core::progress_text(done, known, total, elapsed)), fraction);
    panel->set_badge(determinate ? QString::number(std::lround(fraction * 100)) + "%" : QString());
}

// Main thread, after the worker has ended its ticket. For a closed panel everything below is
// skipped, the warnings alert, the reveal and the quit check included.
void on_create_done(std::optional<Retry> retry, fs::path archive, core::Outcome outcome, bool reveal,
                    uint64_t panel_id) {
    ProgressPanel* panel = ProgressPanel::find(panel_id);
    if (!panel) return;  // closed meanwhile
    panel->set_badge({});
    if (!outcome.result) {
        const EngineError& e = outcome.result.error();
        if (e.is(EngineError::Kind::Cancelled)) {
            // retry is set only when the job ran without permission to replace, so a job that was
            // already allowed to replace reports this error as an ordinary failure.
            panel->finish(qtext(l10n::msg::kCancelledNothingWasWritten), false);
        } else if (retry && core::is_existing_archive(e, archive)) {
            // This panel belongs to the refused job; the repeat opens a new one with its own
            // cancel flag.
            panel->close_panel();
            // The question names the path carried by the error, which must be present here because
            // it is dereferenced.
            if (confirm_replace(nullptr, fs::path(*e.path()))) {
                CreateOptions again = retry->options;
                // Also makes start_create() keep no Retry, so the question cannot come up a second
                // time for the repeated job.
                again.replace = true;
                start_create(std::move(retry->inputs), archive, again, reveal);
            }
        } else {
            panel->finish(qstr(core::failure_text(e)), false);
        }
        App::get().post_quit_check();
        return;
    }
    const CreateSummary& s = *outcome.result;
    panel->finish(qstr(core::done_text(s.bytes_read, s.bytes_written, outcome.seconds, s.outputs.size())), true);
    if (!s.warnings.empty())
        show_alert(nullptr, AlertStyle::Warning, qtext(l10n::msg::kSomeFilesCouldNotBe),
                   qstr(core::left_out_text(s.warnings)), automation::Shot::Warnings);
    if (reveal) {
        // Without a list of outputs, the archive path itself is what gets revealed.
        std::vector<fs::path> items = s.outputs.empty() ? std::vector<fs::path>{archive} : s.outputs;
        show_in_file_manager(items, archive.parent_path());
    }
    // Nothing else of the application is open after an action's launch:
    // a panel left standing would keep it running for no one.
    if (App::get().launched_for_action()) panel->close_panel();
    App::get().post_quit_check();
}

// The count below the form, made on a thread of its own while it is open.
void start_count(std::vector<std::string> inputs, QPointer<QLabel> label, CancelFlag cancel) {
    // The count is only information: if its thread cannot be started, the label keeps its first
    // text and the form works as usual.
    try {
        // Detached, so it may outlive the form; it owns its inputs and does not use the label
        // itself.
        std::thread([inputs = std::move(inputs), label, cancel] {
            core::Count c = core::count_inputs(inputs, cancel);
            // The label is tested and written on the main thread, where widgets are destroyed, so
            // it cannot vanish between the test and the call.
            post([label, cancel, c] {
                if (cancel.is_set() || !label) return;  // the form has ended
                label->setText(qstr(core::count_text(c)));
            });
        }).detach();
    } catch (const std::system_error&) {
    }
}

}  // namespace

void set_form_opener_for_test(std::function<void(const std::vector<std::string>&)> opener) {
    g_form_opener = std::move(opener);
}

// Main thread; returns once the form has ended. The form is modal and lives on this stack frame,
// which is why its handlers may hold local variables by reference.
void show_create_form(std::vector<std::string> inputs) {
    // A requested picture of the form needs no inputs, so the chooser is skipped for it. Otherwise
    // a cancelled chooser ends the call.
    if (inputs.empty() && !automation::current().has(automation::Shot::Create)) {
        auto chosen = choose_items(nullptr, qtext(l10n::msg::kNewArchive94), qtext(l10n::msg::kChoose83));
        if (!chosen) return;
        inputs = std::move(*chosen);
    }
    if (g_form_opener) {
        g_form_opener(inputs);
        return;
    }
    const std::optional<std::string> stored_format = prefs::string(prefs::key::kCreateFormat);
    const int64_t stored_level = prefs::integer(prefs::key::kCreateLevel);
    // The archive goes beside the first input unless the user changes it. Declared before the
    // dialog, so it outlives the handlers that refer to it.
    fs::path destination = inputs.empty() ? fs::path() : fs::path(inputs.front()).parent_path();

    QDialog dialog;
    dialog.setWindowTitle(qtext(l10n::msg::kNewArchive94));
    auto* outer = new QVBoxLayout(&dialog);
    auto* heading = new QLabel(qtext(l10n::msg::kNewArchive94));
    QFont bold = heading->font();
    bold.setBold(true);
    heading->setFont(bold);
    outer->addWidget(heading);

    auto* name = new QLineEdit(qstr(utf8::lossy(core::default_name(inputs))));
    name->setFixedWidth(280);

    auto* where_box = new QWidget;
    auto* where_row = new QHBoxLayout(where_box);
    where_row->setContentsMargins(0, 0, 0, 0);
    auto* where = new QLabel(qstr(utf8::lossy(destination.string())));
    where->setFixedWidth(200);
    where->setToolTip(where->text());
    auto* change = new QPushButton(qtext(l10n::msg::kChange));
    // Push buttons in a dialog are auto-default; without this, Enter could open the folder chooser
    // instead of pressing Create.
    change->setAutoDefault(false);
    where_row->addWidget(where);
    where_row->addWidget(change);
    // Cuts the path on the left, so its last folders stay readable, and puts the whole path in the
    // tooltip. It reads destination by reference and must be called after each change.
    auto show_where = [where, &destination] {
        QString full = qstr(utf8::lossy(destination.string()));
        where->setToolTip(full);
        where->setText(where->fontMetrics().elidedText(full, Qt::ElideLeft, where->width()));
    };
    show_where();
    QObject::connect(change, &QPushButton::clicked, &dialog, [&dialog, &destination, show_where] {
        QFileDialog d(&dialog, qtext(l10n::msg::kWhere89));
        d.setFileMode(QFileDialog::Directory);
        d.setOption(QFileDialog::ShowDirsOnly, true);
        d.setDirectory(qstr(utf8::lossy(destination.string())));
        if (d.exec() == QDialog::Accepted && !d.selectedFiles().isEmpty()) {
            // Converts to the platform's file name encoding, as destination is used as a real path
            // and not only shown. A cancelled chooser leaves it unchanged.
            destination = QFile::encodeName(d.selectedFiles().first()).toStdString();
            show_where();
        }
    });

    auto* format = new QComboBox;
    // The entries must keep the order of kCreateFormats: the chosen index goes to the checks and
    // later picks the value to store.
    for (const prefs::CreateFormatChoice& f : prefs::kCreateFormats) format->addItem(qstr(f.title));
    format->setCurrentIndex(static_cast<int>(prefs::create_format_position(stored_format)));

    auto* level = new QComboBox;
    // The order gives positions 0, 1 and 2, which are stored as 1, 2 and 3 after the form is
    // accepted.
    for (l10n::MessageId id : {l10n::msg::kFast, l10n::msg::kNormal, l10n::msg::kBest}) level->addItem(qtext(id));
    level->setCurrentIndex(static_cast<int>(prefs::create_level_position(stored_level)));

    auto* split_box = new QWidget;
    auto* split_row = new QHBoxLayout(split_box);
    split_row->setContentsMargins(0, 0, 0, 0);
    auto* split = new QComboBox;
    // The position of each entry is passed on as the split choice, so a new or moved entry needs a
    // matching change in the core checks. The last one must stay at core::kOtherSize.
    split->addItem(qtext(l10n::msg::kDonTSplit));
    split->addItem("10 MB");
    split->addItem("100 MB");
    split->addItem(qtext(l10n::msg::k700MBCD));
    split->addItem(qtext(l10n::msg::k47GBDVD));
    split->addItem(qtext(l10n::msg::k4GB1ByteFAT32));
    split->addItem(qtext(l10n::msg::kOtherSize));
    auto* custom = new QLineEdit;
    custom->setFixedWidth(110);
    custom->setPlaceholderText(qtext(l10n::msg::kEG250MB));
    split_row->addWidget(split);
    split_row->addWidget(custom);
    if (const auto& p = automation::current().create_split) {
        split->setCurrentIndex(p->index);
        custom->setText(qstr(p->text));
    }
    // Set by hand because the handler below is not connected yet and would not fire for the
    // starting choice.
    custom->setVisible(split->currentIndex() == core::kOtherSize);
    QObject::connect(split, &QComboBox::currentIndexChanged, &dialog, [custom](int i) {
        custom->setVisible(i == core::kOtherSize);
        if (i == core::kOtherSize) custom->setFocus();
    });

    auto* password = new QLineEdit;
    password->setObjectName("OmbixCreatePassword");
    password->setEchoMode(QLineEdit::Password);
    password->setFixedWidth(200);
    auto* repeat = new QLineEdit;
    repeat->setObjectName("OmbixCreateRepeat");
    repeat->setEchoMode(QLineEdit::Password);
    repeat->setFixedWidth(200);
    // Only ZIP encrypts: the fields stand disabled for the other kinds,
    // with the reason under them, instead of a refusal after Create.
    auto* no_password = new QLabel(qtext(l10n::msg::kAPasswordNeedsTheZIP));
    no_password->setObjectName("OmbixCreatePasswordNote");
    QWidget* no_password_row = form_row(QString(), no_password);
    auto show_password_state = [password, repeat, no_password_row, format] {
        // A combo box without a selection reports -1, which would become a huge size_t; it is
        // treated as the first format instead.
        const bool can = core::can_encrypt(static_cast<size_t>(std::max(0, format->currentIndex())));
        password->setEnabled(can);
        repeat->setEnabled(can);
        no_password_row->setVisible(!can);
    };
    format->setObjectName("OmbixCreateFormat");
    QObject::connect(format, &QComboBox::currentIndexChanged, &dialog, show_password_state);

    auto* clutter = new QCheckBox(qtext(l10n::msg::kLeaveOutFinderFilesDS));
    clutter->setChecked(prefs::bool_or(prefs::key::kSkipClutter, prefs::kDefaultSkipClutter));

    // A placeholder until the count arrives, or is made in place for a picture.
    auto* summary = new QLabel(qtext(l10n::msg::kCountingFiles));
    QFont small = summary->font();
    // Relative to the dialog's font, so a 10 point font gives 8.5.
    small.setPointSizeF(small.pointSizeF() * 0.85);
    summary->setFont(small);
    summary->setForegroundRole(QPalette::PlaceholderText);
    no_password->setFont(small);
    no_password->setForegroundRole(QPalette::PlaceholderText);

    auto* rows = new QVBoxLayout;
    rows->setSpacing(8);
    rows->addWidget(form_row(qtext(l10n::msg::kName88), name));
    rows->addWidget(form_row(qtext(l10n::msg::kWhere89), where_box));
    rows->addWidget(form_row(qtext(l10n::msg::kFormat90), format));
    rows->addWidget(form_row(qtext(l10n::msg::kCompression), level));
    rows->addWidget(form_row(qtext(l10n::msg::kSplit), split_box));
    rows->addWidget(form_row(qtext(l10n::msg::kPassword), password));
    rows->addWidget(form_row(qtext(l10n::msg::kRepeat), repeat));
    rows->addWidget(no_password_row);
    rows->addWidget(form_row(QString(), clutter));
    rows->addWidget(form_row(QString(), summary));
    outer->addLayout(rows);
    // The signal fires only on changes, so the starting format needs this call. It has to follow
    // addLayout(): making the note visible while it had no parent would open it as a window of its
    // own.
    show_password_state();
    auto* buttons = new QDialogButtonBox;
    QPushButton* create = buttons->addButton(qtext(l10n::msg::kCreate), QDialogButtonBox::AcceptRole);
    buttons->addButton(qtext(l10n::msg::kCancel116), QDialogButtonBox::RejectRole);
    create->setDefault(true);
    // The checks run with the form still open: closing and showing it
    // again after each refusal let window managers place it anew, lower
    // each time.
    struct Accepted {
        // The values as entered are kept beside the options because the format and level positions
        // are stored as preferences afterwards.
        core::FormValues values;
        fs::path archive;
        CreateOptions options;
    };
    std::optional<Accepted> accepted;
    // Runs on each press of Create. A refused check or a declined replace returns with the dialog
    // still open and accepted still empty.
    QObject::connect(buttons, &QDialogButtonBox::accepted, &dialog, [&] {
        core::FormValues v;
        v.name = utf8(name->text());
        v.format = static_cast<size_t>(std::max(0, format->currentIndex()));
        v.level = static_cast<size_t>(std::max(0, level->currentIndex()));
        v.split = split->currentIndex();
        v.custom_size = utf8(custom->text());
        // Disabled fields keep their text. A password typed for ZIP before switching to another
        // format is left out here, so it cannot cause a refusal.
        if (password->isEnabled()) {
            v.password = utf8(password->text());
            v.repeat = utf8(repeat->text());
        }
        v.skip_clutter = clutter->isChecked();
        auto checked = core::check_form(v);
        // The check yields either the message that explains a refusal or the checked values, never
        // both.
        if (auto* problem = std::get_if<l10n::MessageId>(&checked)) {
            plain_alert(&dialog, *problem);
            return;
        }
        const core::Checked& c = std::get<core::Checked>(checked);
        fs::path archive = core::archive_path(destination, c.name, v.format);
        bool replace = false;
        // A split archive is looked for differently, so the target found may not be the plain
        // archive path, and the question names what was found. With nothing found replace stays
        // false, and a file that appears before the job writes is asked about in on_create_done().
        if (auto existing = core::existing_target(archive, c.volume.has_value())) {
            if (!confirm_replace(&dialog, *existing)) return;
            replace = true;
        }
        accepted = Accepted{v, archive, core::options_for(v, c, replace)};
        dialog.accept();
    });
    QObject::connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
    outer->addWidget(buttons);
    dialog.setMinimumWidth(440);

    // Ends the call before the count, the stored preferences and the job, so a probe sees the form
    // without side effects from them.
    if (g_form_probe) {
        g_form_probe(dialog);
        return;
    }

    CancelFlag scan;
    // A picture of the form shows it settled, so it is counted in place
    // first: drawn while the count ran, it showed "Counting" or the count
    // by the machine's load.
    if (automation::current().has(automation::Shot::Create))
        summary->setText(qstr(core::count_text(core::count_inputs(inputs, scan))));
    else
        start_count(inputs, QPointer<QLabel>(summary), scan);

    name->setFocus();
    // The picture comes before the unattended check, which refuses a form that no one can fill in.
    capture_and_exit(&dialog, automation::Shot::Create);
    if (unattended()) fail_unattended(qtext(l10n::msg::kNewArchive94));
    const bool created = dialog.exec() == QDialog::Accepted && accepted;
    // Stops a count still running and makes its posted update do nothing, whether the form was
    // accepted or not.
    scan.cancel();
    if (!created) return;
    const core::FormValues& v = accepted->values;
    // Stored only after an accepted form; cancelling leaves the earlier choices as they were.
    prefs::set_string(prefs::key::kCreateFormat, prefs::kCreateFormats[v.format].stored);
    // Shifted by one: Fast at position 0 is stored as 1 and Best at position 2 as 3.
    prefs::set_integer(prefs::key::kCreateLevel, static_cast<int64_t>(v.level) + 1);
    bool reveal = prefs::bool_or(prefs::key::kRevealAfterCreate, prefs::kDefaultRevealAfterCreate);
    start_create(std::move(inputs), accepted->archive, std::move(accepted->options), reveal);
}

void set_form_probe_for_test(std::function<void(QDialog&)> probe) { g_form_probe = std::move(probe); }

// Main thread, as it opens a panel. It returns once the worker is started; the outcome comes later
// through on_create_done().
void start_create(std::vector<std::string> inputs, fs::path archive, CreateOptions options, bool reveal) {
    ProgressPanel* panel = ProgressPanel::open(qstr(core::panel_title(archive)));
    CancelFlag cancel = panel->cancel_flag();
    std::optional<Retry> retry;
    // Copied before inputs is moved into the thread. A job that may already replace needs no
    // Retry.
    if (!options.replace) retry = Retry{inputs, options};
    const uint64_t panel_id = panel->id();
    // Begun before the thread exists, so the job is already tracked when the worker starts.
    auto ticket = std::make_shared<JobTracker::Ticket>(JobTracker::global().begin(cancel));
    try {
        start_thread("ombix-create", [inputs = std::move(inputs), archive = std::move(archive), options, reveal,
                                      retry = std::move(retry), cancel, panel_id, ticket]() mutable {
            const Clock::time_point started = Clock::now();
            // Called on the worker. The fields are copied out of the event, since the posted call
            // runs after this one has returned.
            ProgressSink sink = [panel_id, started](const ProgressEvent& ev) {
                post([panel_id, started, known = ev.total_known, total = ev.total, done = ev.done] {
                    on_create_progress(panel_id, started, known, total, done);
                });
            };
            core::Outcome out = core::run_create(archive, inputs, options, cancel, &sink);
            automation::metric_value("create_done", out.seconds * 1000.0);
            if (automation::current().create_to.has_value()) {
                // The unattended create ends with its job; the temporary
                // output is gone or committed by now.
                if (!out.result) automation::write_line(core::failure_text(out.result.error()));
                // Ends at once with 0 for success and 1 for failure, without running destructors
                // or exit handlers. Neither the ticket nor the posted summary is reached in this
                // mode.
                std::_Exit(out.result ? 0 : 1);
            }
            // Quitting waits for this point: the archive is committed or gone.
            ticket->end();
            // The outcome is moved to the main thread, which alone may touch the panel or show an
            // alert.
            post([retry = std::move(retry), archive = std::move(archive), out = std::move(out), reveal,
                  panel_id]() mutable {
                on_create_done(std::move(retry), std::move(archive), std::move(out), reveal, panel_id);
            });
        }).detach();
    } catch (const std::system_error&) {
        std::fputs("spawn create thread\n", stderr);
        std::abort();
    }
}

// Returns false, leaving the arguments to the normal launch, when no target is set or its name
// gives no format.
bool launch(const QStringList& args) {
    auto target = automation::current().create_to;
    if (!target) return false;
    ArchiveFormat format = format::from_file_name(*target);
    if (format == ArchiveFormat::None) return false;  // a normal launch with these arguments
    std::vector<std::string> inputs;
    for (const QString& a : args) inputs.push_back(QFile::encodeName(a).toStdString());
    CreateOptions o;
    // An existing target is overwritten without a question, since no Retry is kept for a job that
    // may replace.
    o.replace = true;
    o.skip_clutter = true;
    o.level = LevelPreset::Normal;
    o.format = format;
    start_create(std::move(inputs), fs::path(*target), o, false);
    return true;
}

}  // namespace ombix::app::ui::create_flow
