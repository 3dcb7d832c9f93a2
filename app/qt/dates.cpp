#include "app/qt/dates.hpp"

#include <QDateTime>
#include <QLocale>
#include <memory>
#include <string>
#include <unicode/udat.h>

namespace ombix::app::ui {

namespace {

struct FormatterClose {
    void operator()(UDateFormat* f) const { udat_close(f); }
};

// One formatter per thread and language: making one loads CLDR data, and a
// formatter must not be shared between threads.
UDateFormat* formatter_for(const std::string& locale) {
    thread_local std::string made_for;
    thread_local std::unique_ptr<UDateFormat, FormatterClose> kept;
    if (!kept || made_for != locale) {
        UErrorCode status = U_ZERO_ERROR;
        kept.reset(udat_open(UDAT_SHORT, UDAT_MEDIUM, locale.c_str(), nullptr, -1, nullptr, -1, &status));
        if (U_FAILURE(status)) kept.reset();
        made_for = locale;
    }
    return kept.get();
}

}  // namespace

QString date_time_text(int64_t seconds, uint32_t nanos) {
    const double millis = static_cast<double>(seconds) * 1000.0 + nanos / 1000000;
    const QLocale loc;
    if (UDateFormat* f = formatter_for(loc.name().toStdString())) {
        UChar out[128];
        UErrorCode status = U_ZERO_ERROR;
        const int32_t n = udat_format(f, millis, out, 128, nullptr, &status);
        if (U_SUCCESS(status) && n > 0 && n <= 128)
            return QString::fromUtf16(reinterpret_cast<const char16_t*>(out), n);
    }
    // No ICU data for the language: Qt's own short forms.
    const QDateTime t = QDateTime::fromMSecsSinceEpoch(static_cast<qint64>(millis));
    return loc.toString(t.date(), QLocale::ShortFormat) + " " + loc.toString(t.time(), QLocale::ShortFormat);
}

}  // namespace ombix::app::ui
