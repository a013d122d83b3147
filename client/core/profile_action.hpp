// Storing a profile's file: the new text is checked by the core itself
// before it replaces the stored file, so a profile the core refuses is never
// stored and the previous one stays in force. The core's check reads the
// text only; the text a store replaced is kept until an apply proves the
// new one, so that a profile the core refuses to run can be taken back.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <qcoro/qcorotask.h>

#include "client/core/core_controller.hpp"
#include "client/core/download.hpp"
#include "client/core/setup_action.hpp"
#include "client/models/profile.hpp"

namespace talvane::core {

// A profile text the file system did not take; the text to show is what().
class StoreError : public ApplyError {
 public:
  StoreError(const std::string& what, std::error_code code) : ApplyError(what), code_(code) {}
  bool DiskFull() const { return code_ == std::errc::no_space_on_device; }

 private:
  std::error_code code_;
};

class ProfilesAction {
 public:
  ProfilesAction(CoreController& core, Downloader& downloader, std::string homeDir)
      : core_(core), downloader_(downloader), homeDir_(std::move(homeDir)) {}

  std::string ProfilePath(int64_t id) const { return homeDir_ + "/profiles/" + std::to_string(id) + ".yaml"; }

  // Throws ApplyError with the text to show (in the user's language) when
  // the text is no configuration, the core refuses it or it cannot be
  // stored (StoreError). Stores of one profile may overlap (an apply and a
  // periodic update that both download it); each checks its own text.
  QCoro::Task<void> PutProfileText(int64_t id, std::string text);
  // The two halves of PutProfileText, for a caller that stores more of the
  // profile in between: the checked text is written beside the stored file
  // (its path returned) and then takes its place, or is dropped.
  QCoro::Task<std::string> StageProfileText(int64_t id, std::string text);
  void CommitProfileText(int64_t id, const std::string& staged);
  static void DropStaged(const std::string& staged);
  // Downloads url and stores it as above; the response (headers for the
  // subscription information) is returned. An answer past the download
  // limit throws ApplyError too: another address gives the same text.
  QCoro::Task<HttpResponse> UpdateFromUrl(int64_t id, std::string url, std::string userAgent);

  // A store replaced the profile's file and no apply has run the new text.
  bool Unproven(int64_t id) const { return previous_.contains(id); }
  // The core runs the stored text: the one it replaced is dropped.
  void Proven(int64_t id) { previous_.erase(id); }
  // Puts back the text the unproven store replaced; false when there is
  // none or it cannot be written.
  bool RestorePrevious(int64_t id);

 private:
  CoreController& core_;
  Downloader& downloader_;
  std::string homeDir_;
  uint64_t candidates_ = 0;
  // Per profile, the text in force before the stores since the last apply.
  std::map<int64_t, std::string> previous_;
  // Downloads that outlive the action see it gone.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// Why text is no configuration the core could take, in the user's words:
// compressed data, a web page or a list of share links; none otherwise.
std::optional<std::string> NotAConfiguration(const std::string& text);

// Due for the periodic update: auto-update on, an address, and never
// updated or last updated more than its period before now.
bool AutoUpdateDue(const Profile& profile, Instant now);

// Updates the due profiles one at a time, in order; a failure is logged and
// the walk goes on.
QCoro::Task<void> AutoUpdateProfiles(std::vector<Profile> profiles, std::function<QCoro::Task<void>(Profile)> update);

}  // namespace talvane::core
