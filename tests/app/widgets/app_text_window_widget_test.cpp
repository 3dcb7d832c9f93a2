// The licences window: the notices keep the lines their authors wrapped,
// each shown whole on one line of a window wide enough for the longest.
// Escape closes it, the About window and the change log, as it closes
// Settings.
#include <gtest/gtest.h>

#include <QApplication>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextLayout>

#include "app/core/about.hpp"
#include "app/core/l10n/message_ids.hpp"
#include "app/qt/about_window.hpp"
#include "app/qt/text.hpp"
#include "widget_support.hpp"

namespace ombix::test {
namespace {

TEST(TextWindowWidgets, LicencesAreNotWrappedAgain) {
    qt();
    app::ui::show_text_window(app::about::kLicences, app::l10n::msg::kThirdPartyLicences140);
    QPlainTextEdit* text = nullptr;
    for (QWidget* w : QApplication::topLevelWidgets())
        if (auto* t = qobject_cast<QPlainTextEdit*>(w); t && t->isVisible()) text = t;
    ASSERT_TRUE(text);
    QTest::qWait(50);
    ASSERT_GT(text->document()->blockCount(), 20);
    for (QTextBlock b = text->document()->begin(); b.isValid(); b = b.next())
        ASSERT_LE(b.layout()->lineCount(), 1) << b.text().toStdString();
    // Wide enough for the longest line: nothing to scroll sideways.
    EXPECT_EQ(text->horizontalScrollBar()->maximum(), 0);
    text->close();
}

QWidget* shown_window(const QString& title) {
    for (QWidget* w : QApplication::topLevelWidgets())
        if (w->isVisible() && w->windowTitle() == title) return w;
    return nullptr;
}

TEST(TextWindowWidgets, EscapeClosesAboutChangelogAndLicences) {
    qt();
    namespace msg = app::l10n::msg;
    const struct {
        void (*show)();
        app::l10n::MessageId title;
    } windows[] = {
        {[] { app::ui::show_about(); }, msg::kAboutOmbix134},
        {[] { app::ui::show_changelog(); }, msg::kChangelog131},
        {[] { app::ui::show_text_window(app::about::kLicences, msg::kThirdPartyLicences140); },
         msg::kThirdPartyLicences140},
    };
    for (const auto& c : windows) {
        const QString title = app::ui::qtext(c.title);
        SCOPED_TRACE(title.toStdString());
        c.show();
        QWidget* w = shown_window(title);
        ASSERT_TRUE(w);
        QApplication::setActiveWindow(w);
        QTest::keyClick(w, Qt::Key_Escape);
        EXPECT_FALSE(w->isVisible());
    }
}

}  // namespace
}  // namespace ombix::test
