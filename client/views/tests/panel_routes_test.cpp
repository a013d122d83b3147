// The routes of the client's own HTTP traffic as the app builds them: a panel
// that refuses direct connections is reached through the real core turned
// into the embedded proxy, and every other request of the process follows
// the running core.
#include <gtest/gtest.h>

#include <fstream>

#include <QtNetwork/QNetworkProxyFactory>

#include <qcoro/qcorotask.h>

#include "client/panel/api_service.hpp"
#include "client/panel/config_service.hpp"
#include "client/panel/crypto.hpp"
#include "client/panel/embedded_proxy.hpp"
#include "client/panel/secure_preferences.hpp"
#include "client/providers/group_providers.hpp"
#include "client/providers/runtime_providers.hpp"
#include "client/providers/setup_providers.hpp"
#include "client/app/client_root.hpp"
#include "client/views/tests/local_patch.hpp"
#include "client/views/tests/screen.hpp"
#include "client/core/port_probe.hpp"
#include "client/manager/core_action.hpp"
#include "client/core/tests/await.hpp"
#include "core/kernel/component/tests/http_peers.hpp"
#include "testsupport/ports.hpp"
#include "testsupport/process.hpp"

namespace talvane::views {
namespace {

class PanelRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(testsupport::HaveProgram("microsocks")) << "install the Debian package microsocks";
    ASSERT_TRUE(panel.ok()) << panel.error();
    // The relay leaves from another loopback address, the only one the
    // panel answers: direct attempts are refused, relayed ones are not.
    socksPort = testsupport::FreePort();
    ASSERT_TRUE(socks.Start({testsupport::FindProgram("microsocks"), "-i", "127.0.0.1", "-p",
                             std::to_string(socksPort), "-b", "127.0.0.2"},
                            socksPort));
    panelOrigin = "http://localhost:" + std::to_string(panel.port());
    Json doc = panel::testing::Document({panelOrigin}, false);
    doc["proxies"] = Json::array({Json{{"name", "dead"}, {"type", "socks5"}, {"server", "127.0.0.1"},
                                       {"port", testsupport::FreePort()}},
                                  Json{{"name", "relay"}, {"type", "socks5"}, {"server", "127.0.0.1"},
                                       {"port", socksPort}}});
    // Delay tests stay on this machine.
    doc["TestUrl"] = panelOrigin + "/config.json";
    panel.SetDocument(doc.dump());
    panel.Set("require_from=127.0.0.2");

    app::ClientOptions o = testing::OptionsOver(panel, home.Path());
    if (!localProfile.empty()) o.localProfile = localProfile;
    o.embeddedProxyPort = testsupport::FreePort();
    app = std::make_unique<app::ClientRoot>(o);
    testing::UseLocalPatch(app->container(), testsupport::FreePort());
    ASSERT_TRUE(core::test::Await(app->Start()));
  }
  void TearDown() override {
    if (app) core::test::Await(app->Shutdown());
    app.reset();
  }

  panel::testing::FakePanel panel;
  testsupport::Daemon socks;
  int socksPort = 0;
  std::string panelOrigin;
  // A profile of the user's own to start with; none when empty.
  std::string localProfile;
  testsupport::TempDir home{"panel-routes"};
  std::unique_ptr<app::ClientRoot> app;
};

TEST_F(PanelRoutes, PanelRefusingDirectConnectionsIsReachedThroughTheEmbeddedProxy) {
  ViewServices s = app->Services();
  // The host check fails directly and succeeds through the relay.
  ASSERT_TRUE(core::test::Await(s.config->CheckAvailability())) << s.config->lastHostError().value_or("");
  ASSERT_TRUE(app->embeddedProxy().enabled());
  EXPECT_EQ(app->embeddedProxy().FindProxy(panelOrigin + "/api/v1/x"),
            "PROXY localhost:" + std::to_string(app->embeddedProxy().port()));
  // The core runs the embedded configuration from the file, which is kept
  // wrapped: the relay's address is not on disk in the clear.
  const std::string onDisk = ostrel::testpeer::ReadFile(home.Path() + "/config.yaml");
  EXPECT_EQ(onDisk.find("relay"), std::string::npos);
  const auto blob = panel::crypto::Base64Decode(onDisk);
  ASSERT_TRUE(blob);
  const auto yaml = panel::crypto::GcmOpen(panel::ConfigEncryptionKey(), *blob);
  ASSERT_TRUE(yaml);
  EXPECT_NE(yaml->find("mixed-port: " + std::to_string(app->embeddedProxy().port())), std::string::npos);

  auto login = core::test::Await(s.api->Login("user@example.com", "secret123"));
  ASSERT_TRUE(login.ok()) << login.error();

  // With the embedded proxy off, a request fails directly, is retried, and
  // its fail-over brings the proxy back and re-sends through it.
  app->embeddedProxy().Disable();
  auto user = core::test::Await(s.api->FetchUserInfo());
  ASSERT_TRUE(user.ok()) << user.error();
  EXPECT_TRUE(app->embeddedProxy().enabled());
}

TEST_F(PanelRoutes, ProcessWideRequestsFollowTheRunningCore) {
  auto route = [](const char* url) {
    const auto list = QNetworkProxyFactory::proxyForQuery(QNetworkProxyQuery(QUrl(QLatin1String(url))));
    if (list.isEmpty() || list.front().type() == QNetworkProxy::NoProxy) return std::string("DIRECT");
    return "PROXY " + list.front().hostName().toStdString() + ":" + std::to_string(list.front().port());
  };
  const int mixed = static_cast<int>(app->container().Read(providers::patchVortaConfigProvider).mixedPort);
  struct Case {
    bool started;
    const char* url;
    std::string want;
  };
  const std::string viaCore = "PROXY localhost:" + std::to_string(mixed);
  for (const Case& c : {Case{false, "http://cdn.example.com/a.json", "DIRECT"},
                        Case{true, "http://cdn.example.com/a.json", viaCore},
                        Case{true, "http://cdn.example.com/b/banner.PNG?x=1", "DIRECT"},
                        Case{true, "http://127.0.0.1:1/a.json", "DIRECT"}}) {
    app->container().NotifierOf(providers::runTimeProvider).Set(c.started ? std::optional<int64_t>(1) : std::nullopt);
    EXPECT_EQ(route(c.url), c.want) << c.url << " started=" << c.started;
  }
}

// The user's own profile: its nodes a and b, picked in PICK.
class PanelRoutesOverAProfile : public PanelRoutes {
 protected:
  PanelRoutesOverAProfile() {
    localProfile = files.Path() + "/local.yaml";
    std::ofstream(localProfile) << "proxies:\n"
                                   "  - {name: a, type: socks5, server: 127.0.0.1, port: 1}\n"
                                   "  - {name: b, type: socks5, server: 127.0.0.1, port: 2}\n"
                                   "proxy-groups:\n"
                                   "  - {name: PICK, type: select, proxies: [a, b]}\n"
                                   "rules:\n"
                                   "  - MATCH,PICK\n";
  }
  std::string Stored(const char* group) {
    const auto profile = app->container().Read(providers::currentProfileProvider);
    const std::string* v = profile ? profile->selectedMap.Find(group) : nullptr;
    return v ? *v : "<none>";
  }
  std::vector<std::string> Shown(const char* group) {
    std::vector<std::string> names;
    if (const Group* g = GetGroup(app->container().Read(providers::groupsProvider), group))
      for (const auto& p : g->all) names.push_back(p.name);
    return names;
  }
  testsupport::TempDir files{"panel-routes-profile"};
};

// While the core serves the panel's relay its groups hold only the relay's
// nodes: an apply or a group refresh then must neither take them for the
// user's nor replace the user's choice with one of them.
TEST_F(PanelRoutesOverAProfile, TheRelayInTheCoreLeavesTheUsersChoiceAndGroups) {
  Profile p = *app->container().Read(providers::currentProfileProvider);
  p.selectedMap.Set("GLOBAL", "b");
  core::test::Await(app->PutProfile(p));
  core::test::Await(app->ApplyProfile(true));
  ASSERT_EQ(Stored("GLOBAL"), "b");
  const std::vector<std::string> users = Shown("GLOBAL");
  ASSERT_NE(std::find(users.begin(), users.end(), "b"), users.end());

  ViewServices s = app->Services();
  ASSERT_TRUE(core::test::Await(s.config->CheckAvailability())) << s.config->lastHostError().value_or("");
  ASSERT_TRUE(app->embeddedProxy().CoreRunsEmbedded());
  ASSERT_TRUE(core::test::Await(app->Core().GetProxies()).proxies.contains("relay"));

  // A settings change and a refresh of the node sheet meanwhile.
  core::test::Await(app->ApplyProfile(false));
  core::test::Await(app->RefreshGroups());
  EXPECT_EQ(Stored("GLOBAL"), "b");
  EXPECT_EQ(Shown("GLOBAL"), users);
  // A settings push finds the user's proxy off: the relay is not opened on
  // the user's port, and it keeps serving the panel.
  core::test::Await(app->CoreActions().UpdateConfig());
  const int mixed = static_cast<int>(app->container().Read(providers::patchVortaConfigProvider).mixedPort);
  EXPECT_FALSE(core::test::Await(core::LoopbackPortAccepts(mixed)));
  EXPECT_TRUE(core::test::Await(app->Core().GetProxies()).proxies.contains("relay"));

  // The user starts the proxy: the core runs the user's profile again, on
  // the node the user chose.
  core::test::Await(app->UpdateStatus(true));
  const ProxiesData running = core::test::Await(app->Core().GetProxies());
  EXPECT_TRUE(running.proxies.contains("PICK")) << running.proxies.dump();
  EXPECT_FALSE(app->embeddedProxy().CoreRunsEmbedded());
  const Group* global = GetGroup(app->container().Read(providers::groupsProvider), "GLOBAL");
  ASSERT_NE(global, nullptr);
  EXPECT_EQ(global->now.value_or(""), "b");
  EXPECT_EQ(Stored("GLOBAL"), "b");
}

}  // namespace
}  // namespace talvane::views
