// Test doubles for the views: application actions that record what the
// screens asked for, and panel services over the fake panel.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "client/core/setup_action.hpp"
#include "client/core/tests/core_fixture.hpp"
#include "client/panel/api_service.hpp"
#include "client/panel/config_service.hpp"
#include "client/panel/panel_state.hpp"
#include "client/panel/secure_preferences.hpp"
#include "client/panel/tests/fake_panel.hpp"
#include "client/providers/group_providers.hpp"
#include "client/providers/settings_providers.hpp"
#include "client/panel/tests/canned_http.hpp"
#include "client/viewkit/services.hpp"
#include "client/views/view_providers.hpp"
#include "client/core/tests/await.hpp"
#include "testsupport/ports.hpp"
#include "testsupport/tempdir.hpp"

namespace talvane::views::testing {

using namespace std::chrono_literals;

using core::test::Spin;
using core::test::SpinUntil;

struct FakeActions : AppActions {
  explicit FakeActions(state::Container& c) : c(c) {}
  state::Container& c;
  bool initialised = true;
  std::vector<std::string> downloads;      // addresses asked for
  std::set<std::string> failing;           // addresses that fail
  std::set<std::string> refusing;          // addresses whose text the core refuses
  std::function<void()> whileDownloading;  // runs inside each download
  int applies = 0;
  std::vector<bool> statuses;
  std::vector<std::pair<std::string, std::string>> picks;
  std::vector<int64_t> deleted;
  int groupRefreshes = 0;

  bool CoreInitialised() const override { return initialised; }
  QCoro::Task<bool> InitCore() override { co_return initialised; }
  int restarts = 0;
  QCoro::Task<void> RestartCore() override {
    ++restarts;
    co_return;
  }
  QCoro::Task<void> ApplyProfile(bool) override {
    ++applies;
    co_return;
  }
  QCoro::Task<Profile> UpdateProfile(Profile p, std::string url, std::chrono::milliseconds, bool) override {
    downloads.push_back(url);
    if (whileDownloading) whileDownloading();
    if (failing.count(url)) throw std::runtime_error("download failed: " + url);
    if (refusing.count(url)) throw ProfileRefused("the profile is a web page (HTML), not a YAML configuration");
    p.url = url;
    p.label = "sub.yaml";
    co_return p;
  }
  QCoro::Task<void> PutProfile(Profile p) override {
    auto list = c.Read(providers::profilesProvider);
    bool replaced = false;
    for (auto& q : list) {
      if (q.id == p.id) {
        q = p;
        replaced = true;
      }
    }
    if (!replaced) list.push_back(p);
    c.NotifierOf(providers::profilesProvider).Set(list);
    if (!c.Read(providers::currentProfileIdProvider)) SetCurrentProfileId(p.id);
    co_return;
  }
  QCoro::Task<void> DeleteProfile(int64_t id) override {
    deleted.push_back(id);
    co_return;
  }
  void SetCurrentProfileId(int64_t id) override { c.NotifierOf(providers::currentProfileIdProvider).Set(id); }
  QCoro::Task<void> UpdateStatus(bool start) override {
    statuses.push_back(start);
    co_return;
  }
  QCoro::Task<void> StartAtLaunch() override { return UpdateStatus(true); }
  void ChangeMode(Mode) override {}
  void SetSystemProxy(bool on) override {
    auto n = c.Read(providers::networkSettingProvider);
    n.systemProxy = on;
    c.NotifierOf(providers::networkSettingProvider).Set(n);
  }
  void SetTun(bool) override {}
  void UpdateGroups() override { ++groupRefreshes; }
  void ChangeProxyDebounce(const std::string& g, const std::string& p) override { picks.emplace_back(g, p); }
  QCoro::Task<std::optional<std::string>> PickSavePath(std::string) override { co_return std::nullopt; }
  std::string Version() const override { return "1.0.0"; }
  int trayUpdates = 0;
  void UpdateTray() override { ++trayUpdates; }
};

// Services without panel or core: the container, the actions, the clock.
inline ViewServices LocalServices(state::Container& c, AppActions& a, TimerHost* timers = nullptr) {
  ViewServices s;
  s.container = &c;
  s.actions = &a;
  s.timers = timers;
  return s;
}

// The panel services in a temporary home over a world's HTTP clients, set as
// the process-wide ones while they live. A world derives from this after the
// base that holds its clients: bases go in order, so the services go before
// the clients and the fake they use.
struct PanelStack {
  PanelStack(const char* homeName, panel::HttpClient& plain, panel::HttpClient& panelHttp,
             const panel::DiscoverySettings& discovery, panel::SecretVault* vault = nullptr)
      : home(homeName), http_(&plain) {
    prefs = std::make_unique<Preferences>(home.Join("prefs.json"));
    cipher = std::make_unique<panel::PrefsCipher>(home.Join("prefs.key"));
    secure = std::make_unique<panel::SecurePreferences>(*prefs, *cipher, vault);
    config = std::make_unique<panel::ConfigService>(plain, *secure, discovery);
    api = std::make_unique<panel::ApiService>(panelHttp, *config, *secure);
    config->Attach(api.get(), nullptr);
    panel::Services().api = api.get();
    panel::Services().prefs = secure.get();
  }
  ~PanelStack() {
    panel::Services().api = nullptr;
    panel::Services().prefs = nullptr;
  }
  PanelStack(const PanelStack&) = delete;
  PanelStack& operator=(const PanelStack&) = delete;

  ViewServices Services(state::Container& c, AppActions& a, TimerHost* timers = nullptr) {
    ViewServices s = LocalServices(c, a, timers);
    s.prefs = prefs.get();
    s.secure = secure.get();
    s.config = config.get();
    s.api = api.get();
    s.http = http_;
    return s;
  }
  bool SignIn() {
    if (!core::test::Await(config->CheckAvailability(false))) return false;
    return core::test::Await(api->Login("user@example.com", "secret123")).ok();
  }

  testsupport::TempDir home;
  std::unique_ptr<Preferences> prefs;
  std::unique_ptr<panel::PrefsCipher> cipher;
  std::unique_ptr<panel::SecurePreferences> secure;
  std::unique_ptr<panel::ConfigService> config;
  std::unique_ptr<panel::ApiService> api;

 private:
  panel::HttpClient* http_;
};

// What PanelWorld's services talk to: the fake panel, and one client for the
// configuration document and one for the panel's API.
struct FakePanelPeers {
  panel::testing::FakePanel fake;
  panel::QtHttpClient plainHttp, panelHttp;
};

// Panel services over the fake panel in a temporary home.
struct PanelWorld : FakePanelPeers, PanelStack {
  // unreachable: the configuration document's source is a closed port;
  // vault: the desktop keyring's stand-in.
  explicit PanelWorld(bool unreachable = false, panel::SecretVault* vault = nullptr)
      : PanelStack("views-panel", plainHttp, panelHttp, Discovery(fake, unreachable), vault) {
    fake.SetDocument(panel::testing::Document({fake.Origin()}, false).dump());
  }
  // Requests the fake saw whose path ends with tail, and the last of them.
  int Requests(const std::string& tail) {
    int n = 0;
    for (const auto& e : fake.Log()) n += EndsWith(e["path"], tail);
    return n;
  }
  Json LastRequest(const std::string& tail) {
    const Json log = fake.Log();
    for (auto it = log.rbegin(); it != log.rend(); ++it)
      if (EndsWith((*it)["path"], tail)) return *it;
    return {};
  }
  static bool EndsWith(const std::string& p, const std::string& tail) {
    return p.size() >= tail.size() && p.compare(p.size() - tail.size(), tail.size(), tail) == 0;
  }

 private:
  static panel::DiscoverySettings Discovery(panel::testing::FakePanel& fake, bool unreachable) {
    auto discovery = panel::testing::HttpSource(fake);
    if (unreachable) discovery.sources = {"http://127.0.0.1:" + std::to_string(testsupport::FreePort()) + "/config.json"};
    return discovery;
  }
};

// The view services over the fake panel in either dialect (ppanel: the
// second), the poll timers on a fake clock; ok is for the fixture built on
// it to set once it has signed in or whatever else it needs.
struct ServicesWorld {
  explicit ServicesWorld(bool ppanel) {
    if (ppanel) world.fake.SetDocument(panel::testing::Document({world.fake.Origin()}, true).dump());
    s = world.Services(c, actions, &timers);
  }
  PanelWorld world;
  state::Container c;
  FakeActions actions{c};
  FakeTimers timers;
  ViewServices s;
  bool ok = false;
};

// The canned replies CannedPanelWorld's services talk to.
struct CannedPeers {
  panel::testing::CannedHttp http;
};

// Panel services over canned replies in process: a first-dialect panel at
// http://panel.test with one signed-in user, for the models that need only
// the panel's answers.
struct CannedPanelWorld : CannedPeers, PanelStack {
  static constexpr const char* kOrigin = "http://panel.test";
  CannedPanelWorld() : PanelStack("views-canned", http, http, Discovery()) {
    api->retryDelays = {10ms};
    http.Get("/config.json", panel::testing::Document({kOrigin}, false).dump());
    Api("GET", "/guest/comm/config", Json{{"is_email_verify", 0}, {"is_invite_force", 0}});
    Api("POST", "/passport/auth/login", Json{{"token", "x"}, {"auth_data", "tok-abc123"}, {"is_admin", 0}});
    Api("GET", "/user/info", Json{{"email", "user@example.com"}, {"balance", 1234}, {"commission_balance", 56}});
    Api("GET", "/user/getSubscribe",
        Json{{"plan_id", 3}, {"token", "tok-abc123"}, {"expired_at", 4102444800}, {"u", 1024}, {"d", 2048},
             {"transfer_enable", 10737418240}, {"subscribe_url", "https://sub.example.com/s/tok-abc123"},
             {"reset_day", 12}, {"device_limit", 3}, {"alive_ip", 1}, {"allow_new_period", 1},
             {"plan", Json{{"id", 3}, {"name", "Pro"}, {"month_price", 1500}}}});
    Api("GET", "/user/getStat", Json::array({0, 0, 1}));
    const Json pro = {{"id", 3}, {"name", "Pro"}, {"transfer_enable", 100}, {"month_price", 1500},
                      {"year_price", 15000}, {"content", R"([{"feature": "Fast", "support": true}])"}};
    const Json once = {{"id", 4}, {"name", "Once"}, {"transfer_enable", 0}, {"onetime_price", 999},
                       {"content", "<b>one</b>"}};
    Api("GET", "/user/plan/fetch", Json::array({pro, once}));
    Api("GET", "/user/plan/fetch?id=3", pro);
    Api("GET", "/user/plan/fetch?id=4", once);
  }
  // The answer {"data": data} to a route under /api/v1.
  void Api(const std::string& method, const std::string& route, const Json& data, int status = 200) {
    http.Set(method, "/api/v1" + route, {status, Json{{"data", data}}.dump()});
  }
  // The DNS-over-HTTPS answer to every TXT question: text in two strings.
  void Txt(const std::string& name, const std::string& text) {
    const std::string data = "\"" + text.substr(0, text.size() / 2) + "\" \"" + text.substr(text.size() / 2) + "\"";
    const std::string answer =
        Json{{"Status", 0}, {"Answer", Json::array({Json{{"name", name}, {"type", 16}, {"TTL", 60}, {"data", data}}})}}
            .dump();
    http.Get("/resolve", answer);
    http.Get("/dns-query", answer);
  }

 private:
  static panel::DiscoverySettings Discovery() {
    panel::DiscoverySettings discovery;
    discovery.sources = {std::string(kOrigin) + "/config.json"};
    discovery.aliDns = discovery.dohPub = discovery.cloudflare = kOrigin;
    return discovery;
  }
};

inline Group MakeGroup(std::string name, GroupType type, std::vector<std::string> members,
                       std::optional<std::string> now = {}) {
  Group g;
  g.name = std::move(name);
  g.type = type;
  g.now = std::move(now);
  g.hidden = false;
  for (auto& m : members) g.all.push_back(Proxy{m, "Socks5", std::nullopt});
  return g;
}

}  // namespace talvane::views::testing
