// Texts between the core's UTF-8 strings and Qt: catalogue messages in the
// current language as QStrings.
#pragma once

#include <QString>
#include <string>
#include <string_view>

#include "app/core/l10n.hpp"

namespace ombix::app::ui {

inline QString qstr(std::string_view s) { return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())); }
inline QString qtext(l10n::MessageId id) { return qstr(l10n::text(id)); }
inline std::string utf8(const QString& s) { return s.toUtf8().toStdString(); }

}  // namespace ombix::app::ui
