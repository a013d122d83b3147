// The effective configuration as the app writes it for the real core: the
// file holds the user's server passwords, so it is only ever on disk
// wrapped, and the core runs it from that form.
#include <gtest/gtest.h>

#include <fstream>

#include <QtTest/QTest>

#include <qcoro/qcorotask.h>

#include "client/core/core_controller.hpp"
#include "client/providers/group_providers.hpp"
#include "client/providers/runtime_providers.hpp"
#include "client/panel/crypto.hpp"
#include "client/panel/secure_preferences.hpp"
#include "client/app/client_root.hpp"
#include "client/views/tests/local_patch.hpp"
#include "client/views/tests/screen.hpp"
#include "client/core/tests/await.hpp"
#include "core/kernel/component/tests/http_peers.hpp"
#include "testsupport/ports.hpp"

namespace talvane::views {
namespace {

TEST(AppliedConfig, WrittenWrappedAndRunByTheCore) {
  panel::testing::FakePanel panel;
  ASSERT_TRUE(panel.ok()) << panel.error();
  testsupport::TempDir home("applied-config");
  const std::string profile = home.Path() + "/local.yaml";
  {
    std::ofstream out(profile);
    out << "proxies:\n"
           "  - {name: node-one, type: ss, server: 127.0.0.1, port: 1, cipher: aes-128-gcm, password: s3cret-pw}\n"
           "proxy-groups:\n"
           "  - {name: PICK, type: select, proxies: [node-one]}\n"
           "rules:\n"
           "  - MATCH,PICK\n";
  }
  app::ClientOptions o = testing::OptionsOver(panel, home.Path() + "/home");
  o.localProfile = profile;
  app::ClientRoot app(o);
  testing::UseLocalPatch(app.container(), testsupport::FreePort());
  ASSERT_TRUE(core::test::Await(app.Start()));

  const std::string onDisk = ostrel::testpeer::ReadFile(home.Path() + "/home/config.yaml");
  ASSERT_FALSE(onDisk.empty());
  EXPECT_EQ(onDisk.find("s3cret-pw"), std::string::npos);
  EXPECT_EQ(onDisk.find("node-one"), std::string::npos);
  const auto blob = panel::crypto::Base64Decode(onDisk);
  ASSERT_TRUE(blob);
  const auto yaml = panel::crypto::GcmOpen(panel::ConfigEncryptionKey(), *blob);
  ASSERT_TRUE(yaml);
  EXPECT_NE(yaml->find("node-one"), std::string::npos);

  // The core read the wrapped file: the profile's group is what it runs.
  const ProxiesData running = core::test::Await(app.Core().GetProxies());
  EXPECT_TRUE(running.proxies.contains("PICK")) << running.proxies.dump();
  EXPECT_TRUE(running.proxies.contains("node-one")) << running.proxies.dump();
  core::test::Await(app.Shutdown());
}

// The last profile gone, a forced apply gives the core the empty
// configuration (the profile's nodes no longer run), under the proxies
// view's loading state like any apply.
TEST(AppliedConfig, WithoutAProfileTheCoreGetsTheEmptyConfiguration) {
  panel::testing::FakePanel panel;
  ASSERT_TRUE(panel.ok()) << panel.error();
  testsupport::TempDir home("applied-empty");
  const std::string profile = home.Path() + "/local.yaml";
  std::ofstream(profile) << "proxies:\n"
                            "  - {name: node-one, type: socks5, server: 127.0.0.1, port: 1}\n"
                            "rules:\n"
                            "  - MATCH,node-one\n";
  app::ClientOptions o = testing::OptionsOver(panel, home.Path() + "/home");
  o.localProfile = profile;
  app::ClientRoot app(o);
  testing::UseLocalPatch(app.container(), testsupport::FreePort());
  ASSERT_TRUE(core::test::Await(app.Start()));
  core::CoreController& core = app.Core();
  ASSERT_TRUE(core::test::Await(core.GetProxies()).proxies.contains("node-one"));

  core::test::Await(app.DeleteProfile(1));
  ASSERT_FALSE(app.container().Read(providers::currentProfileIdProvider));
  auto& c = app.container();
  ASSERT_TRUE(QTest::qWaitFor([&] { return !c.Read(providers::loadingProvider("proxies")); }, 3000));
  auto applying = app.ApplyProfile(true);
  EXPECT_TRUE(c.Read(providers::loadingProvider("proxies")));
  core::test::Await(std::move(applying));
  const auto blob = panel::crypto::Base64Decode(ostrel::testpeer::ReadFile(home.Path() + "/home/config.yaml"));
  ASSERT_TRUE(blob);
  const auto yaml = panel::crypto::GcmOpen(panel::ConfigEncryptionKey(), *blob);
  ASSERT_TRUE(yaml);
  EXPECT_EQ(yaml->find("node-one"), std::string::npos) << *yaml;
  EXPECT_FALSE(core::test::Await(core.GetProxies()).proxies.contains("node-one"));
  // Shown at least a second, then gone.
  EXPECT_TRUE(QTest::qWaitFor([&] { return !c.Read(providers::loadingProvider("proxies")); }, 3000));
  core::test::Await(app.Shutdown());
}

}  // namespace
}  // namespace talvane::views
