// What the settings pages need of the desktop program beyond the views'
// services: the user's update check, the full reset, the build's
// pre-release flag and the loopback tool. Each hook may be absent (the
// screenshots, the view tests); the pages then leave that step out.
#pragma once

#include <functional>
#include <string>

#include <qcoro/qcorotask.h>

namespace talvane::views {

struct SettingsHooks {
  // Runs the update check and shows its outcome as a check the user
  // started (the "latest version" dialog when nothing newer is offered).
  std::function<QCoro::Task<void>()> checkUpdate;
  // Deletes every preference, the database and the profiles, then exits.
  std::function<QCoro::Task<void>()> clearData;
  // Deletes the files of profiles and scripts that are no longer stored.
  std::function<QCoro::Task<void>()> pruneCache;
  // Starts a program elevated; false when it could not be started.
  std::function<bool(const std::string& file, const std::string& parameters)> runAs;
  // The folder of the running program.
  std::string programDir;
  bool preRelease = false;
};

}  // namespace talvane::views
