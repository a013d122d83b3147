/*
 * Finds the document describing an available release and reduces it to one flat record for this
 * platform; nothing here compares versions or downloads a package. CheckAppUpdate first tries to
 * have a remote configuration in place, then CheckAppUpdateFrom walks the sources until one yields
 * a JSON object, and ExtractPlatformSpecificUpdateInfo shapes that object. A failed address fetch
 * travels up as an exception and becomes none in CheckAppUpdateFrom, so callers see either a
 * record or none. The functions keep no state between calls.
 */
#include "client/panel/app_update.hpp"

#include "client/common/lenient_int.hpp"
#include "client/panel/dns_txt.hpp"
#include "client/panel/ppanel.hpp"
#include "client/panel/remote_config.hpp"

namespace talvane::panel {

namespace {

std::optional<std::string> SafeGetString(const Json& map, const char* key) {
  try {
    auto it = map.find(key);
    if (it == map.end() || it->is_null()) return std::nullopt;
    // A value that is not a string comes back as its JSON text, so a version written as the number
    // 2 reads as "2".
    return it->is_string() ? it->get<std::string>() : it->dump();
  } catch (...) {
    return std::nullopt;
  }
}

// Blank text counts as missing, which lets callers use value_or for absent, null and
// whitespace-only values alike.
std::optional<std::string> SafeGetNonEmptyString(const Json& map, const char* key) {
  auto s = SafeGetString(map, key);
  if (!s) return std::nullopt;
  std::string t = Trim(*s);
  if (t.empty()) return std::nullopt;
  return t;
}

int64_t ForceUpdate(const Json& info) {
  auto it = info.find("forceUpdate");
  return it == info.end() ? 0 : IntegerOrDecimalText(*it);
}

// The prefix test is case-sensitive, and whatever fails it is looked up as a DNS name.
bool IsAddress(const std::string& s) { return s.rfind("http://", 0) == 0 || s.rfind("https://", 0) == 0; }

}  // namespace

// Top-level values go in first and the platform entry then overwrites them key by key. With
// version "1.2.0" on top and " 1.3.0 " plus an empty body under the platform key, the result has
// version "1.3.0" and the top-level body.
Json ExtractPlatformSpecificUpdateInfo(const Json& info, const std::string& defaultBody) {
  Json out = Json::object();
  try {
    out["version"] = SafeGetNonEmptyString(info, "version").value_or("1.0.0");
    out["forceUpdate"] = ForceUpdate(info);
    out["body"] = SafeGetNonEmptyString(info, "body").value_or(defaultBody);
    auto url = SafeGetNonEmptyString(info, "download_url");
    // The key is present even without an address; it then holds null.
    out["download_url"] = url ? Json(*url) : Json();
    try {
      auto platforms = info.find("platforms");
      if (platforms != info.end() && platforms->is_object()) {
        auto own = platforms->find(kUpdatePlatformKey);
        if (own != platforms->end() && own->is_object()) {
          for (const char* key : {"download_url", "body", "version"}) {
            if (auto v = SafeGetNonEmptyString(*own, key)) out[key] = *v;
          }
        }
      }
    } catch (...) {
      // The platform part is optional: the top-level values stand.
    }
  } catch (...) {
    // Only keys not yet written are filled, so values read before the exception survive.
    if (!out.contains("version")) out["version"] = "1.0.0";
    if (!out.contains("body")) out["body"] = defaultBody;
  }
  return out;
}

std::optional<Json> ProcessUpdateDnsTxtResponse(const Json& reply) {
  std::optional<std::string> joined = JoinedTxtRecords(reply);
  if (!joined) return std::nullopt;
  return ParseOssRemoteJson(*joined);
}

QCoro::Task<std::optional<Json>> FetchUpdateJsonFromUrl(HttpClient& http, DiscoverySettings settings,
                                                        std::string source) {
  if (source.empty()) co_return std::nullopt;
  if (!IsAddress(source)) {
    auto racing = RaceDnsTxt(http, settings, source, ProcessUpdateDnsTxtResponse);
    co_return co_await std::move(racing);
  }
  HttpRequest r;
  r.url = source;
  r.SetHeader("accept", "application/json");
  HttpOutcome out = co_await http.Send(r);
  if (!out.ok()) {
    // Some errors carry no message; the name of their kind keeps the exception text from being
    // empty.
    const HttpError& e = out.error();
    throw std::runtime_error(e.message.empty() ? HttpError::KindName(e.kind) : e.message);
  }
  if (out.response().body.empty()) co_return std::nullopt;
  co_return ParseOssRemoteJson(out.response().body);
}

std::string BuiltInUpdateSource() {
#ifdef TALVANE_UPDATE_SOURCE
  return TALVANE_UPDATE_SOURCE;
#else
  return {};
#endif
}

QCoro::Task<std::optional<Json>> CheckAppUpdateFrom(std::shared_ptr<const RemoteConfig> config, HttpClient& http,
                                                    DiscoverySettings settings, std::string builtInSource,
                                                    std::string defaultBody) {
  try {
    std::optional<Json> inlineInfo;
    if (config && config->appUpdate && config->appUpdate->is_object() && !config->appUpdate->empty()) {
      // Copied before the first fetch, as the fallback for an update address whose document is
      // none or not an object.
      inlineInfo = *config->appUpdate;
    }
    // A transport failure here ends the check: the later sources are not
    // tried. A document that does not decode lets it go on.
    const std::string updateUrl = config ? Trim(config->updateUrl) : std::string();
    if (!updateUrl.empty()) {
      auto fetching = FetchUpdateJsonFromUrl(http, settings, updateUrl);
      std::optional<Json> fetched = co_await std::move(fetching);
      if (fetched && fetched->is_object()) co_return ExtractPlatformSpecificUpdateInfo(*fetched, defaultBody);
    }
    if (inlineInfo) co_return ExtractPlatformSpecificUpdateInfo(*inlineInfo, defaultBody);
    auto fetching = FetchUpdateJsonFromUrl(http, settings, builtInSource);
    std::optional<Json> builtIn = co_await std::move(fetching);
    if (!builtIn || !builtIn->is_object()) co_return std::nullopt;
    co_return ExtractPlatformSpecificUpdateInfo(*builtIn, defaultBody);
  } catch (...) {
    co_return std::nullopt;
  }
}

QCoro::Task<std::optional<Json>> CheckAppUpdate(ConfigService& config, HttpClient& http, std::string builtInSource,
                                                std::string defaultBody) {
  try {
    // A configuration already held is used as it is, without a new fetch.
    if (!config.currentConfig()) {
      auto fetching = config.FetchConfig();
      co_await std::move(fetching);
    }
  } catch (...) {
    // Without a configuration the built-in source is still asked.
  }
  // The configuration is read again here, so one that has just been fetched is used; a null one
  // leaves only the built-in source.
  auto checking = CheckAppUpdateFrom(config.currentConfig(), http, config.settings(), std::move(builtInSource),
                                     std::move(defaultBody));
  co_return co_await std::move(checking);
}

}  // namespace talvane::panel
