// The settings store of the running application: an INI file under
// $XDG_CONFIG_HOME/Ombix/ read and written through QSettings, one value per
// key, absent distinct from any value. Written through at once.
#pragma once

#include <memory>

#include "app/core/prefs.hpp"

namespace ombix::app::ui {

std::shared_ptr<prefs::Store> make_settings_store();

}  // namespace ombix::app::ui
