// Profiles (a subscription or a local configuration) and their usage figures.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "client/models/enums.hpp"

namespace talvane {

struct SubscriptionInfo {
  int64_t upload = 0;
  int64_t download = 0;
  int64_t total = 0;
  int64_t expire = 0;

  static constexpr std::string_view kName = "SubscriptionInfo";
  static constexpr auto Fields() {
    return std::make_tuple(Field("upload", &SubscriptionInfo::upload), Field("download", &SubscriptionInfo::download),
                           Field("total", &SubscriptionInfo::total), Field("expire", &SubscriptionInfo::expire));
  }
  TALVANE_RECORD(SubscriptionInfo)

  // The record of a subscription-userinfo header value (all zeros for none).
  static SubscriptionInfo FromHeader(const std::optional<std::string>& header);
};

struct Profile {
  int64_t id = 0;
  std::string label;
  std::optional<std::string> currentGroupName;
  std::string url;
  std::optional<Instant> lastUpdateDate;
  std::chrono::microseconds autoUpdateDuration{0};
  std::optional<SubscriptionInfo> subscriptionInfo;
  bool autoUpdate = true;
  StringMap selectedMap;
  StringSet unfoldSet;
  OverwriteType overwriteType = OverwriteType::kStandard;
  std::optional<int64_t> scriptId;
  std::optional<int64_t> order;

  static constexpr std::string_view kName = "Profile";
  static constexpr auto Fields() {
    using P = Profile;
    return std::make_tuple(Field("id", &P::id, kRequired), Field("label", &P::label),
                           Field("currentGroupName", &P::currentGroupName), Field("url", &P::url),
                           Field("lastUpdateDate", &P::lastUpdateDate),
                           Field("autoUpdateDuration", &P::autoUpdateDuration, kRequired),
                           Field("subscriptionInfo", &P::subscriptionInfo), Field("autoUpdate", &P::autoUpdate),
                           Field("selectedMap", &P::selectedMap), Field("unfoldSet", &P::unfoldSet),
                           Field("overwriteType", &P::overwriteType), Field("scriptId", &P::scriptId),
                           Field("order", &P::order));
  }
  TALVANE_RECORD(Profile)

  // The key under which the client marks the profile as being updated.
  std::string UpdatingKey() const { return "profile_" + std::to_string(id); }
};

// The first profile with that id, or none.
const Profile* GetProfile(const std::vector<Profile>& profiles, std::optional<int64_t> id);

// What a download brought (the address, the label the profile had none
// of, the usage and the time) over the profile as stored now: the choices
// the user made while it downloaded stay.
Profile WithDownload(Profile stored, const Profile& downloaded);

// A label after another: "(1)" appended, or a trailing "(n)" raised by one.
std::string GetOverwriteLabel(const std::string& label);

// A copy of the list with the profile replacing the one of the same id (else
// appended) under a label no other profile has; also the profile as stored.
std::pair<std::vector<Profile>, Profile> CopyAndAddProfile(const std::vector<Profile>& profiles,
                                                            const Profile& profile);

}  // namespace talvane
