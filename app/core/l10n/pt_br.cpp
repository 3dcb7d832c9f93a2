// Brazilian Portuguese: not translated yet; every message falls back to English.
#include "app/core/l10n/catalogue.hpp"

namespace ombix::app::l10n {

extern const Messages kPortugueseBrazil = {};

}  // namespace ombix::app::l10n
