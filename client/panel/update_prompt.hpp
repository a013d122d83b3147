// The update prompt: an offered update (the record the update check yields)
// is shown in a dialog, forced or not, and "Go to download" opens its
// address in the browser. What is shown goes through the given hooks, so
// the prompt runs without a screen in tests.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include <qcoro/qcorotask.h>

#include "client/common/record.hpp"

namespace talvane::panel {

// The platform named in the prompt and its texts.
inline constexpr const char* kUpdatePlatform = "Linux";

struct UpdatePromptUi {
  // A message dialog (title, text).
  std::function<QCoro::Task<bool>(std::string title, std::string text)> message;
  // The update dialog; true for "Go to download", anything else refuses.
  std::function<QCoro::Task<bool>(std::string version, std::string platform, std::string body, bool forced)> update;
  // Opens the address in the browser; false when it cannot.
  std::function<bool(const std::string& url)> openUrl;
  std::function<void(const std::string&)> snack;
};

// Only the integer 1, or its text, forces the update.
bool IsForcedUpdate(const Json& record);

// A check the user started says so when nothing newer is offered; an
// automatic one shows nothing then. Failures are shown only to the user.
QCoro::Task<void> CheckUpdateResultHandle(std::optional<Json> record, bool isUser, UpdatePromptUi ui);

// 600 ms after the first frame: when automatic checks are on, the check
// runs and its offer is shown.
inline constexpr std::chrono::milliseconds kAutoCheckDelay{600};
QCoro::Task<void> ScheduleAutoCheckUpdate(std::function<bool()> autoCheck,
                                          std::function<QCoro::Task<std::optional<Json>>()> check, UpdatePromptUi ui,
                                          std::chrono::milliseconds delay = kAutoCheckDelay);

}  // namespace talvane::panel
