/*
 * Builds the About window and the plain-text document windows on first request, keeps them hidden
 * after closing, and shows the same ones again. Both kinds go through the same steps: look up the
 * stored window, build and store it if missing, register the quit check once, bring it up, then
 * perhaps save a picture and exit. The buttons of the About window lead into the text windows. The
 * stored pointers have no lock, so calls belong on the GUI thread.
 */
#include "app/qt/about_window.hpp"

#include <QApplication>
#include <QDesktopServices>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QPushButton>
#include <QShortcut>
#include <QUrl>
#include <QVBoxLayout>
#include <algorithm>
#include <cstdlib>
#include <map>
#include <string>

#include "app/core/about.hpp"
#include "app/core/automation.hpp"
#include "app/core/automation_record.hpp"
#include "app/qt/application.hpp"
#include "app/qt/text.hpp"

namespace ombix::app::ui {

namespace {

namespace msg = l10n::msg;

// Stays valid after the window closes, because WA_DeleteOnClose is off and closing only hides it.
QWidget* g_about = nullptr;
// One window per document name, never removed.
std::map<std::string, QWidget*, std::less<>>& text_windows() {
    // std::less<> lets find() take a string_view without building a std::string first.
    static std::map<std::string, QWidget*, std::less<>> windows;
    return windows;
}

// Escape closes these windows, as it closes Settings.
void close_on_escape(QWidget* w) {
    auto* esc = new QShortcut(QKeySequence(Qt::Key_Escape), w);
    esc->setContext(Qt::WindowShortcut);
    QObject::connect(esc, &QShortcut::activated, w, &QWidget::close);
}

// Does nothing unless a picture was asked for; otherwise it does not return, so callers must
// finish their own work before calling it.
void capture_and_exit_if(QWidget* w, automation::Shot which) {
    if (const auto& shot = automation::current().shot(which)) {
        w->grab().save(qstr(*shot), "PNG");
        std::exit(0);
    }
}

// show() alone leaves a window that is already open behind the others, so it is also raised and
// activated.
void bring_up(QWidget* w) {
    w->show();
    w->raise();
    w->activateWindow();
}

// The 292 pixels are the window's 340 less the two side margins of 24. Word wrap, font and width
// must be settled before the height is asked for, since heightForWidth depends on them.
QLabel* wrapping_label(const QString& text, QWidget* parent) {
    auto* l = new QLabel(text, parent);
    l->setWordWrap(true);
    l->setAlignment(Qt::AlignHCenter);
    l->setTextInteractionFlags(Qt::TextSelectableByMouse);
    l->setFixedWidth(292);
    // A fixed-size layout does not ask a wrapping label for its height at
    // this width, so a second line would be cut off.
    l->setFixedHeight(l->heightForWidth(292));
    return l;
}

QWidget* build_about() {
    auto* w = new QWidget(nullptr, Qt::Window | Qt::WindowCloseButtonHint | Qt::WindowTitleHint);
    w->setWindowTitle(qtext(msg::kAboutOmbix134));
    close_on_escape(w);
    w->setAttribute(Qt::WA_DeleteOnClose, false);

    auto* icon = new QLabel(w);
    QIcon app_icon = QApplication::windowIcon();
    if (app_icon.isNull()) app_icon = QIcon::fromTheme("package-x-generic");
    icon->setPixmap(app_icon.pixmap(96, 96));
    icon->setFixedSize(96, 96);

    auto* name = new QLabel("Ombix", w);
    QFont bold = name->font();
    bold.setBold(true);
    bold.setPointSize(20);
    name->setFont(bold);

    std::string version = utf8(QCoreApplication::applicationVersion());
    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(8);
    auto* changelog = new QPushButton(qtext(msg::kChangelog130), w);
    auto* licences = new QPushButton(qtext(msg::kThirdPartyLicences139), w);
    // With w as context, the connection ends with the window.
    QObject::connect(changelog, &QPushButton::clicked, w, [] { show_changelog(); });
    QObject::connect(licences, &QPushButton::clicked, w,
                     [] { show_text_window(about::kLicences, msg::kThirdPartyLicences140); });
    // Equal stretches at both ends keep the pair of buttons centred.
    buttons->addStretch(1);
    buttons->addWidget(changelog);
    buttons->addWidget(licences);
    buttons->addStretch(1);

    auto* stack = new QVBoxLayout(w);
    stack->setContentsMargins(24, 20, 24, 20);
    stack->setSpacing(10);
    stack->addWidget(icon, 0, Qt::AlignHCenter);
    stack->addWidget(name, 0, Qt::AlignHCenter);
    stack->addWidget(wrapping_label(qstr(about::version_line(version, version)), w), 0, Qt::AlignHCenter);
    stack->addWidget(wrapping_label(qtext(msg::kAFastLightweightArchiveManager), w), 0, Qt::AlignHCenter);
    stack->addWidget(wrapping_label(qtext(msg::kCopyright2026TheOmbixDevelopers), w), 0, Qt::AlignHCenter);
    stack->addWidget(wrapping_label(qtext(msg::kRARArchivesAreReadWith), w), 0, Qt::AlignHCenter);
    stack->addLayout(buttons);
    // The donation page is a build setting; a build without one shows no
    // button, and an address that is no URL does nothing.
    const QString donation = QStringLiteral(OMBIX_DONATION_URL);
    if (!donation.isEmpty()) {
        auto* donate = new QPushButton(qtext(msg::kSupportOmbixWithADonation), w);
        // Captures the address by value, as the local is gone when the click comes. The scheme
        // test also stops text such as "example/page", which parses as a valid relative URL.
        QObject::connect(donate, &QPushButton::clicked, w, [donation] {
            QUrl url(donation, QUrl::StrictMode);
            if (url.isValid() && !url.scheme().isEmpty()) QDesktopServices::openUrl(url);
        });
        stack->addWidget(donate, 0, Qt::AlignHCenter);
    }
    // Holds the window at the layout's size hint, so the user cannot resize it.
    stack->setSizeConstraint(QLayout::SetFixedSize);
    w->setMinimumWidth(340);
    return w;
}

}  // namespace

// The quit check is added only when the window is built; adding it at each show would stack event
// filters and post several checks per close.
void show_about() {
    if (!g_about) {
        g_about = build_about();
        App::get().quit_check_on_close(g_about);
    }
    bring_up(g_about);
    capture_and_exit_if(g_about, automation::Shot::About);
}

void show_changelog() {
    show_text_window(about::changelog_for(l10n::current_language()), msg::kChangelog131);
}

// The file name is the key, so the title counts only on the first call for a document; later calls
// bring up the window as first built.
void show_text_window(std::string_view file_name, l10n::MessageId title) {
    auto& windows = text_windows();
    auto found = windows.find(file_name);
    QWidget* w = found == windows.end() ? nullptr : found->second;
    if (!w) {
        w = new QPlainTextEdit();
        auto* text = static_cast<QPlainTextEdit*>(w);
        text->setWindowTitle(qtext(title));
        close_on_escape(text);
        text->setAttribute(Qt::WA_DeleteOnClose, false);
        text->setReadOnly(true);
        text->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
        // Wrapped text needs no sideways scrolling; the branch for notices below turns it back on.
        text->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        text->document()->setDocumentMargin(10);
        if (about::is_changelog(file_name)) {
            QFont f = QApplication::font();
            f.setPointSize(13);
            text->setFont(f);
        } else {
            QFont f = QFontDatabase::systemFont(QFontDatabase::FixedFont);
            f.setPointSize(11);
            text->setFont(f);
        }
        text->setPlainText(qstr(about::document_text(about::resource_dir(), file_name)));
        text->resize(640, 520);
        if (!about::is_changelog(file_name)) {
            // The notices come wrapped as their authors set them: wrapping
            // them again at the window's edge breaks every line in two.
            // The window is made wide enough for the longest line.
            text->setLineWrapMode(QPlainTextEdit::NoWrap);
            text->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
            // Measured after the font and text are set, since both decide the width. An empty
            // document gives 0 and keeps the 640 minimum.
            int widest = 0;
            for (const QString& line : text->toPlainText().split('\n'))
                widest = std::max(widest, text->fontMetrics().horizontalAdvance(line));
            // Width taken by everything but the text. With a frame of 1 and a scroll bar of 14, it
            // is 20 + 2 + 14 + 4 = 40: a longest line of 700 gives a window of 740, one of 500
            // stays at 640.
            const int chrome = 2 * static_cast<int>(text->document()->documentMargin()) + 2 * text->frameWidth() +
                               text->verticalScrollBar()->sizeHint().width() + 4;
            text->resize(std::max(640, widest + chrome), 520);
        }
        // The key is copied into a string because the map outlives the caller's view.
        windows.emplace(std::string(file_name), w);
        App::get().quit_check_on_close(w);
    }
    bring_up(w);
    capture_and_exit_if(w, automation::Shot::Text);
}

}  // namespace ombix::app::ui
