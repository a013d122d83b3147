// Run-time settings pushed to the real core: the TUN device only when it is
// really in use, a refusal reported, and bursts of changes sent once.
#include <QElapsedTimer>

#include "client/common/timing.hpp"
#include "client/core/tests/core_fixture.hpp"
#include "client/manager/core_action.hpp"
#include "client/providers/setup_providers.hpp"
#include "testsupport/ports.hpp"

namespace talvane::manager {
namespace {

using namespace core::test;

// The settings the client sends pass through the pipe's update record as
// they are, key for key and in the same order.
TEST(CoreActionUpdate, ClientSettingsKeepTheirBytesThroughThePipeRecord) {
  state::Container c;
  VortaConfig patch = c.Read(providers::patchVortaConfigProvider);
  patch.mixedPort = 7891;
  patch.allowLan = true;
  patch.mode = Mode::kGlobal;
  patch.logLevel = LogLevel::kDebug;
  patch.ipv6 = false;
  patch.externalController = ExternalControllerStatus::kOpen;
  patch.tun.stack = TunStack::kSystem;
  patch.tun.dnsHijack = {"any:53", "tcp://any:53"};
  patch.tun.routeAddress = {"10.0.0.0/8"};
  for (const VortaConfig& p : {c.Read(providers::patchVortaConfigProvider), patch}) {
    c.NotifierOf(providers::patchVortaConfigProvider).Set(p);
    const std::string sent = CoreAction::UpdateConfigParams(c).dump();
    const pipe::RequestRead<pipe::UpdateRequest> read = pipe::ReadRequest<pipe::UpdateRequest>(sent);
    ASSERT_TRUE(read.ok()) << read.error;
    EXPECT_EQ(pipe::RequestData(read.value), sent);
  }
}

TEST_F(CoreFixture, ActionPushesRunTimeSettings) {
  state::Container c;
  CoreAction action(c, *core, home->Path(), 0);
  ASSERT_TRUE(Await(action.ConnectCore()));
  ASSERT_TRUE(Await(action.InitCore()));
  Await(profiles->PutProfileText(1, ProfileYaml()));
  Await(setup->Apply(Inputs(1)));
  ASSERT_EQ(Await(core->StartListener()), "");

  VortaConfig patch = Inputs(1).patch;
  // Wanted but not granted: the core must not try to open a TUN device.
  patch.tun.enable = true;
  c.NotifierOf(providers::patchVortaConfigProvider).Set(patch);
  EXPECT_EQ(CoreAction::UpdateConfigParams(c)["tun"]["enable"], false);
  EXPECT_EQ(Await(action.UpdateConfig()), "");
  EXPECT_EQ(CurlThrough(mixedPort, Whoami()), "127.0.0.2");

  action.ChangeMode(Mode::kGlobal);
  EXPECT_EQ(c.Read(providers::patchVortaConfigProvider).mode, Mode::kGlobal);
  EXPECT_EQ(CoreAction::UpdateConfigParams(c)["mode"], "global");

  patch.mixedPort = 70000;
  c.NotifierOf(providers::patchVortaConfigProvider).Set(patch);
  EXPECT_NE(Await(action.UpdateConfig()), "");

  // Three changes in a row: the listener moves once, to the last port.
  const int moved = testsupport::FreePort();
  for (int port : {testsupport::FreePort(), testsupport::FreePort(), moved}) {
    patch.mixedPort = port;
    c.NotifierOf(providers::patchVortaConfigProvider).Set(patch);
    action.UpdateConfigDebounce();
  }
  QElapsedTimer sinceLast;
  sinceLast.start();
  Spin(300ms);
  const std::string before = CurlThrough(mixedPort, Whoami());
  // Not sent yet: decidable when the fetch ended within the debounce, which a
  // loaded machine may not manage.
  if (sinceLast.elapsed() < Debouncer::kDefault.count()) {
    EXPECT_EQ(before, "127.0.0.2");
  }
  ASSERT_TRUE(SpinUntil([&] { return CurlThrough(moved, Whoami()) == "127.0.0.2"; }, 5s));
}

}  // namespace
}  // namespace talvane::manager
