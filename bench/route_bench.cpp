// The control interface: the /connections snapshot of 10,000 live
// connections encoded as the route sends it, against a plain JSON dump of
// the same tree (baseline); and requests per second of GET /version over one
// keep-alive connection, against nginx serving a static JSON file of the same
// size, both on 127.0.0.1 in the same run.
#include <benchmark/benchmark.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <memory>
#include <string>
#include <thread>

#include "core/kernel/component/tests/http_peers.hpp"
#include "core/kernel/hub/route/common.hpp"
#include "core/kernel/hub/route/route.hpp"
#include "core/kernel/tunnel/statistic/manager.hpp"
#include "testsupport/helper_client.hpp"
#include "testsupport/ports.hpp"

namespace ostrel {
namespace {

class FakeTracker final : public statistic::Tracker {
 public:
  explicit FakeTracker(int i) : info_(std::make_shared<statistic::TrackerInfo>()) {
    info_->UUID = utils::NewIDV4();
    // The text form is kept as a member because ID() returns a reference, which must stay valid
    // after the call.
    id_ = info_->UUID.String();
    auto m = std::make_shared<constant::Metadata>();
    m->Host = "host" + std::to_string(i) + ".example.com";
    m->DstPort = 443;
    info_->Metadata = m;
    // The totals grow with i so that the encoded numbers differ in length: connection 0 has 0 and
    // 0, connection 9999 has 99990 and 999900.
    info_->UploadTotal = i * 10;
    info_->DownloadTotal = i * 100;
    info_->Start = std::chrono::system_clock::now();
    info_->Chain.Names = {"DIRECT", "Proxy"};
    info_->Rule = "DomainSuffix";
    info_->RulePayload = "example.com";
  }
  void AppendToChains(const constant::ProxyAdapter&) override {}
  constant::Chain Chains() const override { return info_->Chain; }
  void Close() override {}
  const std::string& ID() const override { return id_; }
  statistic::TrackerInfoPtr Info() const override { return info_; }
  constant::Chain ProviderChains() const override { return {}; }
  std::string RemoteDestination() const override { return "1.2.3.4:443"; }

 private:
  statistic::TrackerInfoPtr info_;
  std::string id_;
};

statistic::Manager& TenThousand() {
  // Built on the first call and shared by both encoding benchmarks, so they work on the same
  // connections. It is never deleted, so no teardown of it runs at exit.
  static statistic::Manager* m = [] {
    auto* mgr = new statistic::Manager();
    for (int i = 0; i < 10000; ++i) mgr->Join(std::make_shared<FakeTracker>(i));
    return mgr;
  }();
  return *m;
}

void BM_ConnectionsRouteEncode(benchmark::State& state) {
  auto& m = TenThousand();
  std::size_t bytes = 0;
  // Taking the snapshot and building the JSON tree are timed here and in the baseline alike; only
  // the last step, encoding against dump(), differs between them.
  for (auto _ : state) {
    std::string out = hub::route::EncodeJSON(m.Snapshot().AsJSON());
    bytes = out.size();
    benchmark::DoNotOptimize(out);
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_ConnectionsRouteEncode)->Unit(benchmark::kMillisecond);

void BM_ConnectionsPlainDumpBaseline(benchmark::State& state) {
  auto& m = TenThousand();
  for (auto _ : state) {
    std::string out = m.Snapshot().AsJSON().dump();
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_ConnectionsPlainDumpBaseline)->Unit(benchmark::kMillisecond);

// One keep-alive client sending GET requests one after the other.
void RunRequests(benchmark::State& state, int port, const std::string& path, const char* auth) {
  // Connected before the timed loop, so the figure holds requests only and not the TCP handshake.
  helper_test::HttpConn c(static_cast<std::uint16_t>(port));
  if (!c.connected()) {
    state.SkipWithError("cannot connect");
    return;
  }
  // Switches off Nagle's algorithm, which could otherwise hold back a small request until earlier
  // data is acknowledged.
  int one = 1;
  ::setsockopt(c.fd(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // auth is either empty or whole header lines, each with its own CRLF; the CRLF added after it is
  // then the blank line that ends the request.
  const std::string req = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + auth + "\r\n";
  for (auto _ : state) {
    // The next request goes out only after this answer has been read, so one request is in flight
    // at a time and the rate follows from the round trip.
    if (!c.Send(req) || !c.Read().ok) {
      state.SkipWithError("request failed");
      return;
    }
  }
  // kIsRate divides the count by the elapsed time, which is wall time because both callers are
  // registered with UseRealTime.
  state.counters["req/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_RouteVersionRequests(benchmark::State& state) {
  // The library may call this function several times while it settles on an iteration count; the
  // static starts the server once and keeps its port for the later calls.
  static int port = [] {
    int p = testsupport::FreePort();
    hub::route::Config c;
    c.Addr = "127.0.0.1:" + std::to_string(p);
    c.Secret = "bench";
    hub::route::ReCreateServer(c);
    // Waits for the port to accept, up to 300 tries 10 ms apart, about 3 s of sleeping. If it
    // never does, the port is returned all the same and RunRequests reports that it cannot
    // connect.
    for (int i = 0; i < 300 && !testpeer::CanConnect(p); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return p;
  }();
  // The token has to equal c.Secret above.
  RunRequests(state, port, "/version", "Authorization: Bearer bench\r\n");
}
// Much of a request is spent waiting for the server, which this thread's CPU time would leave out.
BENCHMARK(BM_RouteVersionRequests)->UseRealTime();

void BM_NginxStaticJsonBaseline(benchmark::State& state) {
  // A failed start is remembered as nullptr, so later calls skip at once instead of trying again.
  static testpeer::Nginx* nginx = [] {
    auto* n = new testpeer::Nginx();
    // One connection carries the whole run, as with the control server.
    if (!n->Start("    keepalive_requests 1000000000;\n    keepalive_timeout 300s;\n").empty())
      return static_cast<testpeer::Nginx*>(nullptr);
    // Written after the start, which works because nginx opens a static file when a request asks
    // for it.
    testpeer::WriteFile(n->Www("version.json"), "{\"ostrel\":true,\"version\":\"1.10.0\"}\n");
    return n;
  }();
  if (!nginx) {
    state.SkipWithError("nginx is needed for the baseline");
    return;
  }
  RunRequests(state, nginx->Port(), "/version.json", "");
}
BENCHMARK(BM_NginxStaticJsonBaseline)->UseRealTime();

}  // namespace
}  // namespace ostrel

BENCHMARK_MAIN();
