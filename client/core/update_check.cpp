/*
 * Turns update information into an offer, or into nothing. CheckForUpdate awaits the caller's
 * fetch and hands the JSON to UpdateOffer, which picks the fields, compares the versions and
 * builds the offer. Exceptions in either step end as an empty result, so a caller cannot tell a
 * failure from having no update.
 */
#include "client/core/update_check.hpp"

#include <algorithm>

#include "client/common/lenient_int.hpp"
#include "client/common/utils.hpp"

namespace talvane::core {

namespace {

// A missing key and a null count the same. A value that is no string comes back as its JSON text,
// so a version given as 2 reads as "2".
std::optional<std::string> FieldText(const Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::nullopt;
  if (it->is_string()) return it->get<std::string>();
  return it->dump();
}

std::string Trim(std::string s) {
  auto blank = [](unsigned char c) { return std::isspace(c) != 0; };
  s.erase(s.begin(), std::find_if_not(s.begin(), s.end(), blank));
  s.erase(std::find_if_not(s.rbegin(), s.rend(), blank).base(), s.end());
  return s;
}

// Removes each lower-case v wherever it stands, then the outer blanks: " v1.2.10 " becomes
// "1.2.10".
std::string BareVersion(std::string v) {
  v.erase(std::remove(v.begin(), v.end(), 'v'), v.end());
  return Trim(std::move(v));
}

// Read from the top level even when the version came from the windows entry.
int64_t ForceFlag(const Json& info) {
  auto it = info.find("forceUpdate");
  return it == info.end() ? 0 : IntegerOrDecimalText(*it);
}

}  // namespace

std::optional<Json> UpdateOffer(const Json& info, const std::string& ownVersion, const std::string& defaultBody) {
  try {
    if (!info.is_object()) return std::nullopt;
    std::optional<std::string> version, body, downloadUrl;
    auto platforms = info.find("platforms");
    if (platforms != info.end() && platforms->is_object()) {
      auto own = platforms->find("windows");
      // Once a platforms object exists, the top-level version is no fallback.
      if (own == platforms->end() || !own->is_object()) return std::nullopt;
      version = FieldText(*own, "version");
      body = FieldText(*own, "body");
      // Of the three fields only the body falls back to the top level.
      if (!body) body = FieldText(info, "body");
      downloadUrl = FieldText(*own, "download_url");
    } else {
      version = FieldText(info, "version");
      body = FieldText(info, "body");
      downloadUrl = FieldText(info, "download_url");
    }
    if (!version) return std::nullopt;
    if (utils::CompareVersions(BareVersion(*version), BareVersion(ownVersion)) <= 0) return std::nullopt;
    Json offer = Json::object();
    offer["tag_name"] = *version;
    offer["name"] = *version;
    offer["body"] = body ? *body : defaultBody;
    offer["html_url"] = downloadUrl.value_or("");
    offer["download_url"] = downloadUrl ? Json(*downloadUrl) : Json();
    offer["version"] = *version;
    offer["forceUpdate"] = ForceFlag(info) == 1 ? 1 : 0;
    return offer;
  } catch (...) {
    // A version that is no version, or any other surprise: nothing offered.
    return std::nullopt;
  }
}

QCoro::Task<std::optional<Json>> CheckForUpdate(FetchUpdateInfo fetchInfo, std::string ownVersion,
                                                std::string defaultBody) {
  std::optional<Json> info;
  try {
    if (fetchInfo) info = co_await fetchInfo();
  } catch (...) {
    co_return std::nullopt;
  }
  if (!info) co_return std::nullopt;
  co_return UpdateOffer(*info, ownVersion, defaultBody);
}

}  // namespace talvane::core
