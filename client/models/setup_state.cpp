/*
 * Compares two setup states field by field and stops at the first difference that counts: the
 * profile and its update time, then the inputs for the overwrite type, then the DNS override.
 */
#include "client/models/setup_state.hpp"

namespace talvane {

bool NeedSetup(const SetupState& next, const std::optional<SetupState>& last) {
  if (!last) return false;
  if (next.profileId != last->profileId || next.profileLastUpdateDate != last->profileLastUpdateDate) return true;
  const bool scriptChanged = !(next.script == last->script);
  const bool addedRulesChanged = !(next.addedRules == last->addedRules);
  if (next.overwriteType == last->overwriteType) {
    switch (next.overwriteType) {
      case OverwriteType::kScript:
        if (scriptChanged) return true;
        break;
      case OverwriteType::kStandard:
        if (addedRulesChanged) return true;
        break;
      case OverwriteType::kCustom:
        if (!(next.rules == last->rules) || !(next.proxyGroups == last->proxyGroups)) return true;
        break;
    }
  } else if (addedRulesChanged || scriptChanged) {
    return true;
  }
  if (next.overrideDns != last->overrideDns) return true;
  // The flags are equal by now, so a DNS change counts only while the override is on.
  return next.overrideDns && last->overrideDns && !(next.dns == last->dns);
}

}  // namespace talvane
