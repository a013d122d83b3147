// Upload throughput through the Trojan outbound over TLS, to our own Trojan
// listener and to Debian's trojan server, measured alternately in the same
// run; both relay into one discarding sink. The program ends with the ratio
// (our listener / trojan server).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <vector>

#include "core/kernel/adapter/outbound/trojan.hpp"
#include "core/kernel/adapter/tests/daemons.hpp"
#include "core/kernel/component/tests/tls_fixtures.hpp"
#include "core/kernel/constant/path.hpp"
#include "core/kernel/listener/tests/listener_test_util.hpp"
#include "core/kernel/listener/trojan/trojan.hpp"
#include "bench/upload_sink.hpp"

namespace ostrel {
namespace {

using benchsink::Median;
using benchsink::Sink;

// Uploads once through t and gives the rate. The metadata names the sink, which the server on the
// far side has to dial, not the Trojan server itself. This is no coroutine, so m ends with the
// call; the lambda holds shared pointers of its own to t and m.
Task<double> Transfer(std::shared_ptr<outbound::Trojan> t, Sink* sink) {
  auto m = std::make_shared<constant::Metadata>();
  m->DstIP = asio::ip::make_address("127.0.0.1");
  m->DstPort = static_cast<std::uint16_t>(sink->server.Port());
  return benchsink::Transfer([t, m] { return t->DialContext(Context::Background(), m); }, sink);
}

// Both clients are built alike but for the port, so their figures differ by the server they reach.
// The password must equal the one in both servers' settings.
std::shared_ptr<outbound::Trojan> Client(int port) {
  outbound::TrojanOption o;
  o.Name = "t";
  o.Server = "127.0.0.1";
  o.Port = port;
  o.Password = "bench pw";
  o.SkipCertVerify = true;
  return outbound::NewTrojan(o).value();
}

void BM_TrojanOutbound(benchmark::State& state) {
  testing::TempDir dir;
  tlstest::CertMaker cert{tlstest::CertMaker::Options().Cn("bench").Names({"DNS:localhost", "IP:127.0.0.1"})};
  std::string crt = dir.File("port.crt", cert.CertPEM()), key = dir.File("port.key", cert.KeyPEM());
  // Has to come before the listener is made, since its certificate and key are given as bare file
  // names in this directory.
  constant::KernelPaths().SetHomeDir(dir.Path());
  Sink sink;

  listener::trojan::TrojanServer cfg;
  cfg.Listen = "127.0.0.1:0";
  cfg.Users = {{"u", "bench pw"}};
  cfg.Certificate = "port.crt";
  cfg.PrivateKey = "port.key";
  auto [ours, err] = listener::trojan::Listener::New(std::make_shared<listener::testutil::DirectTunnel>(), {}, cfg);
  if (err) {
    state.SkipWithError(err.Text().c_str());
    return;
  }
  testing::Peer peer;
  peer.port = testing::FreePort();
  // The paths are pasted into the JSON without escaping, so they must hold no quote or backslash.
  std::string conf = R"({"run_type":"server","local_addr":"127.0.0.1","local_port":)" + std::to_string(peer.port) +
                     R"(,"remote_addr":"127.0.0.1","remote_port":1,"password":["bench pw"],"log_level":2,)"
                     R"("ssl":{"cert":")" + crt + R"(","key":")" + key + R"("}})";
  std::string path = peer.dir->File("server.json", conf);
  if (!peer.daemon->Start({testing::FindProgram("trojan"), "-c", path}, peer.port, peer.dir->Path() + "/out")) {
    state.SkipWithError(peer.Error().c_str());
    return;
  }
  auto toOurs = Client(ours->AddrList().at(0).Port());
  auto toTheirs = Client(peer.port);
  std::vector<double> a, b;
  // One upload to each server per iteration, so a and b end with equally many rates.
  for (auto _ : state) {
    a.push_back(testing::RunTask(Transfer(toOurs, &sink)));
    b.push_back(testing::RunTask(Transfer(toTheirs, &sink)));
  }
  ours->Close();
  // A median shrugs off one disturbed round: 900, 910, 300, 905 and 920 MB/s give 905, where the
  // mean would be 787.
  double x = Median(a), y = Median(b);
  state.counters["our_listener_MBps"] = x / 1e6;
  state.counters["trojan_server_MBps"] = y / 1e6;
  // A zero rate from the trojan server reports 0 instead of dividing by it.
  state.counters["ratio"] = y > 0 ? x / y : 0;
  std::printf("trojan outbound to our listener: %.0f MB/s, to the trojan server: %.0f MB/s, ratio %.0f %%\n", x / 1e6,
              y / 1e6, y > 0 ? 100 * x / y : 0);
}

// Wall time, as the calling thread's CPU time would miss the other server's process.
BENCHMARK(BM_TrojanOutbound)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace ostrel

BENCHMARK_MAIN();
