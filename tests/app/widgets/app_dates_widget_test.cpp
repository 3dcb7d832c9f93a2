// Dates in the list and the Info window: the medium date style and the
// short time style of the language shown.
#include <gtest/gtest.h>

#include <QLocale>

#include "app/qt/dates.hpp"

namespace ombix::app::ui {
namespace {

TEST(DateTexts, MediumDateAndShortTimeInTheLanguageShown) {
    // Noon UTC on 5 March 2026: the same day in any time zone of the tests.
    const int64_t noon = 1772712000;
    struct Case {
        const char* locale;
        const char* date;
    };
    const Case cases[] = {
        {"en_US", "Mar 5, 2026"},
        {"de_DE", "05.03.2026"},
        {"ja_JP", "2026/03/05"},
        {"ru_RU", "5 мар. 2026 г."},
        {"fr_FR", "5 mars 2026"},
    };
    const QLocale kept;
    for (const Case& c : cases) {
        QLocale::setDefault(QLocale(QString::fromLatin1(c.locale)));
        // CLDR puts no-break spaces inside some dates ("2026\u00a0г.").
        QString text = date_time_text(noon, 0);
        text.replace(QChar(0x00a0), QChar(' ')).replace(QChar(0x202f), QChar(' '));
        EXPECT_TRUE(text.startsWith(QString::fromUtf8(c.date))) << c.locale << ": " << text.toStdString();
        // The short time follows: hours and minutes, no seconds.
        EXPECT_EQ(text.count(QChar(':')), 1) << c.locale << ": " << text.toStdString();
    }
    QLocale::setDefault(kept);
}

}  // namespace
}  // namespace ombix::app::ui
