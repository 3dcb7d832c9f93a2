/*
 * Builds the one Settings window, fills its controls from the stored settings and saves a choice
 * as soon as the user makes it. Values come in through refresh, which copies what settings::read
 * gives into the controls; they go out through signal handlers that pass a control's position or
 * tick to the settings form. Choices that alter a listing also have idle archive windows listed
 * again. A fixed destination folder and a new language need a dialog of their own, so they have
 * separate handlers. The item order in each combo box matters, since the bare position is what is
 * saved and read back.
 */
#include "app/qt/settings_window.hpp"

#include <unistd.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QFileDialog>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QProcess>
#include <QVBoxLayout>
#include <QWidget>
#include <cstdlib>

#include "app/core/automation.hpp"
#include "app/core/automation_record.hpp"
#include "app/core/prefs.hpp"
#include "app/core/settings_form.hpp"
#include "app/qt/application.hpp"
#include "app/qt/text.hpp"

namespace ombix::app::ui {

namespace {

namespace msg = l10n::msg;
using settings::Control;

// Turns a row caption into a name for assistive tools: "Format:" becomes "Format", and "Format::"
// does too. Colons go before the spaces are trimmed, so a colon followed by a space would stay.
QString caption_text(l10n::MessageId id) {
    QString t = qtext(id);
    while (t.endsWith(':') || t.endsWith(QChar(0xFF1A))) t.chop(1);  // also the full-width colon
    return t.trimmed();
}

class SettingsWindow final : public QWidget {
public:
    SettingsWindow();
    void refresh();

private:
    QComboBox* popup(std::initializer_list<QString> items, l10n::MessageId caption);
    // A row of 0xFF means that the title alone is the accessible name; any other id puts that
    // row's caption in front of it.
    QCheckBox* check(l10n::MessageId title, Control c, l10n::MessageId row = 0xFF);
    QWidget* row(l10n::MessageId caption, QLayout* content);
    void refresh_fixed_folder();
    void destination_changed(int position);
    void language_changed(int position);

    int caption_width_ = 170;
    QComboBox* language_ = nullptr;
    QComboBox* extract_here_ = nullptr;
    QComboBox* destination_ = nullptr;
    QLabel* fixed_folder_ = nullptr;
    QCheckBox* reveal_after_extract_ = nullptr;
    QCheckBox* close_after_extract_ = nullptr;
    QCheckBox* reveal_after_create_ = nullptr;
    QComboBox* format_ = nullptr;
    QComboBox* compression_ = nullptr;
    QCheckBox* skip_clutter_ = nullptr;
    QComboBox* zip_names_ = nullptr;
    QCheckBox* show_hidden_ = nullptr;
    QCheckBox* merge_apple_double_ = nullptr;
};

// Null until the first show_settings. It is not cleared afterwards, so the window it points to has
// to outlive being closed.
SettingsWindow* g_window = nullptr;

// After a change that alters what a listing shows: the open archives are
// listed again (windows busy with a job keep theirs).
void after_save(Control c) {
    if (settings::relists(c)) App::get().relist_idle_windows();
}

SettingsWindow::SettingsWindow() {
    setWindowTitle(qtext(msg::kSettings153));
    // Closing only hides the window. If Qt deleted it, g_window would dangle and the next
    // show_settings would call refresh on freed memory.
    setAttribute(Qt::WA_DeleteOnClose, false);

    // The caption column is as wide as its widest caption, at least 170.
    const l10n::MessageId captions[] = {msg::kLanguage,        msg::kExtractHere154, msg::kExtractStartsIn,
                                        msg::kAfterExtracting, msg::kAfterCreating,  msg::kNewArchives,
                                        msg::kOldZIPFileNames, msg::kFileList};
    QFontMetrics fm(font());
    // A caption 200 pixels wide gives a column of 204, while one of 120 leaves it at 170. This has
    // to be settled before row() is called, because each label takes the width as it stands then.
    for (l10n::MessageId id : captions) caption_width_ = std::max(caption_width_, fm.horizontalAdvance(qtext(id)) + 4);

    // The system's language takes position 0, so entry 0 of kLanguageItems is at position 1.
    // language_changed hands this shifted position to language_code_at.
    QStringList languages{qtext(msg::kSameAsSystem)};
    for (const settings::LanguageItem& it : settings::kLanguageItems) languages << qstr(it.title);
    language_ = new QComboBox(this);
    language_->addItems(languages);
    language_->setAccessibleName(caption_text(msg::kLanguage));
    // The activated signal comes only from a choice by the user, not from setCurrentIndex. With
    // currentIndexChanged, refresh would set off the restart question by itself.
    connect(language_, &QComboBox::activated, this, [this](int p) { language_changed(p); });

    extract_here_ = popup({qtext(msg::kNewFolderForSeveralItems), qtext(msg::kAlwaysIntoANewFolder),
                           qtext(msg::kNeverIntoANewFolder)},
                          msg::kExtractHere154);
    connect(extract_here_, &QComboBox::activated, this, [](int p) { settings::save(Control::ExtractHere, p); });

    destination_ = popup({qtext(msg::kTheLastFolderUsed), qtext(msg::kTheArchiveSFolder), qtext(msg::kAFixedFolder)},
                         msg::kExtractStartsIn);
    connect(destination_, &QComboBox::activated, this, [this](int p) { destination_changed(p); });
    fixed_folder_ = new QLabel(this);
    QFont small = fixed_folder_->font();
    small.setPointSizeF(small.pointSizeF() * 0.85);
    fixed_folder_->setFont(small);
    fixed_folder_->setForegroundRole(QPalette::PlaceholderText);
    // The same 300 pixels as the limit in refresh_fixed_folder, which shortens the path to fit.
    fixed_folder_->setMaximumWidth(300);

    reveal_after_extract_ = check(msg::kShowInFileManager, Control::RevealAfterExtract, msg::kAfterExtracting);
    close_after_extract_ = check(msg::kCloseTheArchiveWindow, Control::CloseAfterExtract, msg::kAfterExtracting);
    reveal_after_create_ = check(msg::kShowInFileManager, Control::RevealAfterCreate, msg::kAfterCreating);

    // Filled straight from kCreateFormats, so the position saved below is an index into that
    // table.
    QStringList formats;
    for (const prefs::CreateFormatChoice& f : prefs::kCreateFormats) formats << qstr(f.title);
    format_ = new QComboBox(this);
    format_->addItems(formats);
    format_->setAccessibleName(caption_text(msg::kFormat90));
    connect(format_, &QComboBox::activated, this, [](int p) { settings::save(Control::Format, p); });
    compression_ = popup({qtext(msg::kFast), qtext(msg::kNormal), qtext(msg::kBest)}, msg::kCompression);
    connect(compression_, &QComboBox::activated, this, [](int p) { settings::save(Control::Compression, p); });
    skip_clutter_ = check(msg::kLeaveOutFinderFilesDS, Control::SkipClutter);

    zip_names_ = popup({qtext(msg::kAutomatic), qtext(msg::kCP437DOSUS), qtext(msg::kCP850DOSWesternEurope),
                        qtext(msg::kCP865DOSNordic), qstr(settings::kWindows1252Title)},
                       msg::kOldZIPFileNames);
    // Saved first and listed again second, so that the new listings are made with the code page
    // just chosen.
    connect(zip_names_, &QComboBox::activated, this, [](int p) {
        settings::save(Control::ZipNames, p);
        after_save(Control::ZipNames);
    });
    show_hidden_ = check(msg::kShowHiddenFilesAndMACOSX, Control::ShowHidden);
    merge_apple_double_ = check(msg::kRestoreMacFileAttributesFrom, Control::MergeAppleDouble);

    // Stacks controls in one row's content. Left alignment keeps each at its own width instead of
    // stretching it over the row.
    auto group = [](std::initializer_list<QWidget*> ws) {
        auto* l = new QVBoxLayout;
        l->setSpacing(6);
        for (QWidget* w : ws) l->addWidget(w, 0, Qt::AlignLeft);
        return l;
    };
    // Wraps one control for row(), which takes a layout; the stretch behind it takes up the spare
    // width.
    auto single = [](QWidget* w) {
        auto* l = new QHBoxLayout;
        l->addWidget(w);
        l->addStretch(1);
        return l;
    };
    auto* format_line = new QHBoxLayout;
    format_line->setSpacing(8);
    format_line->addWidget(format_);
    format_line->addWidget(new QLabel(qtext(msg::kCompression), this));
    format_line->addWidget(compression_);
    format_line->addStretch(1);
    auto* new_archives = new QVBoxLayout;
    new_archives->setSpacing(6);
    new_archives->addLayout(format_line);
    new_archives->addWidget(skip_clutter_, 0, Qt::AlignLeft);

    auto* rows = new QVBoxLayout(this);
    rows->setContentsMargins(20, 20, 24, 20);
    rows->setSpacing(14);
    // The controls were made as children of the window; adding their layout to a row's layout
    // moves them under that row's widget, which then owns them.
    rows->addWidget(row(msg::kLanguage, single(language_)));
    rows->addWidget(row(msg::kExtractHere154, single(extract_here_)));
    rows->addWidget(row(msg::kExtractStartsIn, group({destination_, fixed_folder_})));
    rows->addWidget(row(msg::kAfterExtracting, group({reveal_after_extract_, close_after_extract_})));
    rows->addWidget(row(msg::kAfterCreating, group({reveal_after_create_})));
    rows->addWidget(row(msg::kNewArchives, new_archives));
    rows->addWidget(row(msg::kOldZIPFileNames, single(zip_names_)));
    rows->addWidget(row(msg::kFileList, group({show_hidden_, merge_apple_double_})));
    // Ties the window to its layout's size hint: it cannot be resized by hand, and it grows or
    // shrinks when the fixed folder's line appears or goes.
    rows->setSizeConstraint(QLayout::SetFixedSize);
    setMinimumWidth(480);
    // Has to come last, since refresh writes to every control without checking for null.
    refresh();
}

QComboBox* SettingsWindow::popup(std::initializer_list<QString> items, l10n::MessageId caption) {
    auto* p = new QComboBox(this);
    for (const QString& s : items) p->addItem(s);
    p->setAccessibleName(caption_text(caption));
    return p;
}

QCheckBox* SettingsWindow::check(l10n::MessageId title, Control c, l10n::MessageId row) {
    auto* box = new QCheckBox(qtext(title), this);
    // The two "Show in File Manager" boxes are told apart by their row.
    box->setAccessibleName(row == 0xFF ? qtext(title) : caption_text(row) + " " + qtext(title));
    // The clicked signal is not sent by setChecked, so refresh can tick boxes without saving them
    // or listing archives again.
    connect(box, &QCheckBox::clicked, this, [c](bool on) {
        settings::save(c, on ? 1 : 0);
        after_save(c);
    });
    return box;
}

QWidget* SettingsWindow::row(l10n::MessageId caption, QLayout* content) {
    auto* w = new QWidget(this);
    auto* l = new QHBoxLayout(w);
    l->setContentsMargins(0, 0, 0, 0);
    l->setSpacing(10);
    auto* label = new QLabel(qtext(caption), w);
    label->setFixedWidth(caption_width_);
    label->setAlignment(Qt::AlignRight | Qt::AlignTop);
    label->setContentsMargins(0, 4, 0, 0);  // level with the first control's text
    l->addWidget(label, 0, Qt::AlignTop);
    l->addLayout(content, 1);
    return w;
}

// Fills the controls from one reading of the settings. Each position is used as it comes, so it
// must fit the order in which the constructor added the items.
void SettingsWindow::refresh() {
    settings::Shown s = settings::read();
    language_->setCurrentIndex(static_cast<int>(s.language));
    extract_here_->setCurrentIndex(static_cast<int>(s.extract_here));
    destination_->setCurrentIndex(static_cast<int>(s.destination));
    reveal_after_extract_->setChecked(s.reveal_after_extract);
    close_after_extract_->setChecked(s.close_after_extract);
    reveal_after_create_->setChecked(s.reveal_after_create);
    format_->setCurrentIndex(static_cast<int>(s.format));
    compression_->setCurrentIndex(static_cast<int>(s.compression));
    skip_clutter_->setChecked(s.skip_clutter);
    zip_names_->setCurrentIndex(static_cast<int>(s.zip_names));
    show_hidden_->setChecked(s.show_hidden);
    merge_apple_double_->setChecked(s.merge_apple_double);
    refresh_fixed_folder();
}

// Shows the folder under the destination box, or hides the line when none is set. The path is
// measured in the label's own smaller font, cut in the middle beyond 300 pixels, and whole in the
// tool tip.
void SettingsWindow::refresh_fixed_folder() {
    std::string folder = settings::read().fixed_folder;
    QString text = qstr(folder);
    fixed_folder_->setToolTip(text);
    fixed_folder_->setText(QFontMetrics(fixed_folder_->font()).elidedText(text, Qt::ElideMiddle, 300));
    fixed_folder_->setVisible(!folder.empty());
}

// Position 2 is the third item, the fixed folder, and needs a folder from the user. If that dialog
// is cancelled, chosen stays empty and settings::destination_changed decides what happens to the
// setting.
void SettingsWindow::destination_changed(int position) {
    std::optional<std::string> chosen;
    if (position == 2) {
        if (unattended()) fail_unattended(qtext(msg::kAFixedFolder));
        QString dir = QFileDialog::getExistingDirectory(this, QString(), QString(), QFileDialog::ShowDirsOnly);
        if (!dir.isEmpty()) chosen = utf8(dir);
    }
    settings::DestinationOutcome o = settings::destination_changed(static_cast<size_t>(position), chosen);
    // The box already shows the item just picked, so it is set to whatever the outcome selects,
    // which may be another item. This does not call the handler again.
    destination_->setCurrentIndex(static_cast<int>(o.select));
    if (o.written) refresh_fixed_folder();
}

// Asks about a restart only when apply_language reports true; otherwise the choice ends here
// without a question. By the time the box opens the language has been applied, so "Later" puts off
// the restart and does not undo the choice.
void SettingsWindow::language_changed(int position) {
    if (!settings::apply_language(settings::language_code_at(position))) return;
    QMessageBox box(QMessageBox::Information, qtext(msg::kSettings153), qtext(msg::kOmbixShowsTheNewLanguage),
                    QMessageBox::NoButton, this);
    // The note about archive windows closing is added only when there are some open.
    if (!App::get().windows().empty()) box.setInformativeText(qtext(msg::kOpenArchiveWindowsCloseWhen));
    QPushButton* now = box.addButton(qtext(msg::kRestartNow), QMessageBox::AcceptRole);
    box.addButton(qtext(msg::kLater), QMessageBox::RejectRole);
    box.setDefaultButton(now);
    if (unattended()) fail_unattended(box.text());
    box.exec();
    // Escape and "Later" both end here, with the application still running.
    if (box.clickedButton() != static_cast<QAbstractButton*>(now)) return;

    // Started again by a shell that waits for this process to end; a
    // failure to start it leaves only the quit.
    QStringList args = QCoreApplication::arguments();
    // The first argument is the program's own name. It is dropped because the executable's path is
    // passed separately: "ombix a.zip" leaves just "a.zip".
    args.removeFirst();
    std::vector<std::string> a;
    for (const QString& s : args) a.push_back(utf8(s));
    std::vector<std::string> cmd = settings::restart_command(::getpid(), utf8(QCoreApplication::applicationFilePath()), a);
    QStringList rest;
    // Element 0 is the program to run and the others are its arguments, so a command of three
    // parts gives two. They are passed as a list, which keeps an argument with spaces in one
    // piece.
    for (size_t i = 1; i < cmd.size(); ++i) rest << qstr(cmd[i]);
    // Detached, because an ordinary child process would be tied to a QProcess object in the
    // application that is about to quit.
    QProcess::startDetached(qstr(cmd[0]), rest);
    App::get().terminate();
}

}  // namespace

// A window that already exists is refreshed first, since settings may have changed while it was
// closed. A new one has done this in its constructor.
void show_settings() {
    if (g_window) {
        g_window->refresh();
    } else {
        g_window = new SettingsWindow();
        // Registered only when the window is built; the same window serves every later call, so
        // doing it each time would register it again.
        App::get().quit_check_on_close(g_window);
    }
    g_window->show();
    // show() does nothing for a window that is already visible, so one hidden behind others has to
    // be raised and activated as well.
    g_window->raise();
    g_window->activateWindow();
    if (auto shot = automation::current().shot(automation::Shot::Settings)) {
        g_window->grab().save(qstr(*shot), "PNG");
        std::exit(0);
    }
}

}  // namespace ombix::app::ui
