// The route finders of the client's own HTTP traffic, and the embedded proxy:
// when the panel cannot be reached directly, the core is turned into a small
// proxy on a fixed local port from the remote configuration's proxies, and
// panel traffic is routed through it.
#pragma once

#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <qcoro/qcorotask.h>

#include "client/common/record.hpp"
#include "client/panel/remote_config.hpp"

namespace talvane::panel {

// What the panel side asks of the embedded proxy.
class EmbeddedProxy {
 public:
  virtual ~EmbeddedProxy() = default;
  virtual std::string FindProxy(const std::string& url) = 0;
  // True when panel traffic now goes through a proxy that reached the probe
  // address (or the configuration's test address).
  virtual QCoro::Task<bool> EnableFromRemoteConfig(std::optional<std::string> testUrl,
                                                   const RemoteConfig* config) = 0;
  virtual void Disable() = 0;
  // False when the proxy's port no longer serves (a settings push made while
  // the user's proxy is off moved the core's listener elsewhere).
  virtual QCoro::Task<bool> StillServing() = 0;
};

// The core as the embedded proxy needs it; the core bridge fills it in.
struct CoreControl {
  // The user's own proxy runs (and is not suspended); its mixed port.
  std::function<bool()> mainProxyRunning;
  std::function<int()> mixedPort;
  // Writes the wrapped configuration text as config.yaml and applies it with
  // the selection; an empty text is success, else the core's reply.
  std::function<QCoro::Task<std::string>(std::string wrappedYaml, std::string selected, std::string testUrl)>
      setupConfig;
  // True when the embedded port accepts afterwards.
  std::function<QCoro::Task<bool>()> startListener;
  std::function<QCoro::Task<std::string>(std::string group, std::string proxy)> changeProxy;
  // Delay in ms, below 1 for a failure.
  std::function<QCoro::Task<int>(std::string url, std::string proxy)> getDelay;
};

class EmbeddedProxyService : public EmbeddedProxy {
 public:
  // fetchConfig gives the remote configuration when none is passed.
  EmbeddedProxyService(CoreControl core, std::function<QCoro::Task<std::optional<RemoteConfig>>()> fetchConfig,
                       int port = 7892);

  std::string FindProxy(const std::string& url) override;
  QCoro::Task<bool> EnableFromRemoteConfig(std::optional<std::string> testUrl, const RemoteConfig* config) override;
  QCoro::Task<bool> EnableWithProxies(std::vector<Json> proxies, std::optional<std::string> testUrl,
                                      std::string remoteTestUrl = {});
  void Disable() override { enabled_ = false; }
  QCoro::Task<bool> StillServing() override;
  // The user's profile replaced the embedded configuration in the core.
  void OnUserConfigApplied() {
    enabled_ = false;
    lastApplied_.reset();
  }
  bool enabled() const { return enabled_; }
  // The core runs, or is being given, the embedded configuration instead of
  // the user's: its groups are not the user's.
  bool CoreRunsEmbedded() const { return sending_ || lastApplied_.has_value(); }
  int port() const { return port_; }

  // The embedded configuration for a normalised list (YAML before wrapping).
  std::string BuildConfigYaml(const std::vector<Json>& proxies) const;
  static std::vector<Json> Normalise(const std::vector<Json>& proxies);

 private:
  QCoro::Task<std::string> EnsureRuntime(const std::vector<Json>& proxies, const std::vector<std::string>& names,
                                         std::string testUrl);
  QCoro::Task<std::optional<std::string>> SelectAvailable(const std::vector<std::string>& names,
                                                          std::vector<std::string> testUrls);

  CoreControl core_;
  std::function<QCoro::Task<std::optional<RemoteConfig>>()> fetchConfig_;
  int port_;
  bool enabled_ = false;
  bool settingUp_ = false;
  bool sending_ = false;
  std::optional<std::string> lastApplied_;
};

// The process-wide finder for clients without one of their own: direct for
// loopback and image files, else the running core's mixed port.
struct HttpOverrides {
  std::function<bool()> proxyRunning;
  std::function<int()> mixedPort;
  static bool ShouldBypassProxyForUri(const std::string& url);
  std::string HandleFindProxy(const std::string& url) const;
};

}  // namespace talvane::panel
