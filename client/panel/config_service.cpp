/*
 * Obtains the remote configuration and picks a host from it that answers. The sources, web
 * addresses or DNS names, race each other; the first document with a responding host becomes
 * current, is announced through onConfigChanged and is stored for the next start. Hosts race in
 * the same way through probes, which also bring back the panel's site data, and a host that fails
 * directly is retried through the embedded proxy when there is one. Everything runs as coroutines:
 * callers share a fetch already under way, and the alive flag tells a resumed coroutine whether
 * the service still exists.
 */
#include "client/panel/config_service.hpp"

#include <QtCore/QDebug>

#include <qcoro/qcorotimer.h>

#include "client/common/log_mask.hpp"
#include "client/common/user_agent.hpp"
#include "client/l10n/app_localizations.hpp"
#include "client/l10n/texts.hpp"
#include "client/panel/api_service.hpp"
#include "client/panel/ppanel.hpp"

namespace talvane::panel {

namespace {

// Case-sensitive. In FetchConfigImpl this decides whether a source is fetched as a web address or
// looked up as a DNS name.
bool HasScheme(const std::string& s) { return s.rfind("http://", 0) == 0 || s.rfind("https://", 0) == 0; }
// Strips every trailing slash, so a path that starts with one can be appended without doubling it.
std::string StripSlashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// Named cases get a fixed text; other kinds use their own message, or the kind's name when the
// message is empty. CheckHost keeps the text as the last host error.
std::string ProbeErrorText(const HttpError& e) {
  if (e.IsTimeout()) return "连接超时";
  if (e.kind == HttpError::Kind::kCancel) return "请求已取消";
  if (e.kind == HttpError::Kind::kConnection) return "无法连接";
  return e.message.empty() ? HttpError::KindName(e.kind) : e.message;
}

// Race state of one document fetch.
struct FetchRace {
  // Set once, just before the promise is finished. Slower sources test it and leave, since a
  // promise must not be finished twice. The race is held by shared_ptr, so it outlives the fetch
  // for them.
  bool ended = false;
  // Counts sources that ended without a usable host; the winner is not counted.
  size_t finished = 0;
  size_t total = 0;
  // Tells "a document came but its hosts were down" from "no source gave a document" when
  // everything fails.
  bool anyDocument = false;
  QPromise<Result<RemoteConfig>> promise;
};

// Shared by the probes of one document: the first result wins.
struct ProbeRace {
  bool decided = false;
  size_t finished = 0;
  size_t total = 0;
  QPromise<std::optional<HostProbeResult>> promise;
};

// Needs no total, because exactly two resolvers take part.
struct DohRace {
  bool decided = false;
  size_t finished = 0;
  QPromise<std::optional<RemoteConfig>> promise;
};
// A free function with its own copy of the flag, so it can test whether self still exists before
// calling it. The result is dropped: a failed refresh leaves the current configuration in force.
QCoro::Task<Done> SilentFetch(ConfigService* self, std::shared_ptr<bool> alive) {
  if (*alive) (void)co_await self->FetchConfig(true);
  co_return Done{};
}
}  // namespace

DiscoverySettings DiscoverySettings::BuiltIn() {
  // Without the build setting the list stays empty, and FetchConfigImpl then fails at once.
  DiscoverySettings s;
#ifdef TALVANE_PANEL_SOURCES
  // Sources separated by "|" in the build setting.
  std::string all = TALVANE_PANEL_SOURCES;
  size_t start = 0;
  // The <= lets a trailing bar end normally: for "a|" the last pass starts at 2, the size, takes
  // an empty piece, skips it and stops. "a||b" gives a and b.
  while (start <= all.size()) {
    const size_t bar = all.find('|', start);
    std::string piece = all.substr(start, bar == std::string::npos ? std::string::npos : bar - start);
    if (!piece.empty()) s.sources.push_back(piece);
    if (bar == std::string::npos) break;
    start = bar + 1;
  }
#endif
  return s;
}

ConfigService::ConfigService(HttpClient& http, SecurePreferences& prefs, DiscoverySettings settings)
    : http_(http), prefs_(prefs), settings_(std::move(settings)) {}

// The flag is cleared before the cancel, because cancelling can resume waiting coroutines at once
// and they must already find the service gone.
ConfigService::~ConfigService() {
  *alive_ = false;
  cancel_->Cancel("closed");
}

// Common base of the requests here. Each carries the token current when it was built, so
// ResetApiUrl stops the earlier ones and not the later. Any status is accepted, which leaves the
// status check to the callers; some replace the timeouts or the accept header.
HttpRequest ConfigService::Get(const std::string& url) const {
  HttpRequest r;
  r.url = url;
  r.acceptAnyStatus = true;
  r.connectTimeout = settings_.connect;
  r.sendTimeout = settings_.send;
  r.receiveTimeout = settings_.receive;
  r.maxBodyBytes = settings_.maxBodyBytes;
  r.cancel = cancel_;
  r.SetHeader("content-type", "application/json");
  r.SetHeader("accept", "application/json");
  return r;
}

// Restores the last known dialect before any document is loaded; with nothing stored, the first
// dialect is assumed.
void ConfigService::LoadCachedOssPanelKind() {
  cachedUsesPpanelRoutes_ = prefs_.plain().GetBool("api_uses_ppanel_routes").value_or(false);
}

void ConfigService::ApplyRemoteConfig(const RemoteConfig& config, std::optional<std::string> hostUrl, bool persist) {
  // A new object replaces the old one rather than changing it, so whoever still holds the earlier
  // pointer keeps a consistent document.
  current_ = std::make_shared<const RemoteConfig>(config);
  // Listeners run while the route flag and the host still have their previous values, so they
  // should go by the document they are handed.
  if (onConfigChanged) onConfigChanged(current_);
  cachedUsesPpanelRoutes_ = DeclaresPpanel(&config);
  prefs_.plain().SetBool("api_uses_ppanel_routes", cachedUsesPpanelRoutes_);
  // No host given means nothing new is known, and the earlier one stays.
  if (hostUrl) availableHostUrl_ = hostUrl;
  if (persist) prefs_.SetString("cached_remote_config", config.ToOssCacheJson().dump());
}

bool ConfigService::LoadCachedRemoteConfig() {
  if (current_) return true;
  const auto text = prefs_.GetString("cached_remote_config");
  if (!text || text->empty()) return false;
  // With exceptions off, broken text parses to a discarded value, which fails the object test
  // below.
  const Json j = Json::parse(*text, nullptr, false);
  if (!j.is_object()) return false;
  std::string error;
  auto config = RemoteConfig::FromJson(j, &error);
  if (!config) {
    qInfo("loadCachedRemoteConfig failed: %s", error.c_str());
    return false;
  }
  // A stored document does not say which host is up, so none is passed and a host must still be
  // probed. Persisting is off because the text was just read from there.
  ApplyRemoteConfig(*config, std::nullopt, false);
  return true;
}

// Forcing skips the document in memory but still joins a fetch already under way, so simultaneous
// callers cause one race.
QCoro::Task<Result<RemoteConfig>> ConfigService::FetchConfig(bool forceRefresh) {
  if (!forceRefresh && current_) co_return *current_;
  if (!fetchInFlight_) fetchInFlight_ = Flight<Result<RemoteConfig>>{++flights_, Share(FetchConfigImpl())};
  // A copy, because the member can be cleared or replaced during the await.
  const Flight<Result<RemoteConfig>> mine = *fetchInFlight_;
  auto alive = alive_;
  Result<RemoteConfig> r = co_await mine.future;
  // Clears only its own flight. If ResetApiUrl dropped flight 1 and a new call began flight 2, the
  // late return of 1 sees a different id and leaves 2 alone.
  if (*alive && fetchInFlight_ && fetchInFlight_->id == mine.id) fetchInFlight_.reset();
  co_return r;
}

QCoro::Task<Result<RemoteConfig>> ConfigService::FetchConfigImpl() {
  std::vector<std::string> httpSources, dnsSources;
  for (const auto& s : settings_.sources) (HasScheme(s) ? httpSources : dnsSources).push_back(s);
  if (httpSources.empty() && dnsSources.empty()) co_return Failure::Text(T().cannotGetConfig().toStdString());

  auto race = std::make_shared<FetchRace>();
  race->total = httpSources.size() + dnsSources.size();
  race->promise.start();
  QFuture<Result<RemoteConfig>> done = race->promise.future();
  auto alive = alive_;
  // Captures nothing and takes everything as parameters: those are copied into the coroutine's
  // frame, while captures would live in the lambda object, which is gone once this function ends.
  const auto runSource = [](ConfigService* self, std::shared_ptr<bool> alive, std::shared_ptr<FetchRace> race,
                            std::string source, bool dns) -> QCoro::Task<> {
    std::optional<RemoteConfig> doc;
    if (dns) doc = co_await self->FetchFromDnsTxtRecord(source);
    else doc = co_await self->FetchFromUrl(source);
    if (!*alive || race->ended) co_return;
    if (doc) {
      race->anyDocument = true;
      // A document alone does not win. Its source stays in the race until one of its hosts
      // answers, so a quick source with dead hosts cannot block a slower good one.
      std::optional<std::string> host = co_await self->FirstAvailableHostUrl(*doc);
      if (!*alive || race->ended) co_return;
      if (host) {
        // Set before applying, since listeners run in there. The result is published last, so
        // those awaiting it find the configuration already in force.
        race->ended = true;
        self->ApplyRemoteConfig(*doc, host);
        race->promise.addResult(Result<RemoteConfig>(*doc));
        race->promise.finish();
        co_return;
      }
    }
    // With three sources, two failing and one giving a document without a live host, the third to
    // finish makes the count 3 and the message blames the hosts.
    if (++race->finished == race->total && !race->ended) {
      race->ended = true;
      race->promise.addResult(
          Result<RemoteConfig>(Failure::Text(race->anyDocument ? "所有配置源的 API host 均不可用" : "所有配置源都失败")));
      race->promise.finish();
    }
  };
  // The returned tasks are dropped on purpose: a QCoro coroutine starts when called and runs on
  // without its Task, so the sources work side by side.
  for (const auto& s : httpSources) runSource(this, alive, race, s, false);
  for (const auto& s : dnsSources) runSource(this, alive, race, s, true);
  co_return co_await done;
}

QCoro::Task<std::optional<RemoteConfig>> ConfigService::FetchFromUrl(std::string address) {
  if (!HasScheme(address)) co_return co_await FetchFromDnsTxtRecord(address);
  HttpRequest r = Get(address);
  HttpOutcome out = co_await http_.Send(r);
  // A transport error, a bad status and an unreadable body all become none; the race needs no
  // finer reason.
  if (!out.ok() || out.response().status != 200) co_return std::nullopt;
  auto json = ParseOssRemoteJson(out.response().body);
  if (!json) co_return std::nullopt;
  co_return RemoteConfig::FromJson(*json);
}

// Asks the two domestic resolvers first and turns to Cloudflare only when neither gives a
// document, so the fallback adds its time only then.
QCoro::Task<std::optional<RemoteConfig>> ConfigService::FetchFromDnsTxtRecord(std::string name) {
  for (const char* scheme : {"http://", "https://"})
    if (name.rfind(scheme, 0) == 0) name = name.substr(std::string(scheme).size());
  auto alive = alive_;
  std::optional<RemoteConfig> doc = co_await RaceDomesticDnsTxt(name);
  // The flag must be tested before settings_ is read again below.
  if (doc || !*alive) co_return doc;
  co_return co_await FetchFromDnsProvider(name, settings_.cloudflare, "/dns-query?name=", settings_.cloudflareDoh);
}

QCoro::Task<std::optional<RemoteConfig>> ConfigService::RaceDomesticDnsTxt(std::string name) {
  auto race = std::make_shared<DohRace>();
  race->promise.start();
  QFuture<std::optional<RemoteConfig>> done = race->promise.future();
  const auto run = [](ConfigService* self, std::shared_ptr<bool> alive, std::shared_ptr<DohRace> race,
                      std::string name, std::string origin, std::string path) -> QCoro::Task<> {
    std::optional<RemoteConfig> doc = co_await self->FetchFromDnsProvider(name, origin, path, self->settings_.domesticDoh);
    if (!*alive || race->decided) co_return;
    ++race->finished;
    // A document decides at once, none only when both have answered: if the first brings none, the
    // count is 1 and the race waits for the second.
    if (doc || race->finished == 2) {
      race->decided = true;
      race->promise.addResult(doc);
      race->promise.finish();
    }
  };
  run(this, alive_, race, name, settings_.aliDns, "/resolve?name=");
  run(this, alive_, race, name, settings_.dohPub, "/dns-query?name=");
  co_return co_await done;
}

QCoro::Task<std::optional<RemoteConfig>> ConfigService::FetchFromDnsProvider(std::string name, std::string origin,
                                                                             std::string path,
                                                                             std::chrono::milliseconds t) {
  // Trailing slashes go first so the path does not start doubled, and the name is encoded because
  // it sits in the query.
  HttpRequest r = Get(StripSlashes(origin) + path + UrlEncode(name) + "&type=TXT");
  // Replaces all three timeouts set by Get with the resolver's own.
  r.connectTimeout = r.sendTimeout = r.receiveTimeout = t;
  // Asks for the JSON form of the answer instead of the binary DNS message.
  r.SetHeader("accept", "application/dns-json");
  HttpOutcome out = co_await http_.Send(r);
  if (!out.ok() || out.response().status != 200) co_return std::nullopt;
  const Json j = Json::parse(out.response().body, nullptr, false);
  if (!j.is_object()) co_return std::nullopt;
  const Json& status = At(j, "Status");
  // 0 is DNS for no error; a name that does not exist gives 3 and so none.
  if (!status.is_number() || status.get<double>() != 0) co_return std::nullopt;
  co_return ProcessDnsTxtResponse(j);
}

// Rebuilds a document that was spread over TXT records, joining them in the order of the reply.
std::optional<RemoteConfig> ConfigService::ProcessDnsTxtResponse(const Json& object) {
  const Json& answers = At(object, "Answer");
  if (!answers.is_array() || answers.empty()) return std::nullopt;
  std::string joined;
  for (const auto& a : answers) {
    const Json& type = At(a, "type");
    // 16 is the TXT record type; others, such as a CNAME (5) on the way to the name, are passed
    // over.
    if (!type.is_number() || type.get<double>() != 16) continue;
    const Json& data = At(a, "data");
    // One unreadable TXT record spoils the whole reply, because the joined text would have a gap.
    if (!data.is_string()) return std::nullopt;
    // Long TXT values arrive as several quoted strings, so quotes and spaces are dropped: "ab"
    // "cd" becomes abcd.
    for (char c : data.get<std::string>())
      if (c != '"' && c != ' ') joined += c;
  }
  if (joined.empty()) return std::nullopt;
  auto json = ParseOssRemoteJson(joined);
  if (!json) return std::nullopt;
  return RemoteConfig::FromJson(*json);
}

// Calls f at once with the present document, or null, and then after each change. Followers are
// chained, earlier ones first, and there is no way to leave, so whatever f captures must last as
// long as the service. The pointer is only sure to be valid during the call.
void ConfigService::FollowConfig(std::function<void(const RemoteConfig*)> f) {
  f(current_.get());
  auto previous = std::move(onConfigChanged);
  onConfigChanged = [previous = std::move(previous), f = std::move(f)](std::shared_ptr<const RemoteConfig> c) {
    if (previous) previous(c);
    f(c.get());
  };
}

// The stored document comes first so that start-up need not wait for the network, which is awaited
// only when nothing is stored. A refresh then follows in the background.
QCoro::Task<> ConfigService::EnsureOssConfigLoaded() {
  if (!current_) LoadCachedRemoteConfig();
  if (!current_) (void)co_await FetchConfig();
  if (current_) ScheduleSilentRefresh();
}

void ConfigService::ScheduleSilentRefresh() {
  if (silentRefreshScheduled_) return;
  // Stays set after the refresh ends, so later calls do nothing until ResetApiUrl clears it.
  silentRefreshScheduled_ = true;
  RefreshRemoteConfigSilently();
}

// Joins a refresh already running, and clears the flight afterwards by the same id test as
// FetchConfig.
QCoro::Task<> ConfigService::RefreshRemoteConfigSilently() {
  if (!silentRefreshInFlight_) {
    silentRefreshInFlight_ = Flight<Done>{++flights_, Share(SilentFetch(this, alive_))};
  }
  const Flight<Done> mine = *silentRefreshInFlight_;
  auto alive = alive_;
  (void)co_await mine.future;
  if (*alive && silentRefreshInFlight_ && silentRefreshInFlight_->id == mine.id) silentRefreshInFlight_.reset();
}

// Answers whether the panel can be reached and leaves the reason in lastErrorCode_: CONFIG_ERROR
// when there is no document at all, API_HOST_ERROR when there is one but no host answers.
QCoro::Task<bool> ConfigService::CheckAvailability(bool forceRefresh) {
  if (!current_) LoadCachedRemoteConfig();
  auto alive = alive_;
  if (forceRefresh || !current_) {
    Result<RemoteConfig> r = co_await FetchConfig(forceRefresh);
    if (!*alive) co_return false;
    // A failed fetch is fatal only without a document; with an older one in force, its hosts are
    // still tried.
    if (!r.ok() && !current_) {
      lastErrorCode_ = "CONFIG_ERROR";
      co_return false;
    }
  } else {
    ScheduleSilentRefresh();
  }
  std::optional<std::string> host = co_await FindAvailableHost();
  if (!*alive) co_return false;
  if (host) {
    lastErrorCode_.reset();
    co_return true;
  }
  lastErrorCode_ = "API_HOST_ERROR";
  co_return false;
}

QCoro::Task<std::optional<std::string>> ConfigService::FindAvailableHost() {
  if (!current_) LoadCachedRemoteConfig();
  auto alive = alive_;
  if (!current_) (void)co_await FetchConfig();
  if (!*alive || !current_ || current_->hosts.empty()) co_return std::nullopt;
  // A host found along with the document is taken without another probe, but the API is still
  // pointed at it, since its base may have been cleared.
  if (availableHostUrl_) {
    if (api_) api_->UpdateBaseUrl(availableHostUrl_);
    co_return std::optional<std::string>(availableHostUrl_);  // a copy: co_return moves from lvalues
  }
  // A copy, because a refresh can replace current_ while the probes run.
  const RemoteConfig config = *current_;
  std::optional<std::string> host = co_await FirstAvailableHostUrl(config);
  if (!*alive || !host) co_return std::nullopt;
  if (api_) api_->UpdateBaseUrl(host);
  co_return host;
}

QCoro::Task<std::optional<std::string>> ConfigService::FirstAvailableHostUrl(RemoteConfig config) {
  // Needed: with no hosts no probe would run, the promise would never finish and the caller would
  // wait for good.
  if (config.hosts.empty()) co_return std::nullopt;
  auto race = std::make_shared<ProbeRace>();
  race->total = config.hosts.size();
  race->promise.start();
  QFuture<std::optional<HostProbeResult>> done = race->promise.future();
  const auto run = [](ConfigService* self, std::shared_ptr<bool> alive, std::shared_ptr<ProbeRace> race,
                      std::string entry, RemoteConfig config) -> QCoro::Task<> {
    std::optional<HostProbeResult> r = co_await self->CheckHost(entry, config);
    if (!*alive || race->decided) co_return;
    ++race->finished;
    // The first good probe decides; an empty result is published only when the last of them has
    // failed.
    if (r || race->finished == race->total) {
      race->decided = true;
      race->promise.addResult(r);
      race->promise.finish();
    }
  };
  for (const auto& h : config.hosts) run(this, alive_, race, h, config);
  auto alive = alive_;
  std::optional<HostProbeResult> winner = co_await done;
  if (!*alive || !winner) co_return std::nullopt;
  // Only the winner's site data is taken over, so a slower host cannot overwrite it later.
  ApplyHostProbeResult(*winner);
  co_return DeclaresPpanel(&config) ? NormalizePpanelApiBase(winner->url) : winner->url;
}

void ConfigService::ApplyHostProbeResult(const HostProbeResult& r) {
  // A result without a part leaves the earlier value alone. The config and its dialect flag change
  // together, so the flag describes the config that is kept.
  if (r.commConfig) {
    commConfig_ = r.commConfig;
    commConfigIsPpanel_ = r.isPpanel;
  }
  if (r.siteData) ppanelSiteData_ = r.siteData;
}

namespace {
std::string HttpsOrigin(const std::string& x) { return HasScheme(x) ? x : "https://" + x; }

// The scheme is cut off first, since its own slashes would otherwise count as a path. CheckHost
// has already removed one trailing slash, so a host written with just that has no path.
bool EntryHasPath(const std::string& entry) {
  std::string rest = entry;
  for (const char* scheme : {"http://", "https://"})
    if (rest.rfind(scheme, 0) == 0) {
      rest = rest.substr(std::string(scheme).size());
      return rest.find('/') != std::string::npos;
    }
  return rest.find('/') != std::string::npos;
}

// An entry with a path is taken as the full API base. A bare host gets its dialect's root, /api/v1
// on https for the first.
std::string ProbeBase(const std::string& entry, bool hasPath, bool ppanel) {
  if (hasPath) return StripSlashes(entry);
  return ppanel ? PpanelApiRootForOrigin(HttpsOrigin(entry)) : HttpsOrigin(entry) + "/api/v1";
}
}  // namespace

// Fetches the dialect's public configuration and accepts the host only if the answer has the right
// shape. error is written only on failure, and the string behind it must outlive the await, as
// CheckHost's local does.
QCoro::Task<std::optional<HostProbeResult>> ConfigService::Probe(std::string base, bool ppanel, std::string* error) {
  base = StripSlashes(base);
  HttpRequest r = Get(ppanel ? SiteConfigUrl(base) : base + "/guest/comm/config");
  // The connect timeout stays as Get set it.
  r.sendTimeout = r.receiveTimeout = settings_.probe;
  HttpOutcome out = co_await http_.Send(r);
  if (!out.ok()) {
    *error = ProbeErrorText(out.error());
    co_return std::nullopt;
  }
  const HttpResponse& resp = out.response();
  if (resp.status != 200) {
    *error = "HTTP " + std::to_string(resp.status);
    co_return std::nullopt;
  }
  const Json body = Json::parse(resp.body, nullptr, false);
  HostProbeResult result;
  result.url = base;
  result.isPpanel = ppanel;
  if (ppanel) {
    // The second dialect needs an object, an object in data and an ok envelope; a 200 alone does
    // not prove the host.
    if (!body.is_object() || !At(body, "data").is_object() || !IsOkEnvelope(body)) {
      *error = "site/config invalid";
      co_return std::nullopt;
    }
    // Kept in both forms: raw as site data, and converted so that readers of the first dialect's
    // config can use it.
    result.siteData = body["data"];
    result.commConfig = SiteConfigDataToLegacyCommConfig(body["data"]);
    co_return result;
  }
  // Only a JSON answer counts as the panel: a captive portal's page must not
  // receive the sign-in.
  if (!body.is_object()) {
    *error = "guest/comm/config invalid";
    co_return std::nullopt;
  }
  // Data is optional here: without it the host still passes, just with no config to apply.
  if (At(body, "data").is_object()) result.commConfig = body["data"];
  co_return result;
}

// Tries the host directly, then through the embedded proxy, which is set up at most twice. None
// means each attempt failed or the service has gone.
QCoro::Task<std::optional<HostProbeResult>> ConfigService::CheckHost(std::string entry, RemoteConfig config) {
  entry = Trim(entry);
  if (entry.empty()) co_return std::nullopt;
  if (entry.back() == '/') entry.pop_back();
  const bool hasPath = EntryHasPath(entry);
  const bool ppanel = DeclaresPpanel(&config);
  const std::string base = ProbeBase(entry, hasPath, ppanel);
  auto alive = alive_;
  std::string error;
  std::optional<HostProbeResult> r = co_await Probe(base, ppanel, &error);
  if (r || !*alive) co_return r;
  // Shared by all racing hosts, so it holds the failure written last, not that of a particular
  // host.
  lastHostError_ = error;
  if (!proxy_) co_return std::nullopt;
  // The same address that Probe requests, so the proxy is set up against what will be fetched
  // through it.
  const std::string probe =
      ppanel ? SiteConfigUrl(base) : (hasPath ? StripSlashes(entry) : HttpsOrigin(entry) + "/api/v1") + "/guest/comm/config";
  bool enabled = co_await proxy_->EnableFromRemoteConfig(probe, &config);
  if (!*alive || !enabled) co_return std::nullopt;
  r = co_await Probe(base, ppanel, &error);
  if (r || !*alive) co_return r;
  // A settings push made while the user's proxy is off can move the core off
  // the embedded port just after it opened: set it up once more and retry.
  const bool serving = co_await proxy_->StillServing();
  // While the proxy is still serving, the failure lies with the host, and another set-up would not
  // help.
  if (*alive && !serving) {
    enabled = co_await proxy_->EnableFromRemoteConfig(probe, &config);
    if (*alive && enabled) r = co_await Probe(base, ppanel, &error);
  }
  if (!r && *alive) lastHostError_ = error;
  co_return r;
}

// Takes a snapshot for Restore, to be made before ResetApiUrl clears these members. The values are
// given by position, so their order must match the struct.
ConfigService::InForce ConfigService::Kept() const {
  return InForce{current_,        availableHostUrl_,       commConfig_,
                 commConfigIsPpanel_, ppanelSiteData_, cachedUsesPpanelRoutes_,
                 prefs_.GetString("cached_remote_config")};
}

void ConfigService::Restore(InForce kept) {
  current_ = std::move(kept.config);
  availableHostUrl_ = std::move(kept.hostUrl);
  commConfig_ = std::move(kept.commConfig);
  commConfigIsPpanel_ = kept.commConfigIsPpanel;
  ppanelSiteData_ = std::move(kept.siteData);
  cachedUsesPpanelRoutes_ = kept.usesPpanelRoutes;
  // Written back because ResetApiUrl stores false under this key.
  prefs_.plain().SetBool("api_uses_ppanel_routes", cachedUsesPpanelRoutes_);
  // Without a kept text the stored entry is left as it is.
  if (kept.cachedText) prefs_.SetString("cached_remote_config", *kept.cachedText);
  // Told last, so listeners that look at the service find the restored values. The API's base is
  // not set here; FindAvailableHost does that from the kept host.
  if (onConfigChanged) onConfigChanged(current_);
}

void ConfigService::ResetApiUrl() {
  cancel_->Cancel("resetApiUrl");
  // A cancelled token would stop new requests too, so later ones need a fresh one.
  cancel_ = CancelToken::Make();
  if (api_) api_->UpdateBaseUrl(std::nullopt);
  current_.reset();
  if (onConfigChanged) onConfigChanged(nullptr);
  availableHostUrl_.reset();
  silentRefreshScheduled_ = false;
  // Drops only the handle. Coroutines still waiting hold their own copy of the flight, and the id
  // test keeps them from clearing a newer one.
  silentRefreshInFlight_.reset();
  prefs_.Remove("cached_remote_config");
  lastErrorCode_.reset();
  lastHostError_.reset();
  commConfig_.reset();
  ppanelSiteData_.reset();
  commConfigIsPpanel_ = false;
  cachedUsesPpanelRoutes_ = false;
  prefs_.plain().SetBool("api_uses_ppanel_routes", false);
  // Makes the next FetchConfig start a race of its own instead of joining the one just cancelled.
  fetchInFlight_.reset();
  if (proxy_) proxy_->Disable();
}

// Without a configuration none is passed on, and the choice is left to the resolver.
std::string ConfigService::SubscriptionUserAgent() const {
  return ResolveSubscriptionUserAgent(current_ ? std::optional<std::string>(current_->subscribeUa) : std::nullopt);
}

}  // namespace talvane::panel
