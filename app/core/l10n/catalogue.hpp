// The message tables of the seventeen languages. Each language lives in its
// own source file (app/core/l10n/<code>.cpp) defining one table; a message a
// table leaves empty is shown in English, so a language can be filled in
// without touching the lookup.
#pragma once

#include <array>
#include <string_view>

#include "app/core/l10n/message_ids.hpp"

namespace ombix::app::l10n {

using Messages = std::array<std::string_view, kMessageCount>;

extern const Messages kEnglish;
extern const Messages kNorwegianBokmal;
extern const Messages kGerman;
extern const Messages kSpanish;
extern const Messages kFrench;
extern const Messages kJapanese;
extern const Messages kRussian;
extern const Messages kChineseSimplified;
extern const Messages kItalian;
extern const Messages kPortugueseBrazil;
extern const Messages kDutch;
extern const Messages kSwedish;
extern const Messages kDanish;
extern const Messages kFinnish;
extern const Messages kPolish;
extern const Messages kKorean;
extern const Messages kChineseTraditional;

}  // namespace ombix::app::l10n
