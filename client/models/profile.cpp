/*
 * Reads usage figures from a subscription header and keeps the profile list consistent when
 * entries are found, refreshed or added. The functions work on copies and return the result, so
 * the caller has to store it. CopyAndAddProfile leans on GetOverwriteLabel, calling it repeatedly
 * until the label is free.
 */
#include "client/models/profile.hpp"

#include <algorithm>
#include <cctype>

#include "client/common/lenient_int.hpp"
#include "client/common/utils.hpp"

namespace talvane {

SubscriptionInfo SubscriptionInfo::FromHeader(const std::optional<std::string>& header) {
  SubscriptionInfo info;
  if (!header) return info;
  OrderedMap<std::string, std::optional<int64_t>> values;
  size_t start = 0;
  const std::string& h = *header;
  for (;;) {
    const size_t semi = h.find(';', start);
    const std::string piece = utils::AsciiTrimmed(h.substr(start, semi == std::string::npos ? std::string::npos : semi - start));
    const size_t eq = piece.find('=');
    if (eq != std::string::npos) {
      // The value ends at a second equals sign, so "total=5=6" reads as 5. A piece without any
      // equals sign is ignored.
      const size_t eq2 = piece.find('=', eq + 1);
      const std::string key = piece.substr(0, eq);
      const std::string value = piece.substr(eq + 1, eq2 == std::string::npos ? std::string::npos : eq2 - eq - 1);
      values.Set(key, ParseWholeNumber(value));
    }
    if (semi == std::string::npos) break;
    start = semi + 1;
  }
  auto get = [&](const char* key) -> int64_t {
    const auto* v = values.Find(key);
    // A missing key and a value that did not parse both count as 0.
    return v && *v ? **v : 0;
  };
  info.upload = get("upload");
  info.download = get("download");
  info.total = get("total");
  info.expire = get("expire");
  return info;
}

// The pointer leads into the caller's vector and is lost once that vector is changed or destroyed.
const Profile* GetProfile(const std::vector<Profile>& profiles, std::optional<int64_t> id) {
  if (!id) return nullptr;
  for (const auto& p : profiles)
    if (p.id == *id) return &p;
  return nullptr;
}

Profile WithDownload(Profile stored, const Profile& downloaded) {
  stored.url = downloaded.url;
  if (stored.label.empty()) stored.label = downloaded.label;
  stored.subscriptionInfo = downloaded.subscriptionInfo;
  stored.lastUpdateDate = downloaded.lastUpdateDate;
  return stored;
}

std::string GetOverwriteLabel(const std::string& label) {
  // "name(3)" becomes "name(4)"; anything else gets "(1)".
  if (!label.empty() && label.back() == ')') {
    const size_t open = label.rfind('(');
    // At least one character must stand between the brackets, so "a()" becomes "a()(1)".
    if (open != std::string::npos && open + 2 < label.size()) {
      const std::string digits = label.substr(open + 1, label.size() - open - 2);
      // Fewer than 18 digits always fit std::stoll, also after adding one; a longer number counts
      // as plain text and gets "(1)" appended.
      if (std::all_of(digits.begin(), digits.end(), [](unsigned char c) { return std::isdigit(c); }) &&
          digits.size() < 18)
        return label.substr(0, open) + "(" + std::to_string(std::stoll(digits) + 1) + ")";
    }
  }
  return label + "(1)";
}

std::pair<std::vector<Profile>, Profile> CopyAndAddProfile(const std::vector<Profile>& profiles,
                                                            const Profile& profile) {
  auto taken = [&](const std::string& label) {
    // The profile's own entry is left out, or saving it again under its unchanged label would
    // rename it.
    return std::any_of(profiles.begin(), profiles.end(),
                       [&](const Profile& p) { return p.id != profile.id && p.label == label; });
  };
  std::string label = profile.label;
  for (;;) {
    // The comparison uses the trimmed label, or the id for a blank one. With "a" and "a(1)" both
    // taken by others, "a" becomes "a(1)" and then "a(2)".
    std::string effective = utils::AsciiTrimmed(label);
    if (effective.empty()) effective = std::to_string(profile.id);
    if (!taken(effective)) break;
    label = GetOverwriteLabel(effective);
  }
  // The label is stored as given when it was free at once, so a blank one stays blank and the id
  // serves only for the comparison.
  Profile stored = With(profile, &Profile::label, label);
  std::vector<Profile> out = profiles;
  auto it = std::find_if(out.begin(), out.end(), [&](const Profile& p) { return p.id == profile.id; });
  if (it != out.end())
    *it = stored;
  else
    out.push_back(stored);
  return {std::move(out), std::move(stored)};
}

}  // namespace talvane
