// T(): the texts of the language current at each call. The accessor holds no
// state, so a fresh one is as good as the loaded one and works before a load.
#pragma once

#include "client/l10n/app_localizations.hpp"

namespace talvane {

inline l10n::AppLocalizations T() { return {}; }

}  // namespace talvane
