/*
 * Decides what to start from when stored settings or a window size are missing, and resets three
 * settings after each load.
 */
#include "client/models/config.hpp"

namespace talvane {

// 900 by 0 gives 750 by 600: one bad side drops both.
std::pair<double, double> WindowProps::Size() const {
  if (width <= 0 || height <= 0) return {750, 600};
  return {width, height};
}

Config Config::RealFromJson(const Json* document) {
  // No stored document leaves the member defaults, so primaryColor is kDefaultPrimaryColor here,
  // not unset.
  if (document == nullptr || document->is_null()) return Config{};
  // JSON object keys are texts already; anything but an object reads as {}.
  const Json normalised = document->is_object() ? *document : Json::object();
  Config c = FromJson<Config>(normalised);
  if (c.appSettingProps.openLogs || c.appSettingProps.developerMode ||
      c.patchVortaConfig.externalController != ExternalControllerStatus::kClose) {
    c.appSettingProps.openLogs = false;
    c.appSettingProps.developerMode = false;
    c.patchVortaConfig.externalController = ExternalControllerStatus::kClose;
  }
  return c;
}

}  // namespace talvane
