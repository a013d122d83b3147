// The core manager fed by the real core: delay results reach the delay map,
// connection records arrive in batches, and a killed core is brought back.
#include <signal.h>

#include "client/core/tests/core_fixture.hpp"
#include "client/manager/core_action.hpp"
#include "client/manager/core_manager.hpp"

namespace talvane::manager {
namespace {

using namespace core::test;

QCoro::Task<void> Restart(CoreAction& action) { co_await action.RestartCore(); }

TEST_F(CoreFixture, ManagerFillsStateAndRestartsAKilledCore) {
  state::Container c;
  int restarts = 0;
  CoreAction action(c, *core, home->Path(), 0);
  CoreManager::Hooks hooks;
  // Not a capturing coroutine: the lambda only starts one.
  hooks.restart = [&] {
    ++restarts;
    return Restart(action);
  };
  CoreManager manager(c, *core, hooks);
  int requestLists = 0;
  auto sub = c.Listen(requestsProvider, [&](const FixedList<TrackerInfo>&, const FixedList<TrackerInfo>&) {
    ++requestLists;
  });

  ASSERT_TRUE(Await(action.ConnectCore()));
  EXPECT_EQ(c.Read(coreStatusProvider), CoreStatus::kConnected);
  ASSERT_TRUE(Await(action.InitCore()));
  Await(profiles->PutProfileText(1, ProfileYaml()));
  Await(setup->Apply(Inputs(1)));
  ASSERT_EQ(Await(core->StartListener()), "");

  // Five connections at once, so that a loaded machine does not spread them
  // over more than one batch each.
  const std::string answers = CurlThroughAtOnce(mixedPort, Whoami(), 5);
  int answered = 0;
  for (std::size_t at = answers.find("127.0.0.2"); at != std::string::npos; at = answers.find("127.0.0.2", at + 1))
    ++answered;
  ASSERT_EQ(answered, 5) << answers;
  core::Delay d = Await(core->GetDelay(Whoami(), "b"));
  ASSERT_GT(d.value.value_or(-1), 0);
  ASSERT_TRUE(SpinUntil([&] { return c.Read(requestsProvider).List().size() >= 5; }, 5s));
  // Five connections, far fewer list updates.
  EXPECT_LT(requestLists, 5);
  ASSERT_TRUE(SpinUntil([&] { return c.Read(delayDataSourceProvider).Find(Whoami()) != nullptr; }, 5s));
  const auto* b = c.Read(delayDataSourceProvider).Find(Whoami())->Find("b");
  ASSERT_NE(b, nullptr);
  EXPECT_GT(b->value_or(-1), 0);

  const auto pid = service->ChildPid();
  ::kill(static_cast<pid_t>(pid), SIGKILL);
  ASSERT_TRUE(SpinUntil([&] { return restarts == 1 && c.Read(coreStatusProvider) == CoreStatus::kConnected; }, 10s));
  EXPECT_NE(service->ChildPid(), pid);
  // Connected comes before the manager has initialised the new core.
  EXPECT_TRUE(SpinUntil([&] { return Await(core->IsInit()); }, 10s));
  Spin(300ms);
  EXPECT_EQ(events.crashes, 1);
  EXPECT_EQ(restarts, 1);
}

}  // namespace
}  // namespace talvane::manager
