// The bridge against the real TalvaneCore: start, initialisation, a profile
// fetched from nginx, checked by the core and applied, traffic through the
// mixed port, node switches, delay tests, events and a crash.
#include "client/core/tests/core_fixture.hpp"

#include <signal.h>
#include <sys/mount.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <vector>

#include "client/common/async.hpp"
#include "client/core/proxies_action.hpp"
#include "client/l10n/app_localizations.hpp"
#include "client/models/common_print.hpp"

namespace talvane::core::test {
namespace {

template <class T>
QCoro::Task<void> Follow(QCoro::Task<T> task, bool& ended, std::optional<T>& value) {
  value.emplace(co_await std::move(task));
  ended = true;
}

// The names of the plain files in dir.
std::set<std::string> FilesIn(const std::string& dir) {
  std::set<std::string> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec))
    if (e.is_regular_file()) out.insert(e.path().filename().string());
  return out;
}

QCoro::Task<bool> Ended(QCoro::Task<void> task) {
  try {
    co_await std::move(task);
  } catch (const std::exception&) {
  }
  co_return true;
}

TEST_F(CoreFixture, StartApplySwitchAndMeasure) {
  ASSERT_TRUE(Await(service->Start()));
  EXPECT_TRUE(service->HasChild());
  EXPECT_TRUE(Await(core->Init(home->Path(), 0)));
  EXPECT_TRUE(Await(core->IsInit()));

  ostrel::testpeer::WriteFile(nginx.Www("sub.yaml"), ProfileYaml());
  auto r = Await(profiles->UpdateFromUrl(1, nginx.Url("/sub.yaml"), "talvane-test"));
  EXPECT_EQ(r.status, 200);
  Await(setup->Apply(Inputs(1)));
  EXPECT_FALSE(setup->NeedSetup(Inputs(1).state));
  // The effective configuration never opens the control interface.
  std::string written = ostrel::testpeer::ReadFile(setup->ConfigPath());
  EXPECT_NE(written.find("external-controller: \"\""), std::string::npos) << written;
  ASSERT_EQ(Await(core->StartListener()), "");
  core->StartLog();

  EXPECT_EQ(CurlThrough(mixedPort, Whoami()), "127.0.0.2");
  EXPECT_EQ(Await(core->ChangeProxy("PROXY", "b")), "");
  EXPECT_EQ(CurlThrough(mixedPort, Whoami()), "127.0.0.3");
  EXPECT_EQ(Await(core->ChangeProxy("PROXY", "nope")), "proxy not exist");
  EXPECT_EQ(Await(core->ChangeProxy("NOGROUP", "a")), "Not found group");

  ProxiesData pd = Await(core->GetProxies());
  ASSERT_TRUE(pd.proxies.contains("PROXY"));
  EXPECT_EQ(pd.proxies["PROXY"].value("now", ""), "b");

  Delay d = Await(core->GetDelay(Whoami(), "a"));
  EXPECT_EQ(d.name, "a");
  ASSERT_TRUE(d.value.has_value());
  EXPECT_GT(*d.value, 0);
  // The core's delay and request events reach the listeners.
  EXPECT_TRUE(SpinUntil([&] { return !events.delays.empty() && events.requests >= 2; }, 5s))
      << events.delays.size() << " delays, " << events.requests << " requests";

  auto total = Await(core->GetTotalTraffic(false));
  EXPECT_GT(total.down, 0);
}

TEST_F(CoreFixture, ChoicesInTwoGroupsWithinTheQuietPeriodBothReachTheCore) {
  ASSERT_TRUE(Await(service->Start()));
  ASSERT_TRUE(Await(core->Init(home->Path(), 0)));
  std::string yaml = ProfileYaml();
  yaml.replace(yaml.find("rules:"), 0, "  - {name: OTHER, type: select, proxies: [a, b]}\n");
  Await(profiles->PutProfileText(1, yaml));
  Await(setup->Apply(Inputs(1)));
  ASSERT_EQ(Await(core->StartListener()), "");

  ProxiesAction proxies(*core);
  int refreshed = 0;
  proxies.ChangeProxyDebounce("PROXY", "b", true, [&] { ++refreshed; });
  proxies.ChangeProxyDebounce("OTHER", "b", true, [&] { ++refreshed; });
  ASSERT_TRUE(SpinUntil([&] { return refreshed == 2; }, 5s));
  auto groups = Await(proxies.GetProxiesGroups(Whoami(), {}, {}, ProxiesSortType::kNone));
  ASSERT_EQ(groups.size(), 3u);  // GLOBAL first, then the profile's order
  EXPECT_EQ(groups[0].name, "GLOBAL");
  EXPECT_EQ(groups[1].name, "PROXY");
  EXPECT_EQ(groups[1].now, "b");
  EXPECT_EQ(groups[2].now, "b");
  ASSERT_EQ(groups[1].all.size(), 2u);
  EXPECT_EQ(groups[1].all[0].name, "a");
  EXPECT_EQ(CurlThrough(mixedPort, Whoami()), "127.0.0.3");
}

// A core that lists no groups is asked again 200 ms later, at most three
// times in all: a configuration loaded meanwhile is listed, and one that
// never comes leaves an empty list and says why.
TEST_F(CoreFixture, AGroupRefreshAsksAgainWhileTheCoreListsNoGroups) {
  ASSERT_TRUE(Await(service->Start()));
  ASSERT_TRUE(Await(core->Init(home->Path(), 0)));
  std::vector<std::string> lines;
  CommonPrint::Instance().Attach([&](Log l) { lines.push_back(l.payload); });
  FakeTimers timers;
  ProxiesAction proxies(*core, timers);
  // The first try is answered, and the pause after it begun, once a timer waits.
  auto nextTry = [&] { return SpinUntil([&] { return timers.Pending() == 1; }, 5s); };
  for (const bool loadBetween : {false, true}) {
    SCOPED_TRACE(loadBetween ? "a configuration loaded after the first try" : "no configuration");
    lines.clear();
    const Millis start = timers.Now();
    bool ended = false;
    std::optional<std::vector<Group>> groups;
    auto task = Follow(proxies.UpdateGroups(Whoami(), {}, {}, ProxiesSortType::kNone), ended, groups);
    ASSERT_TRUE(nextTry());
    if (loadBetween) {
      Await(profiles->PutProfileText(1, ProfileYaml()));
      Await(setup->Apply(Inputs(1)));
      timers.Advance(kRetryDelay);
    } else {
      timers.Advance(kRetryDelay);
      ASSERT_TRUE(nextTry());
      timers.Advance(kRetryDelay);
    }
    ASSERT_TRUE(SpinUntil([&] { return ended; }, 5s));
    EXPECT_EQ(timers.Pending(), 0u) << "no fourth try";
    if (loadBetween) {
      EXPECT_EQ(timers.Now() - start, kRetryDelay);
      ASSERT_FALSE(groups->empty());
      EXPECT_EQ(groups->front().name, "GLOBAL");
      EXPECT_EQ(std::count(lines.begin(), lines.end(), "[APP] updateGroups error: retry error"), 0);
    } else {
      EXPECT_EQ(timers.Now() - start, 2 * kRetryDelay);
      EXPECT_TRUE(groups->empty());
      EXPECT_EQ(std::count(lines.begin(), lines.end(), "[APP] updateGroups error: retry error"), 1);
    }
  }
  CommonPrint::Instance().Detach();
}

// The window (and its actions) went while a refresh waited between two
// tries: the pause's end asks the core nothing more, and the refresh ends
// with no groups rather than running on in a freed action.
TEST_F(CoreFixture, AGroupRefreshWhoseActionWentDuringThePauseAsksNoMore) {
  ASSERT_TRUE(Await(service->Start()));
  ASSERT_TRUE(Await(core->Init(home->Path(), 0)));
  std::vector<std::string> lines;
  CommonPrint::Instance().Attach([&](Log l) { lines.push_back(l.payload); });
  const auto asked = [&] {
    return std::count_if(lines.begin(), lines.end(),
                         [](const std::string& l) { return l.starts_with("[APP] Invoke getProxies"); });
  };
  FakeTimers timers;
  auto proxies = std::make_unique<ProxiesAction>(*core, timers);
  bool ended = false;
  std::optional<std::vector<Group>> groups;
  auto task = Follow(proxies->UpdateGroups(Whoami(), {}, {}, ProxiesSortType::kNone), ended, groups);
  ASSERT_TRUE(SpinUntil([&] { return timers.Pending() == 1; }, 5s));
  const auto before = asked();
  EXPECT_EQ(before, 1);
  proxies.reset();
  timers.Advance(kRetryDelay);
  ASSERT_TRUE(SpinUntil([&] { return ended; }, 5s));
  EXPECT_TRUE(groups->empty());
  EXPECT_EQ(asked(), before);
  EXPECT_EQ(timers.Pending(), 0u);
  CommonPrint::Instance().Detach();
}

TEST_F(CoreFixture, ARefusedProfileIsNotStoredAndThePreviousStays) {
  ASSERT_TRUE(Await(service->Start()));
  ASSERT_TRUE(Await(core->Init(home->Path(), 0)));
  Await(profiles->PutProfileText(1, ProfileYaml()));
  const std::string stored = ostrel::testpeer::ReadFile(profiles->ProfilePath(1));
  try {
    Await(profiles->PutProfileText(1, "proxies: [unclosed\nrules: {"));
    FAIL() << "the core accepted a broken profile";
  } catch (const ApplyError& e) {
    EXPECT_NE(std::string(e.what()), "");
  }
  EXPECT_EQ(ostrel::testpeer::ReadFile(profiles->ProfilePath(1)), stored);
  EXPECT_EQ(FilesIn(home->Join("profiles")), std::set<std::string>{"1.yaml"}) << "no candidate is left";
  // What is stored still applies.
  Await(setup->Apply(Inputs(1)));
}

// The profiles on a file system with no room left: the store says so in the
// system's words, leaves no part of a candidate, and the stored profile
// stays and still applies.
TEST_F(CoreFixture, AProfileStoreOnAFullDiskNamesItAndLeavesNoCandidate) {
  ASSERT_TRUE(Await(service->Start()));
  ASSERT_TRUE(Await(core->Init(home->Path(), 0)));
  Await(profiles->PutProfileText(1, ProfileYaml()));
  const std::string folder = home->Join("profiles");
  const std::string stored = ostrel::testpeer::ReadFile(profiles->ProfilePath(1));
  // A small file system over the profiles folder, the stored file copied in.
  if (::mount("tmpfs", folder.c_str(), "tmpfs", 0, "size=64k") != 0)
    GTEST_SKIP() << "needs to mount a tmpfs (root): " << std::strerror(errno);
  struct Unmount {
    std::string at;
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{folder};
  ostrel::testpeer::WriteFile(profiles->ProfilePath(1), stored);
  {
    std::ofstream filler(folder + "/filler", std::ios::binary);
    const std::string block(4096, 'x');
    while (filler.write(block.data(), static_cast<std::streamsize>(block.size()))) {
    }
  }
  std::string refusal;
  try {
    Await(profiles->PutProfileText(1, ProfileYaml() + "# " + std::string(8192, 'p') + "\n"));
  } catch (const ApplyError& e) {
    refusal = e.what();
  }
  EXPECT_EQ(refusal, l10n::AppLocalizations().subscriptionNotStored(QStringLiteral("No space left on device")).toStdString());
  EXPECT_EQ(FilesIn(folder), (std::set<std::string>{"1.yaml", "filler"})) << "a candidate stayed";
  EXPECT_EQ(ostrel::testpeer::ReadFile(profiles->ProfilePath(1)), stored);
  Await(setup->Apply(Inputs(1)));
}

// An apply and a periodic update may download one profile at once: both
// stores go through, one of the two texts is stored whole, and no candidate
// is left.
TEST_F(CoreFixture, OverlappingStoresOfOneProfileBothSucceed) {
  ASSERT_TRUE(Await(service->Start()));
  ASSERT_TRUE(Await(core->Init(home->Path(), 0)));
  const std::string first = ProfileYaml();
  std::string second = first;
  second.replace(second.find("rules:"), 0, "  - {name: OTHER, type: select, proxies: [a, b]}\n");
  // Both are under way, each waiting for the core's check, before either ends.
  QCoro::Task<void> a = profiles->PutProfileText(1, first);
  QCoro::Task<void> b = profiles->PutProfileText(1, second);
  std::string failures;
  for (QCoro::Task<void>* t : {&a, &b}) {
    try {
      Await(std::move(*t));
    } catch (const std::exception& e) {
      failures += std::string(e.what()) + "; ";
    }
  }
  EXPECT_EQ(failures, "");
  const std::string stored = ostrel::testpeer::ReadFile(profiles->ProfilePath(1));
  EXPECT_TRUE(stored == first || stored == second) << stored;
  EXPECT_EQ(FilesIn(home->Join("profiles")), std::set<std::string>{"1.yaml"});
}

TEST_F(CoreFixture, OverrideScriptsRewriteTheGroupsOrAreStopped) {
  ASSERT_TRUE(Await(service->Start()));
  ASSERT_TRUE(Await(core->Init(home->Path(), 0)));
  Await(profiles->PutProfileText(1, ProfileYaml()));
  ApplyInputs in = Inputs(1);
  in.state.overwriteType = OverwriteType::kScript;
  in.scriptText =
      "function main(config) {\n"
      "  config['proxy-groups'].push({name: 'EXTRA', type: 'select', proxies: ['b', 'a']});\n"
      "  return config;\n"
      "}";
  Await(setup->Apply(in));
  ProxiesData pd = Await(core->GetProxies());
  ASSERT_TRUE(pd.proxies.contains("EXTRA"));
  EXPECT_EQ(pd.proxies["EXTRA"].value("now", ""), "b");

  in.scriptText = "function main(config) { for (;;) {} }";
  auto start = std::chrono::steady_clock::now();
  try {
    Await(setup->Apply(in));
    FAIL() << "a looping script was applied";
  } catch (const ApplyError& e) {
    EXPECT_NE(std::string(e.what()).find("ran longer than its limit"), std::string::npos) << e.what();
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  // The groups of the last good apply still run.
  EXPECT_TRUE(Await(core->GetProxies()).proxies.contains("EXTRA"));
}

TEST_F(CoreFixture, AKilledCoreGivesOneCrashEventAndStartsAgain) {
  ASSERT_TRUE(Await(service->Start()));
  ASSERT_TRUE(Await(core->Init(home->Path(), 0)));
  const auto pid = service->ChildPid();
  ASSERT_GT(pid, 0);
  ::kill(static_cast<pid_t>(pid), SIGKILL);
  ASSERT_TRUE(SpinUntil([&] { return events.crashes >= 1; }, 5s));
  Spin(300ms);
  EXPECT_EQ(events.crashes, 1);
  EXPECT_FALSE(service->IsConnected());

  const std::string oldSecret = service->Auth().SessionAuth();
  ASSERT_TRUE(Await(service->Start()));
  EXPECT_NE(service->ChildPid(), pid);
  EXPECT_NE(service->Auth().SessionAuth(), oldSecret);
  EXPECT_TRUE(Await(core->Init(home->Path(), 0)));
  // The same pipe serves every start of one run.
  EXPECT_EQ(service->PipePath(), home->Join("core.sock"));

  // After a shutdown every waiting call has its fallback and the secret is gone.
  auto pending = service->Invoke(ActionMethod::kGetIsInit, nullptr);
  Await(service->Shutdown(true));
  EXPECT_EQ(Await(std::move(pending)), std::nullopt);
  EXPECT_FALSE(service->Auth().Present());
  EXPECT_EQ(service->WaitingCalls(), 0u);
}

// Requests made while a crashed core is gone travel to the next core with
// its secret: an init made meanwhile named the dead core's, which the next
// core then kept and refused every later request with.
TEST_F(CoreFixture, RequestsMadeBetweenACrashAndTheNextStartReachTheNextCore) {
  ASSERT_TRUE(Await(service->Start()));
  ASSERT_TRUE(Await(core->Init(home->Path(), 0)));
  ::kill(static_cast<pid_t>(service->ChildPid()), SIGKILL);
  ASSERT_TRUE(SpinUntil([&] { return events.crashes >= 1 && !service->IsConnected(); }, 5s));

  auto init = core->Init(home->Path(), 0);
  auto asked = service->Invoke(ActionMethod::kGetIsInit, nullptr);
  ASSERT_TRUE(Await(service->Start()));
  EXPECT_TRUE(Await(std::move(init)));
  const auto reply = Await(std::move(asked));
  EXPECT_TRUE(reply.has_value()) << "a request made meanwhile was refused";
  EXPECT_TRUE(Await(core->IsInit())) << "the core refuses the client's secret";
}

// Work of a service that is destroyed meanwhile ends at once, without it:
// a request the core never answers and a start whose core never connects.
TEST_F(CoreFixture, WorkInFlightEndsWhenTheServiceIsDestroyed) {
  ASSERT_TRUE(Await(service->Start()));
  ASSERT_TRUE(Await(core->Init(home->Path(), 0)));
  // A stopped core keeps the pipe open and answers nothing.
  ASSERT_EQ(::kill(static_cast<pid_t>(service->ChildPid()), SIGSTOP), 0);
  bool replyEnded = false;
  std::optional<std::optional<Json>> reply;
  auto following = Follow(service->Invoke(ActionMethod::kGetIsInit, nullptr, 30s), replyEnded, reply);
  ASSERT_TRUE(SpinUntil([&] { return service->WaitingCalls() == 1; }, 2s));
  service.reset();
  ASSERT_TRUE(SpinUntil([&] { return replyEnded; }, 2s));
  EXPECT_EQ(*reply, std::nullopt);

  // A core that never connects: the start is left waiting for it.
  auto other = std::make_unique<CoreService>(
      CoreServiceOptions{FakeCoreBinary(), home->Path(), home->Join("other.sock"), nullptr});
  ASSERT_TRUE(other->Init());
  bool startEnded = false;
  std::optional<bool> started;
  auto starting = Follow(other->Start(), startEnded, started);
  Spin(200ms);
  ASSERT_FALSE(startEnded);
  other.reset();
  ASSERT_TRUE(SpinUntil([&] { return startEnded; }, 2s));
  EXPECT_EQ(started, false);
}

// An apply whose action is destroyed while the core works on it resumes
// when the core answers and ends without touching the action.
TEST_F(CoreFixture, AnApplyOutlivingItsActionEndsWithoutIt) {
  ASSERT_TRUE(Await(service->Start()));
  ASSERT_TRUE(Await(core->Init(home->Path(), 0)));
  ostrel::testpeer::WriteFile(nginx.Www("sub.yaml"), ProfileYaml());
  ASSERT_EQ(Await(profiles->UpdateFromUrl(1, nginx.Url("/sub.yaml"), "talvane-test")).status, 200);
  const auto pid = static_cast<pid_t>(service->ChildPid());
  ASSERT_EQ(::kill(pid, SIGSTOP), 0);
  bool ended = false;
  std::optional<bool> value;
  auto applying = Follow(Ended(setup->Apply(Inputs(1))), ended, value);
  ASSERT_TRUE(SpinUntil([&] { return service->WaitingCalls() == 1; }, 2s));
  setup.reset();
  ASSERT_EQ(::kill(pid, SIGCONT), 0);
  ASSERT_TRUE(SpinUntil([&] { return ended; }, 5s));
  EXPECT_TRUE(Await(core->IsInit()));
}

// With the log stream open, each core line reaches the client once, as the
// event with its own level; the core's output, which the client also logs,
// carries no copy of it.
TEST_F(CoreFixture, EachCoreLogLineArrivesOnceWithItsLevel) {
  std::vector<std::string> printed;
  CommonPrint::Instance().Attach([&printed](Log l) { printed.push_back(l.payload); });
  // Detached however the test ends: a later print must not reach printed.
  struct Detach {
    ~Detach() { CommonPrint::Instance().Detach(); }
  } detach;
  ASSERT_TRUE(Await(service->Start()));
  ASSERT_TRUE(Await(core->Init(home->Path(), 0)));
  Await(profiles->PutProfileText(1, ProfileYaml()));
  Await(setup->Apply(Inputs(1)));
  core->StartLog();
  ASSERT_EQ(Await(core->StartListener()), "");
  // Connections make the core log at info level, once the stream is open.
  ASSERT_TRUE(SpinUntil(
      [&] {
        EXPECT_EQ(CurlThrough(mixedPort, Whoami()), "127.0.0.2");
        return !events.logs.empty();
      },
      10s));
  // What the core wrote by then has had time to be read.
  std::this_thread::sleep_for(300ms);
  QCoreApplication::processEvents();
  for (const Log& l : events.logs)
    for (const std::string& p : printed) EXPECT_EQ(p.find(l.payload), std::string::npos) << p;
}

// Applies asked for while one runs: those of the same inputs, or of other
// inputs that give the same configuration, are served by it; others wait
// and are sent after it.
TEST_F(CoreFixture, AppliesAskedForDuringOneAreServedByIt) {
  ASSERT_TRUE(Await(service->Start()));
  ASSERT_TRUE(Await(core->Init(home->Path(), 0)));
  ostrel::testpeer::WriteFile(nginx.Www("sub.yaml"), ProfileYaml());
  ASSERT_EQ(Await(profiles->UpdateFromUrl(1, nginx.Url("/sub.yaml"), "talvane-test")).status, 200);
  int sent = 0;
  // Sent: an apply that started, less those that found the core had it.
  CommonPrint::Instance().Attach([&sent](Log l) {
    if (l.payload == "[APP] setup ===>") ++sent;
    if (l.payload == "[APP] setup unchanged") --sent;
  });
  auto burst = [&](std::vector<ApplyInputs> ins) {
    std::vector<QCoro::Task<void>> tasks;
    for (auto& in : ins) tasks.push_back(setup->Apply(std::move(in)));
    for (auto& t : tasks) Await(std::move(t));
  };
  ApplyInputs later = Inputs(1);
  later.state.profileLastUpdateDate = 1700000000000;  // same file, newer record
  burst({Inputs(1), Inputs(1), later});
  EXPECT_EQ(sent, 1);

  // Asked for one after the other, each is sent.
  Await(setup->Apply(Inputs(1)));
  EXPECT_EQ(sent, 2);

  // A waiting apply whose configuration differs is sent after the running one.
  ApplyInputs other = Inputs(1);
  other.testUrl = "http://other.test/";
  burst({Inputs(1), other});
  EXPECT_EQ(sent, 4);

  CommonPrint::Instance().Detach();
}

// An apply of the inputs the last one built, over the same profile file and
// the config.yaml it wrote, sends that file without reading the profile,
// also from a later start; a change to any of the three builds again.
TEST_F(CoreFixture, AnApplyOfTheLastBuildsInputsSendsItsFileAgain) {
  ASSERT_TRUE(Await(service->Start()));
  ASSERT_TRUE(Await(core->Init(home->Path(), 0)));
  Await(profiles->PutProfileText(1, ProfileYaml()));
  int reads = 0, sends = 0;
  CommonPrint::Instance().Attach([&](Log l) {
    reads += l.payload.rfind("[APP] Invoke getConfig", 0) == 0;
    sends += l.payload.rfind("[APP] Invoke setupConfig", 0) == 0;
  });
  Await(setup->Apply(Inputs(1)));
  ASSERT_EQ(reads, 1);
  struct Case {
    const char* name;
    std::function<ApplyInputs()> change;
    bool read;
  };
  const std::vector<Case> cases = {
      {"nothing changed", [&] { return Inputs(1); }, false},
      // A later start of the program over the same home.
      {"a new action over the same home",
       [&] {
         setup = std::make_unique<SetupAction>(*core, home->Path(), 0);
         return Inputs(1);
       },
       false},
      {"another test address only",
       [&] {
         ApplyInputs in = Inputs(1);
         in.testUrl = "http://other.test/";
         return in;
       },
       false},
      {"the profile stored again",
       [&] {
         std::string yaml = ProfileYaml();
         yaml += "  - DOMAIN,rebuilt.test,DIRECT\n";
         Await(profiles->PutProfileText(1, yaml));
         return Inputs(1);
       },
       true},
      {"config.yaml written by another", [&] {
         ostrel::testpeer::WriteFile(setup->ConfigPath(), "mixed-port: 1\n");
         return Inputs(1);
       },
       true},
      {"another patch", [&] {
         ApplyInputs in = Inputs(1);
         in.patch.ipv6 = !in.patch.ipv6;
         return in;
       },
       true},
  };
  for (const auto& c : cases) {
    const int readsBefore = reads, sendsBefore = sends;
    // Changed first: a case may replace the action.
    ApplyInputs in = c.change();
    Await(setup->Apply(std::move(in)));
    EXPECT_EQ(reads - readsBefore, c.read ? 1 : 0) << c.name;
    EXPECT_EQ(sends - sendsBefore, 1) << c.name;
    // Whatever the way, the file the core was told to load is the built one.
    EXPECT_NE(ostrel::testpeer::ReadFile(setup->ConfigPath()).find("external-controller"), std::string::npos) << c.name;
  }
  EXPECT_NE(ostrel::testpeer::ReadFile(setup->ConfigPath()).find("rebuilt.test"), std::string::npos);

  // Asked for a change only: nothing goes while the core has the text from
  // the config.yaml this action left; after another wrote it, it goes.
  ApplyInputs last = Inputs(1);
  last.patch.ipv6 = !last.patch.ipv6;
  int sendsBefore = sends;
  Await(setup->Apply(last, true));
  EXPECT_EQ(sends, sendsBefore);
  ostrel::testpeer::WriteFile(setup->ConfigPath(), "mixed-port: 1\n");
  Await(setup->Apply(last, true));
  EXPECT_EQ(sends, sendsBefore + 1);
  CommonPrint::Instance().Detach();
}

// Another sender (the panel's relay) gives the core a configuration of its
// own through config.yaml. The user's configuration counts as in force only
// while the core runs it, and an apply of the user's inputs that waited
// meanwhile is sent again rather than taken as already there.
TEST_F(CoreFixture, AConfigurationAnotherGaveTheCoreIsNotTakenForTheUsers) {
  ASSERT_TRUE(Await(service->Start()));
  ASSERT_TRUE(Await(core->Init(home->Path(), 0)));
  Await(profiles->PutProfileText(1, ProfileYaml()));
  const std::string relay = "proxies:\n  - {name: relay, type: socks5, server: 127.0.0.1, port: " +
                            std::to_string(portA) +
                            "}\nproxy-groups:\n  - {name: RELAY, type: select, proxies: [relay]}\n"
                            "rules:\n  - MATCH,RELAY\n";
  auto other = [&]() -> QCoro::Task<void> {
    const SetupTurn turn = co_await core->TakeSetupTurn();
    ostrel::testpeer::WriteFile(setup->ConfigPath(), relay);
    SetupParams params;
    (void)co_await core->SetupConfig(params);
  };
  auto runs = [&](const char* group) {
    const std::vector<std::string> all = Await(core->GetProxies()).all;
    return std::find(all.begin(), all.end(), group) != all.end();
  };
  struct Case {
    const char* name;
    std::function<QCoro::Task<void>()> interleave;
    bool usersAtEnd;
  };
  const std::vector<Case> cases = {
      {"between an apply and one of the same inputs waiting for it",
       [&]() -> QCoro::Task<void> {
         QCoro::Task<void> first = setup->Apply(Inputs(1));
         QCoro::Task<void> waiting = setup->Apply(Inputs(1));
         co_await std::move(first);
         // Here, before the loop resumes the waiting one.
         QCoro::Task<void> relayed = other();
         co_await std::move(waiting);
         co_await std::move(relayed);
       },
       true},
      {"asked for while an apply runs",
       [&]() -> QCoro::Task<void> {
         QCoro::Task<void> apply = setup->Apply(Inputs(1));
         QCoro::Task<void> relayed = other();
         co_await std::move(apply);
         co_await std::move(relayed);
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Await(setup->Apply(Inputs(1)));
    ASSERT_TRUE(setup->InForce());
    Await(other());
    ASSERT_TRUE(runs("RELAY"));
    EXPECT_FALSE(setup->InForce());
    Await(c.interleave());
    EXPECT_EQ(runs("PROXY"), c.usersAtEnd);
    EXPECT_EQ(runs("RELAY"), !c.usersAtEnd);
    EXPECT_EQ(setup->InForce(), c.usersAtEnd);
  }
}

}  // namespace
}  // namespace talvane::core::test
