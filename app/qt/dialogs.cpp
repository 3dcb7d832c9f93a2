/*
 * Builds the modal questions, alerts and the folder panel, and turns the user's reaction into
 * plain values. The question and alert functions keep one order: build the dialog in full, offer
 * it to the capture step, which may end the process, then settle an unattended run, and only then
 * call exec(). That order must stay, since exec() blocks until somebody answers. The dialogs live
 * on the stack and own their child widgets, so whatever is read from a field or box has to be read
 * before the function returns.
 */
#include "app/qt/dialogs.hpp"

#include <QCheckBox>
#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDesktopServices>
#include <QFileDialog>
#include <QGridLayout>
#include <QUrl>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <atomic>
#include <cstdlib>

#include "app/core/automation.hpp"
#include "app/core/automation_record.hpp"
#include "app/core/prefs.hpp"
#include "app/qt/application.hpp"
#include "app/qt/text.hpp"
#include "engine/base/utf8.hpp"

namespace ombix::app::ui {

namespace {

// The result tells whether a picture was asked for. With none asked for, the dialog is neither
// shown nor resized, so the caller can go on to use it as usual.
bool draw_into(QWidget* dialog, automation::Shot shot) {
    const auto& path = automation::current().shot(shot);
    if (!path) return false;
    dialog->adjustSize();
    dialog->show();
    // show() only queues part of the work. Running the pending events here lets layout and polish
    // finish, so that grab() draws the dialog as a user would see it.
    QCoreApplication::processEvents();
    dialog->grab().save(qstr(*path), "PNG");
    return true;
}

}  // namespace

// Returns normally when no picture is asked for, so callers simply carry on after it. When it does
// exit, the caller's stack objects are not destroyed.
void capture_and_exit(QWidget* dialog, automation::Shot shot) {
    if (draw_into(dialog, shot)) std::exit(0);
}

void capture_progress_once(QWidget* window, double fraction) {
    static std::atomic<bool> captured{false};
    // A fraction of exactly 0.3 is still too early, 0.31 is enough.
    if (fraction <= 0.3) return;
    // The path is tested before the flag is exchanged, so a run without a picture never uses the
    // flag up. The exchange lets one caller through, even if several windows report progress.
    if (auto shot = automation::current().shot(automation::Shot::Progress); shot && !captured.exchange(true))
        window->grab().save(qstr(*shot), "PNG");
}

std::optional<std::string> ask_password_with(QWidget* parent, const QString& message, const QString& info,
                                             l10n::MessageId reject, automation::Shot screenshot, bool give_up) {
    QDialog d(parent);
    // The form label "Password:" is the title, without its colon.
    QString caption = qtext(l10n::msg::kPassword).trimmed();
    // Handles the ASCII and the full-width colon, and a space before either. "Mot de passe :"
    // loses the colon, then the space, and stops at the "e". The empty test comes first because
    // back() needs at least one character.
    while (!caption.isEmpty() && (caption.back() == ':' || caption.back() == QChar(0xFF1A) ||
                                  caption.back().isSpace()))
        caption.chop(1);
    d.setWindowTitle(caption);
    auto* form = new QFormLayout(&d);
    // Wrapped lines get a width to wrap at, and the dialog is sized from
    // them once laid out (below).
    auto* title = new QLabel(message, &d);
    QFont f = title->font();
    f.setBold(true);
    title->setFont(f);
    // The message is shown literally, so a "<" in it is not taken for markup.
    title->setTextFormat(Qt::PlainText);
    title->setWordWrap(true);
    title->setMinimumWidth(360);
    form->addRow(title);
    auto* explain = new QLabel(info, &d);
    explain->setWordWrap(true);
    explain->setMinimumWidth(360);
    form->addRow(explain);
    auto* field = new QLineEdit(&d);
    field->setEchoMode(QLineEdit::Password);
    field->setMinimumWidth(260);
    form->addRow(field);
    auto* buttons = new QDialogButtonBox(&d);
    // As the default button, OK is also what Enter in the password field presses.
    buttons->addButton(qtext(l10n::msg::kOK), QDialogButtonBox::AcceptRole)->setDefault(true);
    buttons->addButton(qtext(reject), QDialogButtonBox::RejectRole);
    QObject::connect(buttons, &QDialogButtonBox::accepted, &d, &QDialog::accept);
    QObject::connect(buttons, &QDialogButtonBox::rejected, &d, &QDialog::reject);
    form->addRow(buttons);
    field->setFocus();
    // The least height is what the wrapped lines need: a layout's own
    // minimum counts each as one line, and a window manager that shrinks
    // the dialog to it squeezes the explanation into the bold line. The
    // layout's default constraint keeps this explicit minimum.
    d.adjustSize();
    // Needs the width that adjustSize() has just set. heightForWidth() gives -1 for a layout whose
    // height does not depend on its width; the size hint is used then.
    const int needed = d.layout()->heightForWidth(d.width());
    d.setMinimumHeight(needed > 0 ? needed : d.sizeHint().height());
    capture_and_exit(&d, screenshot);
    if (unattended()) {
        // Test runs may script the answer; otherwise nobody answers.
        if (give_up) return std::nullopt;
        return automation::current().answer_password;
    }
    // Escape and closing the window count as rejection too. That gives no value, while OK on an
    // empty field gives an empty string, and callers must keep the two apart.
    if (d.exec() != QDialog::Accepted) return std::nullopt;
    return utf8(field->text());
}

// `wrong` changes only the bold line. As `give_up` is false here, an unattended run gets the
// scripted password on a repeated question as well; a caller that wants to stop after a refusal
// has to use ask_password_with.
std::optional<std::string> ask_password(QWidget* parent, bool wrong) {
    return ask_password_with(parent,
                             qtext(wrong ? l10n::msg::kWrongPasswordTryAgain : l10n::msg::kThisArchiveIsProtectedWith),
                             qtext(l10n::msg::kEnterThePasswordToSee), l10n::msg::kCancel49,
                             automation::Shot::Password, false);
}

namespace {

// Whatever is neither Replace nor KeepBoth becomes Skip.
ConflictAnswer scripted_conflict(const automation::ConflictScript& c) {
    using C = automation::ConflictScript::Choice;
    return ConflictAnswer{c.choice == C::Replace    ? ConflictChoice::Replace
                          : c.choice == C::KeepBoth ? ConflictChoice::KeepBoth
                                                    : ConflictChoice::Skip,
                          c.apply_to_all};
}

}  // namespace

ConflictAnswer ask_conflict(QWidget* parent, const std::string& existing_path) {
    // Only the last component is shown: in "/a/b/c.txt" the last slash is at 4, so the name starts
    // at 5 and is "c.txt". A path without a slash is shown whole.
    size_t slash = existing_path.rfind('/');
    std::string name = slash == std::string::npos ? existing_path : existing_path.substr(slash + 1);
    QMessageBox box(parent);
    box.setIcon(QMessageBox::Warning);
    box.setText(qstr(l10n::fill(l10n::text(l10n::msg::kNameAlreadyExists), "{name}", utf8::lossy(name))));
    box.setInformativeText(qtext(l10n::msg::kReplaceItSkipItOr));
    // One role for all three keeps them in this order.
    QPushButton* replace = box.addButton(qtext(l10n::msg::kReplace), QMessageBox::ActionRole);
    // No pointer is kept for Skip, because the evaluation below treats each result other than the
    // two kept buttons as Skip.
    box.addButton(qtext(l10n::msg::kSkip), QMessageBox::ActionRole);
    QPushButton* keep = box.addButton(qtext(l10n::msg::kKeepBoth), QMessageBox::ActionRole);
    box.setDefaultButton(replace);
    // Made without a parent: setCheckBox() hands it to the message box, which deletes it. The
    // pointer stays good for reading the state after exec().
    auto* all = new QCheckBox(qtext(l10n::msg::kApplyToAll));
    box.setCheckBox(all);
    capture_and_exit(&box, automation::Shot::Conflict);
    if (unattended()) {
        if (const auto& v = automation::current().answer_conflict) return scripted_conflict(*v);
        // With no scripted answer, skipping is applied to all items, so the job can go on without
        // asking for each one.
        return ConflictAnswer{ConflictChoice::Skip, true};
    }
    box.exec();
    ConflictAnswer a;
    // The value exec() returns has no useful meaning for custom buttons, so the clicked button
    // itself is compared.
    a.choice = box.clickedButton() == replace ? ConflictChoice::Replace
               : box.clickedButton() == keep  ? ConflictChoice::KeepBoth
                                              : ConflictChoice::Skip;
    a.apply_to_all = all->isChecked();
    return a;
}

namespace {

// Shared by the three alert functions, so that a captured picture shows the same alert as the
// screen does.
void fill_alert(QMessageBox& box, AlertStyle style, const QString& message, const QString& informative) {
    box.setIcon(style == AlertStyle::Critical   ? QMessageBox::Critical
                : style == AlertStyle::Warning  ? QMessageBox::Warning
                                                : QMessageBox::Information);
    box.setText(message);
    if (!informative.isEmpty()) box.setInformativeText(informative);
    box.addButton(qtext(l10n::msg::kOK), QMessageBox::AcceptRole);
}

}  // namespace

bool draw_alert(QWidget* parent, AlertStyle style, const QString& message, const QString& informative,
                automation::Shot capture) {
    // Checked before the box is built, so an ordinary run does not construct an alert for nothing.
    if (!automation::current().has(capture)) return false;
    QMessageBox box(parent);
    fill_alert(box, style, message, informative);
    bool drawn = draw_into(&box, capture);
    // The process goes on after this picture, so the box must not stay on screen while the caller
    // finishes.
    box.hide();
    return drawn;
}

void capture_alert(QWidget* parent, AlertStyle style, const QString& message, const QString& informative,
                   automation::Shot capture) {
    if (!automation::current().has(capture)) return;
    QMessageBox box(parent);
    fill_alert(box, style, message, informative);
    capture_and_exit(&box, capture);
}

void show_alert(QWidget* parent, AlertStyle style, const QString& message, const QString& informative,
                automation::Shot capture) {
    QMessageBox box(parent);
    fill_alert(box, style, message, informative);
    // Capture goes before the unattended branch: with a picture asked for, even a critical alert
    // ends the run here with status 0 instead of failing it.
    capture_and_exit(&box, capture);
    if (unattended()) {
        // Warnings and news are told and the run goes on; an error ends it.
        QString all = informative.isEmpty() ? message : message + "\n" + informative;
        if (style != AlertStyle::Critical) {
            automation::write_line(utf8(all));
            return;
        }
        fail_unattended(all);
    }
    box.exec();
}

namespace fs = std::filesystem;

std::optional<ExtractDestination> choose_extract_destination(QWidget* parent, const std::string& archive) {
    QFileDialog dialog(parent, qtext(l10n::msg::kExtract117));
    dialog.setFileMode(QFileDialog::Directory);
    dialog.setOption(QFileDialog::ShowDirsOnly, true);
    // The extra check box needs Qt's own dialog; a platform dialog has no widget layout to add it
    // to.
    dialog.setOption(QFileDialog::DontUseNativeDialog, true);
    dialog.setLabelText(QFileDialog::Accept, qtext(l10n::msg::kExtract117));
    fs::path parent_folder = fs::path(archive).parent_path();
    // 2 starts in the fixed folder, 1 in the archive's own, and other values in the last one used.
    // With 1, "/home/u/a.zip" starts in "/home/u", and a bare "a.zip" in "/". If the chosen
    // preference holds no value, the dialog keeps its own start folder.
    int64_t start = prefs::integer(prefs::key::kExtractDestination);
    std::optional<std::string> from = start == 2 ? prefs::string(prefs::key::kFixedExtractFolder)
                                      : start == 1
                                          ? std::optional<std::string>(parent_folder.empty() ? "/" : parent_folder.string())
                                          : prefs::string(prefs::key::kLastExtractFolder);
    if (from) dialog.setDirectory(qstr(utf8::lossy(*from)));
    auto* into = new QCheckBox(qtext(l10n::msg::kIntoAFolderNamedAfter), &dialog);
    into->setChecked(prefs::bool_or(prefs::key::kExtractIntoFolder, prefs::kDefaultExtractIntoFolder));
    // rowCount() is the first row below the existing ones, and a column span of -1 stretches the
    // box to the right edge.
    if (auto* grid = qobject_cast<QGridLayout*>(dialog.layout())) grid->addWidget(into, grid->rowCount(), 0, 1, -1);
    // There is no scripted answer for a folder, so an unattended run has to end before exec()
    // could block it.
    if (unattended()) fail_unattended(qtext(l10n::msg::kExtract117));
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return std::nullopt;
    ExtractDestination d{utf8(dialog.selectedFiles().first()), into->isChecked()};
    // Saved whichever start setting is active, so a later switch to the last used folder finds a
    // current one. A cancelled dialog has returned above and changes neither preference.
    prefs::set_string(prefs::key::kLastExtractFolder, d.folder);
    prefs::set_bool(prefs::key::kExtractIntoFolder, d.into_folder);
    return d;
}

// Selects the items in the file manager, or opens their folder where no
// file manager answers the desktop's ShowItems call.
void show_in_file_manager(const std::vector<fs::path>& items, const fs::path& folder) {
    QDBusConnection bus = QDBusConnection::sessionBus();
    // The connection is tested before its interface, which is null on a bus that is not connected.
    if (!items.empty() && bus.isConnected() && bus.interface() &&
        bus.interface()->isServiceRegistered("org.freedesktop.FileManager1")) {
        QStringList uris;
        for (const fs::path& p : items) uris << QUrl::fromLocalFile(qstr(p.string())).toString();
        QDBusMessage m = QDBusMessage::createMethodCall("org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                                                        "org.freedesktop.FileManager1", "ShowItems");
        // ShowItems takes two arguments, the list of URIs and a startup id; both must be there for
        // the signature to match.
        m << uris << QString();
        // send() queues the message without waiting for a reply. True means that it went out, not
        // that a window has opened.
        if (bus.send(m)) return;
    }
    QDesktopServices::openUrl(QUrl::fromLocalFile(qstr(folder.string())));
}

}  // namespace ombix::app::ui
