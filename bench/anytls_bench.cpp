// Upload throughput through the AnyTLS outbound to our AnyTLS listener, and
// through the Trojan outbound to our Trojan listener as the plain TLS relay
// baseline, measured alternately in the same run into one discarding sink.
// A second benchmark compares a new session per connection with idle-session
// reuse. The program ends with the ratios.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <vector>

#include "bench/report.hpp"
#include "core/kernel/adapter/outbound/anytls.hpp"
#include "core/kernel/adapter/outbound/trojan.hpp"
#include "core/kernel/adapter/tests/daemons.hpp"
#include "core/kernel/component/tests/tls_fixtures.hpp"
#include "core/kernel/constant/path.hpp"
#include "core/kernel/listener/anytls/anytls.hpp"
#include "core/kernel/listener/tests/listener_test_util.hpp"
#include "core/kernel/listener/trojan/trojan.hpp"
#include "bench/upload_sink.hpp"

namespace ostrel {
namespace {

using benchsink::Sink;

Task<double> Transfer(constant::ProxyAdapterPtr t, Sink* sink) {
  auto m = std::make_shared<constant::Metadata>();
  m->DstIP = asio::ip::make_address("127.0.0.1");
  m->DstPort = static_cast<std::uint16_t>(sink->server.Port());
  return benchsink::Transfer([t, m] { return t->DialContext(Context::Background(), m); }, sink);
}

using benchreport::Median;

// Both listeners on one certificate, and an outbound to each.
struct Servers {
  testing::TempDir dir;
  tlstest::CertMaker cert{tlstest::CertMaker::Options().Cn("bench").Names({"DNS:localhost", "IP:127.0.0.1"})};
  std::shared_ptr<listener::anytls::Listener> anytls;
  std::shared_ptr<listener::trojan::Listener> trojan;
  Error err;

  Servers() {
    dir.File("port.crt", cert.CertPEM());
    dir.File("port.key", cert.KeyPEM());
    constant::KernelPaths().SetHomeDir(dir.Path());
    auto tunnel = std::make_shared<listener::testutil::DirectTunnel>();
    listener::anytls::AnyTLSServer a;
    a.Listen = "127.0.0.1:0";
    a.Users = {{"u", "bench pw"}};
    a.Certificate = "port.crt";
    a.PrivateKey = "port.key";
    auto [al, aerr] = listener::anytls::Listener::New(a, tunnel, {});
    listener::trojan::TrojanServer t;
    t.Listen = "127.0.0.1:0";
    t.Users = {{"u", "bench pw"}};
    t.Certificate = "port.crt";
    t.PrivateKey = "port.key";
    auto [tl, terr] = listener::trojan::Listener::New(tunnel, {}, t);
    anytls = al;
    trojan = tl;
    err = aerr ? aerr : terr;
  }
  ~Servers() {
    if (anytls) anytls->Close();
    if (trojan) trojan->Close();
  }
  std::shared_ptr<outbound::AnyTLS> AnyTLSClient() const {
    return outbound::NewAnyTLS(ClientOption<outbound::AnyTLSOption>("a", *anytls)).value();
  }
  std::shared_ptr<outbound::Trojan> TrojanClient() const {
    return outbound::NewTrojan(ClientOption<outbound::TrojanOption>("t", *trojan)).value();
  }

  // Both outbounds take the same keys to reach their listener.
  template <class Option, class Server>
  static Option ClientOption(const char* name, const Server& server) {
    Option o;
    o.Name = name;
    o.Server = "127.0.0.1";
    o.Port = server.AddrList().at(0).Port();
    o.Password = "bench pw";
    o.SkipCertVerify = true;
    return o;
  }
};

void BM_AnyTLSUpload(benchmark::State& state) {
  Servers s;
  if (s.err) {
    state.SkipWithError(s.err.Text().c_str());
    return;
  }
  Sink sink;
  auto any = s.AnyTLSClient();
  auto tro = s.TrojanClient();
  std::vector<double> a, b;
  for (auto _ : state) {
    a.push_back(testing::RunTask(Transfer(any, &sink)));
    b.push_back(testing::RunTask(Transfer(tro, &sink)));
  }
  (void)any->Close();
  double x = Median(a), y = Median(b);
  state.counters["anytls_MBps"] = x / 1e6;
  state.counters["tls_relay_MBps"] = y / 1e6;
  state.counters["ratio"] = y > 0 ? x / y : 0;
  std::printf("anytls: %.0f MB/s, plain TLS relay (trojan): %.0f MB/s, ratio %.0f %%\n", x / 1e6, y / 1e6,
              y > 0 ? 100 * x / y : 0);
}
BENCHMARK(BM_AnyTLSUpload)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

// Connections per second, each writing a little to the sink: each on the
// idle session of the one before, or each on a new session (a fresh outbound
// has no idle session).
Task<double> Connections(constant::ProxyAdapterPtr reused, bool fresh, const Servers* s, Sink* sink, int n) {
  auto m = std::make_shared<constant::Metadata>();
  m->DstIP = asio::ip::make_address("127.0.0.1");
  m->DstPort = static_cast<std::uint16_t>(sink->server.Port());
  std::string hello(100, 'x');
  auto start = Clock::now();
  for (int i = 0; i < n; ++i) {
    constant::ProxyAdapterPtr a = reused;
    if (fresh) a = s->AnyTLSClient();
    constant::DialResult d = co_await a->DialContext(Context::Background(), m);
    if (d.err()) co_return 0;
    co_await d.value()->Write(std::as_bytes(std::span(hello)));
    d.value()->Close();
    if (fresh) (void)a->Close();
  }
  co_return n / std::chrono::duration<double>(Clock::now() - start).count();
}

void BM_AnyTLSSessionReuse(benchmark::State& state) {
  Servers s;
  if (s.err) {
    state.SkipWithError(s.err.Text().c_str());
    return;
  }
  Sink sink;
  auto any = s.AnyTLSClient();
  std::vector<double> a, b;
  for (auto _ : state) {
    a.push_back(testing::RunTask(Connections(any, false, &s, &sink, 50)));
    b.push_back(testing::RunTask(Connections(nullptr, true, &s, &sink, 50)));
  }
  (void)any->Close();
  double x = Median(a), y = Median(b);
  state.counters["reused_per_s"] = x;
  state.counters["new_session_per_s"] = y;
  std::printf("anytls connections: %.0f/s on an idle session, %.0f/s on a new session each\n", x, y);
}
BENCHMARK(BM_AnyTLSSessionReuse)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace ostrel

BENCHMARK_MAIN();
