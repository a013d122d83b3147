// From the client's start to traffic through the mixed port with a profile
// of 5,000 proxies: the bridge starts the core, initialises it, has it check
// and store the profile, applies it (read back, builder, YAML, config.yaml,
// setupConfig), starts the listeners, and a request goes through. Beside it,
// in the same run, the apply round trip against the core alone over the pipe
// (config.yaml written, setupConfig answered) as the baseline, against the
// client's apply of the same inputs again and after the profile was stored
// again, by the client (checked, then renamed) and behind its back (each
// reads it back and builds anew); and the peak
// memory of the core the client started against the core alone, and the
// bench's own (the client's side) peak with the profile's size.
//
// client_start_bench [rounds, default 3] [rules besides MATCH, default 0] [proxies, default 5,000]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <QtCore/QCoreApplication>
#include <QtCore/QEventLoop>

#include "bench/probe.hpp"
#include "client/core/core_controller.hpp"
#include "client/core/download.hpp"
#include "client/core/profile_action.hpp"
#include "client/core/setup_action.hpp"
#include "client/core/worker.hpp"
#include "core/kernel/component/tests/http_peers.hpp"
#include "testsupport/process.hpp"
#include "testsupport/tempdir.hpp"

namespace {

using namespace talvane::core;
using Clock = std::chrono::steady_clock;

int proxyCount = 5000;

template <class T>
T Run(QCoro::Task<T> task) {
  QEventLoop loop;
  std::optional<T> out;
  auto drive = [](QCoro::Task<T> t, std::optional<T>& out, QEventLoop& loop) -> QCoro::Task<void> {
    out.emplace(co_await t);
    loop.quit();
  };
  auto d = drive(std::move(task), out, loop);
  if (!out) loop.exec();
  return std::move(*out);
}

std::string Profile(int socksPort, int rules) {
  std::string y = "proxies:\n";
  for (int i = 0; i < proxyCount; ++i) {
    y += "  - {name: n" + std::to_string(i) + ", type: socks5, server: 127.0.0.1, port: " +
         std::to_string(socksPort) + "}\n";
  }
  y += "proxy-groups:\n  - name: PROXY\n    type: select\n    proxies:\n";
  for (int i = 0; i < proxyCount; ++i) y += "      - n" + std::to_string(i) + "\n";
  y += "rules:\n";
  for (int i = 0; i < rules; ++i) y += "  - DOMAIN-SUFFIX,d" + std::to_string(i) + ".example.com,PROXY\n";
  y += "  - MATCH,PROXY\n";
  return y;
}

bool CurlOk(int mixedPort, const std::string& url) {
  std::string cmd = "curl -s -o /dev/null -w '%{http_code}' --max-time 5 -x http://127.0.0.1:" +
                    std::to_string(mixedPort) + " '" + url + "'";
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[64];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
  }
  return out == "200";
}

QCoro::Task<bool> ClientStart(CoreService& service, CoreController& core, SetupAction& setup,
                              ProfilesAction& profiles, const std::string& home, const std::string& yaml,
                              ApplyInputs in) {
  // Each wait its own statement: g++ 12 mishandles a co_await inside a
  // condition.
  bool ok = co_await service.Start();
  if (!ok) co_return false;
  ok = co_await core.Init(home, 0);
  if (!ok) co_return false;
  co_await profiles.PutProfileText(1, yaml);
  co_await setup.Apply(std::move(in));
  const talvane::core::Outcome listening = co_await core.StartListener();
  co_return listening.ok();
}

QCoro::Task<bool> ApplyAgain(SetupAction& setup, ApplyInputs in) {
  co_await setup.Apply(std::move(in));
  co_return true;
}

QCoro::Task<bool> StoreAgain(ProfilesAction& profiles, const std::string& yaml) {
  co_await profiles.PutProfileText(1, yaml);
  co_return true;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  const int kRounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  const int rules = argc > 2 ? std::max(0, std::atoi(argv[2])) : 0;
  if (argc > 3) proxyCount = std::max(1, std::atoi(argv[3]));
  ostrel::testpeer::Nginx nginx;
  if (std::string e = nginx.Start("    location = /ok { return 200 \"ok\"; }\n"); !e.empty()) {
    std::fprintf(stderr, "nginx: %s\n", e.c_str());
    return 1;
  }
  testsupport::Daemon socks;
  const int socksPort = testsupport::FreePort();
  if (!socks.Start({testsupport::FindProgram("microsocks"), "-i", "127.0.0.1", "-p", std::to_string(socksPort)},
                   socksPort)) {
    std::fprintf(stderr, "microsocks: %s\n", socks.Error().c_str());
    return 1;
  }
  const std::string yaml = Profile(socksPort, rules);
  const std::string url = nginx.Url("/ok");
  std::vector<double> startMs, clientApplyMs, clientStoredMs, clientRebuildMs, pipeApplyMs, clientCorePeak, aloneCorePeak;

  for (int round = 0; round < kRounds; ++round) {
    testsupport::TempDir home("bench-client");
    const int mixedPort = testsupport::FreePort();
    CoreService service(CoreServiceOptions{TALVANE_CORE_BINARY, home.Path(), home.Join("core.sock"), nullptr});
    CoreController core(service);
    SetupAction setup(core, home.Path(), 0);
    QtDownloader downloader;
    ProfilesAction profiles(core, downloader, home.Path());
    ApplyInputs in;
    in.state.profileId = 1;
    in.patch.mixedPort = mixedPort;
    in.patch.dns.enable = false;
    in.patch.dns.nameserverPolicy = {};
    in.patch.dns.fallbackFilter.geoip = false;
    in.patch.dns.fallbackFilter.geosite.clear();
    in.patch.logLevel = talvane::LogLevel::kSilent;
    in.testUrl = url;
    if (!service.Init()) return 1;

    auto t0 = Clock::now();
    if (!Run(ClientStart(service, core, setup, profiles, home.Path(), yaml, in))) {
      std::fprintf(stderr, "client start failed\n");
      return 1;
    }
    while (!CurlOk(mixedPort, url)) {
      if (Clock::now() - t0 > std::chrono::seconds(60)) {
        std::fprintf(stderr, "no traffic through the mixed port\n");
        return 1;
      }
    }
    startMs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    clientCorePeak.push_back(benchprobe::StatusMiB(static_cast<pid_t>(service.ChildPid()), "VmHWM:"));

    // A second apply by the client, the core already running.
    auto t1 = Clock::now();
    Run(ApplyAgain(setup, in));
    clientApplyMs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t1).count());
    // After the client stored the profile again (checked by the core, then
    // renamed into place), as an update does: built anew.
    Run(StoreAgain(profiles, yaml));
    auto t4 = Clock::now();
    Run(ApplyAgain(setup, in));
    clientStoredMs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t4).count());
    // Once more after the file was written again behind the client's back:
    // read back and built anew.
    const std::string stored = home.Join("profiles/1.yaml");
    ostrel::testpeer::WriteFile(stored, ostrel::testpeer::ReadFile(stored));
    auto t3 = Clock::now();
    Run(ApplyAgain(setup, in));
    clientRebuildMs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t3).count());
    const std::string written = ostrel::testpeer::ReadFile(setup.ConfigPath());
    Run(service.Destroy());

    // The core alone: the same effective configuration over the pipe.
    benchprobe::Core alone(TALVANE_CORE_BINARY);
    if (!alone.Ok()) return 1;
    alone.Call("initVorta", benchprobe::Json{{"home-dir", alone.Dir()}, {"version", 0}}.dump());
    auto t2 = Clock::now();
    if (!alone.Apply(written)) return 1;
    pipeApplyMs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t2).count());
    aloneCorePeak.push_back(benchprobe::StatusMiB(alone.Pid(), "VmHWM:"));
  }
  std::printf("proxies %d, rules %d, rounds %d (medians)\n", proxyCount, rules + 1, kRounds);
  std::printf("client start to traffic through the mixed port: %.1f ms\n", Median(startMs));
  std::printf("client apply, same inputs and profile (config.yaml sent again, setupConfig): %.1f ms\n",
              Median(clientApplyMs));
  std::printf("client apply, profile stored again by the client (getConfig of the checked profile, builder, YAML, "
              "write, setupConfig): %.1f ms\n",
              Median(clientStoredMs));
  std::printf("client apply, profile file rewritten (getConfig, builder, YAML, write, setupConfig): %.1f ms\n",
              Median(clientRebuildMs));
  std::printf("baseline: apply round trip against the core alone over the pipe: %.1f ms\n", Median(pipeApplyMs));
  std::printf("client apply / pipe apply: %.2f (same inputs), %.2f (stored again by the client), %.2f (file rewritten)\n",
              Median(clientApplyMs) / Median(pipeApplyMs), Median(clientStoredMs) / Median(pipeApplyMs),
              Median(clientRebuildMs) / Median(pipeApplyMs));
  std::printf("peak memory of the core started by the client, after its start (one apply): %.1f MiB\n", Median(clientCorePeak));
  std::printf("baseline: peak memory of the core alone after one apply: %.1f MiB\n", Median(aloneCorePeak));
  std::printf("client's core / core alone: %.2f\n", Median(clientCorePeak) / Median(aloneCorePeak));
  std::printf("profile %.1f MiB; peak memory of the client's side (this process): %.1f MiB\n",
              static_cast<double>(yaml.size()) / (1 << 20), benchprobe::StatusMiB(::getpid(), "VmHWM:"));
  return 0;
}
