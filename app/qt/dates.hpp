// Dates as the window shows them: the medium date style and the short time
// style of the language shown, in the local time zone ("Dec 16, 2026,
// 12:29 AM", "16.12.2026, 00:29", "2026/12/16 0:29"). Qt's locale has only
// short and long forms, so the styles come from ICU, whose CLDR data
// Qt itself uses.
#pragma once

#include <QString>
#include <cstdint>

namespace ombix::app::ui {

// Seconds and nanoseconds since 1970, in the default QLocale's language.
QString date_time_text(int64_t seconds, uint32_t nanos);

}  // namespace ombix::app::ui
