// Polish: not translated yet; every message falls back to English.
#include "app/core/l10n/catalogue.hpp"

namespace ombix::app::l10n {

extern const Messages kPolish = {};

}  // namespace ombix::app::l10n
