// Finding the operator's panel: the remote configuration document from the
// built-in sources (HTTP addresses, or DNS names whose TXT records are read
// through DNS-over-HTTPS resolvers), its cache, and the probing of the panel
// hosts it lists (the first that answers wins; a host that fails directly is
// tried once more through the embedded proxy).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client/panel/embedded_proxy.hpp"
#include "client/panel/http_client.hpp"
#include "client/panel/remote_config.hpp"
#include "client/panel/result.hpp"
#include "client/panel/secure_preferences.hpp"

namespace talvane::panel {

class ApiService;

struct DiscoverySettings {
  // Entries starting with http:// or https:// are documents; others DNS names.
  std::vector<std::string> sources;
  std::string aliDns = "https://dns.alidns.com";
  std::string dohPub = "https://doh.pub";
  std::string cloudflare = "https://cloudflare-dns.com";
  std::chrono::milliseconds connect{15000}, send{15000}, receive{20000};
  std::chrono::milliseconds probe{8000}, domesticDoh{6000}, cloudflareDoh{12000};
  size_t maxBodyBytes = 5 * 1024 * 1024;
  // The built-in sources of this build.
  static DiscoverySettings BuiltIn();
};

struct HostProbeResult {
  std::string url;
  std::optional<Json> commConfig;
  bool isPpanel = false;
  std::optional<Json> siteData;
};

class ConfigService {
 public:
  // http is the service's own client, never the panel's.
  ConfigService(HttpClient& http, SecurePreferences& prefs, DiscoverySettings settings = DiscoverySettings::BuiltIn());
  ~ConfigService();
  void Attach(ApiService* api, EmbeddedProxy* proxy) {
    api_ = api;
    proxy_ = proxy;
  }

  QCoro::Task<Result<RemoteConfig>> FetchConfig(bool forceRefresh = false);
  QCoro::Task<bool> CheckAvailability(bool forceRefresh = false);
  QCoro::Task<std::optional<std::string>> FindAvailableHost();
  QCoro::Task<> EnsureOssConfigLoaded();
  bool LoadCachedRemoteConfig();
  QCoro::Task<> RefreshRemoteConfigSilently();
  void ResetApiUrl();
  // What ResetApiUrl drops, kept by a fail-over round that may find no
  // host: then the panel stays reachable as it was, not without a document.
  struct InForce {
    std::shared_ptr<const RemoteConfig> config;
    std::optional<std::string> hostUrl;
    std::optional<Json> commConfig;
    bool commConfigIsPpanel = false;
    std::optional<Json> siteData;
    bool usesPpanelRoutes = false;
    std::optional<std::string> cachedText;
  };
  InForce Kept() const;
  void Restore(InForce kept);
  void LoadCachedOssPanelKind();

  bool ApiUsesPpanelRoutes() const { return current_ && DeclaresPpanel(current_.get()); }
  std::shared_ptr<const RemoteConfig> currentConfig() const { return current_; }
  // The User-Agent of subscription downloads: the document's, completed
  // with the platform, else the default one.
  std::string SubscriptionUserAgent() const;
  // Told on every assignment of the document in force.
  std::function<void(std::shared_ptr<const RemoteConfig>)> onConfigChanged;
  // Runs f with the document in force now and after each change (none:
  // no document), after the listeners set before.
  void FollowConfig(std::function<void(const RemoteConfig*)> f);

  const std::optional<std::string>& availableHostUrl() const { return availableHostUrl_; }
  const std::optional<Json>& commConfig() const { return commConfig_; }
  bool commConfigIsPpanel() const { return commConfigIsPpanel_; }
  const std::optional<Json>& ppanelSiteData() const { return ppanelSiteData_; }
  void CachePpanelSiteData(const Json& data) { ppanelSiteData_ = data; }
  bool cachedUsesPpanelRoutes() const { return cachedUsesPpanelRoutes_; }
  const std::optional<std::string>& lastErrorCode() const { return lastErrorCode_; }
  const std::optional<std::string>& lastHostError() const { return lastHostError_; }
  const DiscoverySettings& settings() const { return settings_; }

  // Steps exposed for tests.
  QCoro::Task<std::optional<RemoteConfig>> FetchFromDnsTxtRecord(std::string name);
  QCoro::Task<std::optional<HostProbeResult>> CheckHost(std::string entry, RemoteConfig config);
  QCoro::Task<std::optional<std::string>> FirstAvailableHostUrl(RemoteConfig config);
  static std::optional<RemoteConfig> ProcessDnsTxtResponse(const Json& object);

 private:
  QCoro::Task<Result<RemoteConfig>> FetchConfigImpl();
  QCoro::Task<std::optional<RemoteConfig>> FetchFromUrl(std::string address);
  QCoro::Task<std::optional<RemoteConfig>> RaceDomesticDnsTxt(std::string name);
  QCoro::Task<std::optional<RemoteConfig>> FetchFromDnsProvider(std::string name, std::string origin,
                                                                std::string path, std::chrono::milliseconds t);
  QCoro::Task<HostProbeResult> DirectCheck(std::string entry, bool hasPath, bool ppanel, std::string* error);
  QCoro::Task<std::optional<HostProbeResult>> Probe(std::string base, bool ppanel, std::string* error);
  void ApplyRemoteConfig(const RemoteConfig& config, std::optional<std::string> hostUrl, bool persist = true);
  void ApplyHostProbeResult(const HostProbeResult& r);
  void ScheduleSilentRefresh();
  HttpRequest Get(const std::string& url) const;

  HttpClient& http_;
  SecurePreferences& prefs_;
  DiscoverySettings settings_;
  ApiService* api_ = nullptr;
  EmbeddedProxy* proxy_ = nullptr;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);

  std::shared_ptr<const RemoteConfig> current_;
  std::optional<std::string> availableHostUrl_;
  std::optional<Json> commConfig_;
  bool commConfigIsPpanel_ = false;
  std::optional<Json> ppanelSiteData_;
  bool cachedUsesPpanelRoutes_ = false;
  bool silentRefreshScheduled_ = false;
  std::optional<Flight<Done>> silentRefreshInFlight_;
  std::optional<Flight<Result<RemoteConfig>>> fetchInFlight_;
  uint64_t flights_ = 0;
  CancelTokenPtr cancel_ = CancelToken::Make();
  std::optional<std::string> lastErrorCode_;
  std::optional<std::string> lastHostError_;
};

}  // namespace talvane::panel
