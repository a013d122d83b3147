// Upload throughput through the Snell outbound (version 4, plain and pooled)
// to our own Snell listener, against the same transfer over a bare TCP
// connection to the sink, measured alternately in the same run.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <vector>

#include "core/kernel/adapter/outbound/snell.hpp"
#include "core/kernel/adapter/tests/daemons.hpp"
#include "core/kernel/common/net/socket.hpp"
#include "core/kernel/listener/snell/snell.hpp"
#include "core/kernel/listener/tests/listener_test_util.hpp"
#include "bench/upload_sink.hpp"

namespace ostrel {
namespace {

using benchsink::Median;
using benchsink::Sink;

// Repacks the socket layer's result into the type an outbound's DialContext yields, so that
// benchsink::Transfer can drive both paths through the same kind of opener.
Task<constant::DialResult> DialPlain(std::uint16_t port) {
  net::DialResult d = co_await net::DialTcp(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  co_return constant::DialResult{d.value(), d.err()};
}

// Not a coroutine itself: it prepares the target and hands back Transfer's task. The opener holds
// its own shared references to the outbound and the metadata, because this function has returned
// by the time the task runs. The sink is a bare pointer and must outlive the task.
Task<double> Through(std::shared_ptr<outbound::Snell> s, Sink* sink) {
  auto m = std::make_shared<constant::Metadata>();
  m->DstIP = asio::ip::make_address("127.0.0.1");
  m->DstPort = static_cast<std::uint16_t>(sink->server.Port());
  return benchsink::Transfer([s, m] { return s->DialContext(Context::Background(), m); }, sink);
}

Task<double> Plain(Sink* sink) {
  auto port = static_cast<std::uint16_t>(sink->server.Port());
  return benchsink::Transfer([port] { return DialPlain(port); }, sink);
}

void BM_SnellOutbound(benchmark::State& state) {
  Sink sink;
  listener::snell::Config cfg;
  // Port 0 lets the system choose a free port; the outbound below reads the real one back from
  // AddrList, so the listener has to exist first.
  cfg.Listen = "127.0.0.1:0";
  cfg.Psk = "bench key";
  auto [l, err] = listener::snell::Listener::New(cfg, std::make_shared<listener::testutil::DirectTunnel>(), {});
  if (err) {
    state.SkipWithError(err.Text().c_str());
    return;
  }
  outbound::SnellOption o;
  o.Name = "s";
  o.Server = "127.0.0.1";
  o.Port = l->AddrList().at(0).Port();
  o.Psk = cfg.Psk;
  o.Version = 4;
  // The benchmark argument selects the variant: 0 dials without reuse, 1 is the pooled run.
  o.Reuse = state.range(0) != 0;
  auto s = outbound::NewSnell(o).value();
  std::vector<double> a, b;
  // Both paths run within one iteration, so a change in machine load tends to touch both sample
  // sets alike. The medians then drop a single outlier.
  for (auto _ : state) {
    a.push_back(testing::RunTask(Through(s, &sink)));
    b.push_back(testing::RunTask(Plain(&sink)));
  }
  l->Close();
  double x = Median(a), y = Median(b);
  state.counters["snell_MBps"] = x / 1e6;
  state.counters["plain_tcp_MBps"] = y / 1e6;
  state.counters["ratio"] = y > 0 ? x / y : 0;
  std::printf("snell v4%s: %.0f MB/s, plain TCP: %.0f MB/s, ratio %.0f %%\n", o.Reuse ? " (pooled)" : "", x / 1e6,
              y / 1e6, y > 0 ? 100 * x / y : 0);
}

// Five iterations give each path five samples, an odd number with a true middle value.
BENCHMARK(BM_SnellOutbound)->Arg(0)->Arg(1)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace ostrel

BENCHMARK_MAIN();
