// The embedded proxy: route choice, the configuration it writes, and a host
// probe that only succeeds through the local proxy port (tinyproxy here).
#include <gtest/gtest.h>

#include "client/panel/crypto.hpp"
#include "client/panel/embedded_proxy.hpp"
#include "client/panel/tests/fake_panel.hpp"
#include "testsupport/ports.hpp"

namespace talvane::panel {
namespace {

using testing::Await;

struct FakeCore {
  int setups = 0;
  int listens = 0;
  std::string lastWrapped;
  std::string selected;
  bool mainRunning = false;
  bool listening = true;
  std::map<std::string, int> delays;

  CoreControl Control() {
    CoreControl c;
    c.mainProxyRunning = [this] { return mainRunning; };
    c.mixedPort = [] { return 7890; };
    c.setupConfig = [this](std::string wrapped, std::string, std::string) -> QCoro::Task<std::string> {
      return Setup(this, std::move(wrapped));
    };
    c.startListener = [this]() -> QCoro::Task<bool> { return Listen(this); };
    c.changeProxy = [this](std::string, std::string name) -> QCoro::Task<std::string> { return Select(this, name); };
    c.getDelay = [this](std::string, std::string name) -> QCoro::Task<int> { return Delay(this, name); };
    return c;
  }
  static QCoro::Task<std::string> Setup(FakeCore* self, std::string wrapped) {
    ++self->setups;
    self->lastWrapped = wrapped;
    co_return std::string();
  }
  static QCoro::Task<bool> Listen(FakeCore* self) {
    ++self->listens;
    co_return self->listening;
  }
  static QCoro::Task<std::string> Select(FakeCore* self, std::string name) {
    self->selected = name;
    co_return std::string();
  }
  static QCoro::Task<int> Delay(FakeCore* self, std::string name) {
    auto it = self->delays.find(name);
    co_return it == self->delays.end() ? -1 : it->second;
  }
};

Json Proxy(const char* name, const char* type) { return Json{{"name", name}, {"type", type}, {"server", "x"}}; }

TEST(EmbeddedProxyTest, RoutesAndTheWrittenConfiguration) {
  FakeCore core;
  core.delays = {{"b", 30}, {"c", 10}};
  EmbeddedProxyService svc(core.Control(), {}, 7892);
  EXPECT_EQ(svc.FindProxy("https://panel.example.com/api"), "DIRECT");
  const std::vector<Json> list = {Proxy("a", "ss"), Proxy("a", "vmess"), Proxy("b", ""), Proxy("b", "ss"),
                                  Proxy("c", "trojan")};
  ASSERT_TRUE(Await(svc.EnableWithProxies(list, std::nullopt)));
  EXPECT_EQ(core.selected, "c");
  EXPECT_EQ(svc.FindProxy("https://panel.example.com/api"), "PROXY localhost:7892");
  EXPECT_EQ(svc.FindProxy("http://127.0.0.1:9/x"), "DIRECT");
  const auto kept = EmbeddedProxyService::Normalise(list);
  ASSERT_EQ(kept.size(), 3u);
  EXPECT_EQ(kept[0]["type"], "ss");

  // The written configuration opens with the shared key and names the port.
  auto blob = crypto::Base64Decode(core.lastWrapped);
  ASSERT_TRUE(blob);
  const auto yaml = crypto::GcmOpen(ConfigEncryptionKey(), *blob);
  ASSERT_TRUE(yaml);
  EXPECT_NE(yaml->find("mixed-port: 7892"), std::string::npos);
  EXPECT_NE(yaml->find("MATCH,GLOBAL"), std::string::npos);

  // The same list again only restarts the listeners.
  ASSERT_TRUE(Await(svc.EnableWithProxies(list, std::nullopt)));
  EXPECT_EQ(core.setups, 1);
  EXPECT_EQ(core.listens, 2);
  // A configuration push moved the core off the embedded port: the same
  // list is written again instead of trusting the listeners.
  core.listening = false;
  EXPECT_FALSE(Await(svc.StillServing()));
  ASSERT_TRUE(Await(svc.EnableWithProxies(list, std::nullopt)));
  EXPECT_EQ(core.setups, 2);
  core.listening = true;

  core.delays.clear();
  EXPECT_FALSE(Await(svc.EnableWithProxies(list, std::nullopt)));
  EXPECT_FALSE(svc.enabled());
  EXPECT_FALSE(Await(svc.EnableWithProxies({Proxy("", "ss")}, std::nullopt)));

  // The user's own proxy: no embedded set-up, its mixed port is used.
  core.mainRunning = true;
  svc.OnUserConfigApplied();
  EXPECT_EQ(svc.FindProxy("https://panel.example.com/api"), "PROXY localhost:7890");
}

TEST(EmbeddedProxyTest, ProcessWideFinder) {
  bool running = true;
  HttpOverrides o{[&] { return running; }, [] { return 7890; }};
  EXPECT_EQ(o.HandleFindProxy("https://cdn.example.com/a/b.PNG?x=1"), "DIRECT");
  EXPECT_EQ(o.HandleFindProxy("http://127.0.0.1:1/"), "DIRECT");
  EXPECT_EQ(o.HandleFindProxy("https://cdn.example.com/a.json"), "PROXY localhost:7890");
  running = false;
  EXPECT_EQ(o.HandleFindProxy("https://cdn.example.com/a.json"), "DIRECT");
}

class ThroughLocalProxy : public ::testing::TestWithParam<bool> {};

TEST_P(ThroughLocalProxy, ProbeAndRequestsSucceedWhenDirectIsBlocked) {
  testing::FakePanel fake;
  ASSERT_TRUE(fake.ok()) << fake.error();
  testsupport::TempDir dir("talvane-tinyproxy");
  testing::Tinyproxy proxy(dir);
  if (!proxy.ok()) GTEST_SKIP() << "tinyproxy is not installed";
  const bool ppanel = GetParam();
  // Loopback by address is always direct, so the panel is named by host name.
  fake.SetDocument(testing::Document({"http://localhost:" + std::to_string(fake.port())}, ppanel).dump());
  fake.Set("require_via=1");

  FakeCore core;
  core.delays = {{"relay", 5}};
  EmbeddedProxyService svc(core.Control(), {}, proxy.port());
  testing::World w(testing::HttpSource(fake), &svc);
  ASSERT_TRUE(Await(w.config->CheckAvailability())) << w.config->lastHostError().value_or("") << fake.Log().dump();
  EXPECT_TRUE(svc.enabled());
  EXPECT_EQ(core.selected, "relay");
  EXPECT_EQ(w.config->lastHostError(), "无法连接");
  auto login = Await(w.api->Login("user@example.com", "secret123"));
  ASSERT_TRUE(login.ok()) << login.error();
  auto sub = Await(w.api->FetchSubscribeInfo());
  ASSERT_TRUE(sub.ok()) << sub.error();
  // Sign-in and subscription came through the proxy (a direct attempt made
  // meanwhile is logged too, and refused).
  const Json log = fake.Log();
  int proxied = 0;
  for (const auto& entry : log) proxied += entry["via"].is_null() ? 0 : 1;
  EXPECT_GE(proxied, 2) << log.dump();

  // After a reset the service is off and panel traffic goes direct again.
  w.config->ResetApiUrl();
  EXPECT_FALSE(svc.enabled());

  // A request that fails directly ends in the fail-over round, which brings
  // the proxy back and re-sends through it.
  ASSERT_TRUE(Await(w.config->FetchConfig()).ok());
  svc.Disable();
  w.api->UpdateBaseUrl(ppanel ? "http://localhost:" + std::to_string(fake.port()) + "/v1/"
                              : "http://localhost:" + std::to_string(fake.port()) + "/api/v1");
  fake.ClearLog();
  auto user = Await(w.api->FetchUserInfo());
  ASSERT_TRUE(user.ok()) << user.error();
  EXPECT_TRUE(svc.enabled());
  EXPECT_FALSE(fake.Log().back()["via"].is_null());
}

// An embedded proxy whose port serves only from a given enable on, as when a
// settings push made while the user's proxy is off moved the core's listener
// away just after it opened.
class PortMovedAway final : public EmbeddedProxy {
 public:
  PortMovedAway(int live, int dead, int deadEnables, bool reportsMove)
      : live_(live), dead_(dead), deadEnables_(deadEnables), reportsMove_(reportsMove) {}
  std::string FindProxy(const std::string&) override {
    if (!on_) return "DIRECT";
    return "PROXY localhost:" + std::to_string(enables <= deadEnables_ ? dead_ : live_);
  }
  QCoro::Task<bool> EnableFromRemoteConfig(std::optional<std::string>, const RemoteConfig*) override {
    ++enables;
    on_ = true;
    co_return true;
  }
  void Disable() override { on_ = false; }
  QCoro::Task<bool> StillServing() override { co_return !(reportsMove_ && enables <= deadEnables_); }
  int enables = 0;

 private:
  int live_, dead_, deadEnables_;
  bool reportsMove_, on_ = false;
};

// The host check sets the embedded proxy up once more when its port was moved
// away under the first proxied probe; a port that still serves is not
// retried, so a panel that is down fails as fast as before.
TEST(EmbeddedProxyTest, TheHostCheckSetsUpAgainOnlyWhenThePortWasMovedAway) {
  testing::FakePanel fake;
  ASSERT_TRUE(fake.ok()) << fake.error();
  testsupport::TempDir dir("talvane-tinyproxy");
  testing::Tinyproxy tiny(dir);
  if (!tiny.ok()) GTEST_SKIP() << "tinyproxy is not installed";
  fake.SetDocument(testing::Document({"http://localhost:" + std::to_string(fake.port())}, false).dump());
  fake.Set("require_via=1");
  const struct {
    const char* what;
    int deadEnables;
    bool reportsMove;
    bool reached;
    int enables;
  } cases[] = {
      {"moved once", 1, true, true, 2},
      {"never serving, no move seen", 99, false, false, 1},
      {"moved and still gone", 99, true, false, 2},
  };
  for (const auto& c : cases) {
    PortMovedAway proxy(tiny.port(), testsupport::FreePort(), c.deadEnables, c.reportsMove);
    testing::World w(testing::HttpSource(fake), &proxy);
    EXPECT_EQ(Await(w.config->CheckAvailability()), c.reached) << c.what;
    EXPECT_EQ(proxy.enables, c.enables) << c.what;
  }
}

INSTANTIATE_TEST_SUITE_P(Dialects, ThroughLocalProxy, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "PPanel" : "V2Board"; });

}  // namespace
}  // namespace talvane::panel
