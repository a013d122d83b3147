/*
 * Decides whether a request goes direct or to a local proxy port, and brings up the embedded proxy
 * behind one of those routes. Enabling has a fixed order: Normalise filters the list,
 * EnsureRuntime gives the core its configuration, SelectAvailable measures the proxies, and
 * changeProxy points the GLOBAL group at the chosen one. Then enabled_ is set, and FindProxy
 * answers with the embedded port. lastApplied_ remembers the list the core was given, so enabling
 * again with the same list can skip the setup.
 */
#include "client/panel/embedded_proxy.hpp"

#include <QtCore/QDebug>
#include <QtCore/QUrl>

#include <qcoro/qcorotimer.h>

#include "client/common/log_mask.hpp"
#include "client/common/yaml.hpp"
#include "client/models/panel_url.hpp"
#include "client/panel/secure_preferences.hpp"

namespace talvane::panel {

namespace {
std::string Host(const std::string& url) { return QUrl(QString::fromStdString(url)).host().toStdString(); }
// A missing key and a value that is no string both read as empty, which Normalise treats as
// unusable.
std::string Text(const Json& m, const char* key) {
  auto it = m.find(key);
  return it != m.end() && it->is_string() ? it->get<std::string>() : std::string();
}
}  // namespace

bool HttpOverrides::ShouldBypassProxyForUri(const std::string& url) {
  const QUrl u(QString::fromStdString(url));
  if (u.host() == QStringLiteral("127.0.0.1")) return true;
  // The pattern runs on the path alone: /a/logo.PNG goes direct, while /get?file=logo.png does not
  // match.
  static const std::regex image("\\.(png|jpe?g|gif|webp|bmp|svg|avif)(\\?|#|$)", std::regex::icase);
  return std::regex_search(u.path().toStdString(), image);
}

std::string HttpOverrides::HandleFindProxy(const std::string& url) const {
  if (ShouldBypassProxyForUri(url)) return "DIRECT";
  const bool running = proxyRunning && proxyRunning();
  qDebug("find %s proxy: %s", FilterSensitiveDomains(url).c_str(), running ? "true" : "false");
  if (running && mixedPort) return "PROXY localhost:" + std::to_string(mixedPort());
  return "DIRECT";
}

EmbeddedProxyService::EmbeddedProxyService(CoreControl core,
                                           std::function<QCoro::Task<std::optional<RemoteConfig>>()> fetchConfig,
                                           int port)
    : core_(std::move(core)), fetchConfig_(std::move(fetchConfig)), port_(port) {}

std::string EmbeddedProxyService::FindProxy(const std::string& url) {
  if (Host(url) == "127.0.0.1") return "DIRECT";
  // The embedded port goes before the user's own proxy; a core callback that throws below leaves
  // the request direct.
  if (enabled_) return "PROXY localhost:" + std::to_string(port_);
  try {
    if (core_.mainProxyRunning && core_.mainProxyRunning() && core_.mixedPort)
      return "PROXY localhost:" + std::to_string(core_.mixedPort());
  } catch (...) {
  }
  return "DIRECT";
}

std::vector<Json> EmbeddedProxyService::Normalise(const std::vector<Json>& proxies) {
  std::vector<Json> out;
  std::vector<std::string> seen;
  for (const auto& p : proxies) {
    if (!p.is_object()) continue;
    const std::string name = Text(p, "name"), type = Text(p, "type");
    // Proxies are selected by name within a group, so names have to be unique: the first entry of
    // a name stays, later ones are dropped.
    if (name.empty() || type.empty() || std::find(seen.begin(), seen.end(), name) != seen.end()) continue;
    seen.push_back(name);
    out.push_back(p);
  }
  return out;
}

std::string EmbeddedProxyService::BuildConfigYaml(const std::vector<Json>& proxies) const {
  Json names = Json::array();
  for (const auto& p : proxies) names.push_back(Text(p, "name"));
  Json c = Json::object();
  c["mixed-port"] = port_;
  c["allow-lan"] = false;
  c["mode"] = "global";
  c["log-level"] = "silent";
  c["ipv6"] = true;
  c["tcp-concurrent"] = true;
  c["unified-delay"] = true;
  c["external-controller"] = "";
  c["proxies"] = proxies;
  // In global mode traffic follows the GLOBAL group, so selecting a member there switches
  // everything that enters the port.
  c["proxy-groups"] = Json::array({Json{{"name", "GLOBAL"}, {"type", "select"}, {"proxies", names}}});
  c["rules"] = Json::array({"MATCH,GLOBAL"});
  return Yaml::Encode(c);
}

QCoro::Task<bool> EmbeddedProxyService::EnableFromRemoteConfig(std::optional<std::string> testUrl,
                                                               const RemoteConfig* config) {
  // config is a bare pointer and the coroutine suspends below, so the document is copied first.
  std::optional<RemoteConfig> held;
  if (config) held = *config;
  else if (fetchConfig_) held = co_await fetchConfig_();
  if (!held) co_return false;
  co_return co_await EnableWithProxies(held->proxies, testUrl, held->testUrl);
}

QCoro::Task<bool> EmbeddedProxyService::StillServing() {
  // A disabled proxy answers false without starting anything; with no listener callback the flag
  // alone decides.
  if (!enabled_ || !core_.startListener) co_return enabled_;
  if (core_.mainProxyRunning && core_.mainProxyRunning()) co_return true;
  co_return co_await core_.startListener();
}

// An empty reply counts as success. The lists are taken by reference and used after suspensions,
// so the caller must hold them until the task ends; names must not be empty, because names[0]
// becomes the first selection.
QCoro::Task<std::string> EmbeddedProxyService::EnsureRuntime(const std::vector<Json>& proxies,
                                                             const std::vector<std::string>& names,
                                                             std::string testUrl) {
  // A setup here would replace the user's configuration in the running core.
  if (core_.mainProxyRunning && core_.mainProxyRunning()) {
    qInfo("Skip embedded proxy runtime setup while main proxy is running");
    co_return std::string();
  }
  while (settingUp_) co_await QCoro::sleepFor(std::chrono::milliseconds(50));
  const std::string text = Json(proxies).dump();
  // An unchanged list needs only a listening port; if that does not open, a full setup follows.
  if (lastApplied_ == text) {
    bool listening = true;
    if (core_.startListener) listening = co_await core_.startListener();
    if (listening) co_return std::string();
    // A configuration push since moved the core off the embedded port.
    lastApplied_.reset();
  }
  settingUp_ = true;
  std::string reply;
  if (core_.setupConfig) {
    // Makes CoreRunsEmbedded true while the core is still switching, before lastApplied_ can say
    // so.
    sending_ = true;
    reply = co_await core_.setupConfig(EncryptConfig(BuildConfigYaml(proxies)), names[0], testUrl);
    sending_ = false;
  }
  // Marked before the listener starts: a user's apply that ends meanwhile
  // came after this one and replaced it.
  if (reply.empty()) lastApplied_ = text;
  if (reply.empty() && core_.startListener) (void)co_await core_.startListener();
  settingUp_ = false;
  co_return reply;
}

QCoro::Task<std::optional<std::string>> EmbeddedProxyService::SelectAvailable(const std::vector<std::string>& names,
                                                                               std::vector<std::string> testUrls) {
  if (!core_.getDelay) co_return names.empty() ? std::nullopt : std::optional<std::string>(names[0]);
  // The addresses are in order of preference: a later one is tried only when no proxy reached the
  // one before. Delays of 0, 180 and 95 pick the third proxy, and a tie keeps the earlier name.
  for (const auto& url : testUrls) {
    std::optional<std::string> best;
    int bestDelay = 0;
    for (const auto& name : names) {
      const int d = co_await core_.getDelay(url, name);
      if (d < 1) continue;
      if (!best || d < bestDelay) {
        best = name;
        bestDelay = d;
      }
    }
    if (best) co_return best;
  }
  co_return std::nullopt;
}

QCoro::Task<bool> EmbeddedProxyService::EnableWithProxies(std::vector<Json> proxies, std::optional<std::string> testUrl,
                                                          std::string remoteTestUrl) {
  const std::vector<Json> kept = Normalise(proxies);
  std::vector<std::string> names;
  for (const auto& p : kept) names.push_back(Text(p, "name"));
  if (names.empty()) co_return false;
  const std::string resolved = ResolveTestUrl(remoteTestUrl.empty() ? std::nullopt : std::optional(remoteTestUrl));
  const std::string reply = co_await EnsureRuntime(kept, names, resolved);
  if (!reply.empty()) {
    qWarning("Enable embedded proxy failed: %s", reply.c_str());
    enabled_ = false;
    co_return false;
  }
  std::vector<std::string> urls;
  // The caller's address goes first, since a proxy that reaches it matters more than one that
  // reaches the general test address.
  if (testUrl && !testUrl->empty()) urls.push_back(*testUrl);
  urls.push_back(resolved);
  const std::optional<std::string> chosen = co_await SelectAvailable(names, urls);
  if (!chosen) {
    enabled_ = false;
    co_return false;
  }
  // The setup selected names[0], which need not be the fastest, so the group is moved to the
  // measured choice before enabled_ is set.
  if (core_.changeProxy) {
    const std::string r = co_await core_.changeProxy("GLOBAL", *chosen);
    if (!r.empty()) {
      qWarning("Embedded proxy select failed: %s", r.c_str());
      enabled_ = false;
      co_return false;
    }
  }
  enabled_ = true;
  qInfo("Embedded proxy enabled: %s", chosen->c_str());
  co_return true;
}

}  // namespace talvane::panel
