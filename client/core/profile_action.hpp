// Storing a profile's file: the new text is checked by the core itself
// before it replaces the stored file, so a profile the core refuses is never
// stored and the previous one stays in force.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <qcoro/qcorotask.h>

#include "client/core/core_controller.hpp"
#include "client/core/download.hpp"
#include "client/models/profile.hpp"

namespace talvane::core {

class ProfilesAction {
 public:
  ProfilesAction(CoreController& core, Downloader& downloader, std::string homeDir)
      : core_(core), downloader_(downloader), homeDir_(std::move(homeDir)) {}

  std::string ProfilePath(int64_t id) const { return homeDir_ + "/profiles/" + std::to_string(id) + ".yaml"; }

  // Throws ApplyError with the core's text when it refuses the profile.
  // Stores of one profile may overlap (an apply and a periodic update that
  // both download it); each checks its own text.
  QCoro::Task<void> PutProfileText(int64_t id, std::string text);
  // Downloads url and stores it as above; the response (headers for the
  // subscription information) is returned.
  QCoro::Task<HttpResponse> UpdateFromUrl(int64_t id, std::string url, std::string userAgent);

 private:
  CoreController& core_;
  Downloader& downloader_;
  std::string homeDir_;
  uint64_t candidates_ = 0;
  // Downloads that outlive the action see it gone.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// Due for the periodic update: auto-update on, an address, and never
// updated or last updated more than its period before now.
bool AutoUpdateDue(const Profile& profile, Instant now);

// Updates the due profiles one at a time, in order; a failure is logged and
// the walk goes on.
QCoro::Task<void> AutoUpdateProfiles(std::vector<Profile> profiles, std::function<QCoro::Task<void>(Profile)> update);

}  // namespace talvane::core
