// Cache-hit queries per second of the kernel's DNS server against those of
// dnsmasq's cache, measured the same way in the same run: a load program
// keeps a window of UDP queries in flight for one cached name.
//
// Layout: dnsmasq "origin" answers cached.test with TTL 600; dnsmasq "cache"
// forwards to it and caches; the kernel's server resolves through "cache".
// Both the kernel's server and dnsmasq then answer from their caches.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <thread>

#include "bench/report.hpp"
#include "core/kernel/dns/dns.hpp"
#include "core/kernel/dns/tests/fake_dns.hpp"
#include "core/kernel/log/log.hpp"

namespace ostrel {
namespace {

using dns::dnstest::Dnsmasq;

constexpr int kQueries = 40000;
constexpr int kWindow = 32;
constexpr int kClients = 4;

// Sends `total` queries for one name with `window` in flight; returns the
// answers per second.
double Load(int port, int total) {
  dnsmsg::Msg q;
  q.SetQuestion("cached.test.", dnsmsg::TypeA);
  std::vector<std::uint8_t> wire;
  (void)q.Pack(wire);
  auto worker = [&](int share, std::atomic<int>* answered, std::atomic<int>* lost) {
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    timeval tv{0, 200000};
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(static_cast<std::uint16_t>(port));
    connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to);
    std::vector<std::uint8_t> out = wire;
    std::uint16_t id = 0;
    int sent = 0, got = 0;
    auto sendOne = [&] {
      ++id;
      out[0] = static_cast<std::uint8_t>(id >> 8);
      out[1] = static_cast<std::uint8_t>(id);
      send(s, out.data(), out.size(), 0);
      ++sent;
    };
    int inflight = 0;
    auto fill = [&] {
      while (inflight < kWindow && sent < share) {
        sendOne();
        ++inflight;
      }
    };
    fill();
    std::uint8_t buf[1500];
    while (got < share && inflight > 0) {
      ssize_t n = recv(s, buf, sizeof buf, 0);
      if (n < 0) {
        // Lost datagrams: count the window as empty and fill it again.
        lost->fetch_add(inflight);
        sent -= inflight;
        inflight = 0;
        fill();
        continue;
      }
      ++got;
      --inflight;
      fill();
    }
    answered->fetch_add(got);
    close(s);
  };
  std::atomic<int> answered{0};
  std::atomic<int> lost{0};
  auto t0 = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  for (int i = 0; i < kClients; ++i) threads.emplace_back(worker, total / kClients, &answered, &lost);
  for (auto& t : threads) t.join();
  double dt = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (lost.load() > 0) std::printf("  port %d: %d queries without answer\n", port, lost.load());
  return answered.load() / dt;
}

using benchreport::Median;

void BM_DnsServerCacheHit(benchmark::State& state) {
  log::SetLevel(log::LogLevel::SILENT);
  Dnsmasq origin({"--address=/cached.test/10.9.9.9", "--local-ttl=600"});
  if (!origin.Ready()) {
    state.SkipWithError("dnsmasq (origin) did not start");
    return;
  }
  Dnsmasq cache({"--server=127.0.0.1#" + std::to_string(origin.Port())});
  if (!cache.Ready()) {
    state.SkipWithError("dnsmasq (cache) did not start");
    return;
  }
  dns::Config cfg;
  config::NameServer ns;
  ns.Addr = cache.Addr();
  cfg.Main = {ns};
  auto svc = dns::NewService(dns::NewResolver(cfg),
                             dns::NewEnhancer(true, dns::DNSMode::Normal, nullptr, nullptr, nullptr, 0, false));
  const int port = dns::dnstest::FreePort();
  dns::ReCreateServer("127.0.0.1:" + std::to_string(port), svc);
  // Warm both caches.
  Load(cache.Port(), 100);
  Load(port, 100);

  std::vector<double> theirs, ours;
  for (auto _ : state) {
    theirs.push_back(Load(cache.Port(), kQueries));
    ours.push_back(Load(port, kQueries));
  }
  dns::ReCreateServer("", nullptr);
  double d = Median(theirs), o = Median(ours);
  state.counters["dnsmasq_qps"] = d;
  state.counters["ostrel_qps"] = o;
  state.counters["ratio"] = d > 0 ? o / d : 0;
  std::printf("cache-hit queries/s: ostrel %.0f, dnsmasq %.0f, ratio %.2f\n", o, d, d > 0 ? o / d : 0);
}

BENCHMARK(BM_DnsServerCacheHit)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace ostrel

BENCHMARK_MAIN();
