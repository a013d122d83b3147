// XHTTP throughput per mode (stream-one, stream-up, packet-up over HTTP/2 in
// TLS, and stream-up over HTTP/3) from the VLESS outbound to our VLESS listener, against plain VLESS
// over TLS (a TLS relay) measured alternately in the same run; then the
// round-trip time of a small message through packet-up, whose posts wait for
// the batch interval, against stream-up. The program ends with the ratios
// and the added latency.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <vector>

#include "bench/report.hpp"
#include "core/kernel/adapter/outbound/vless.hpp"
#include "core/kernel/adapter/tests/daemons.hpp"
#include "core/kernel/adapter/tests/peers.hpp"
#include "bench/upload_sink.hpp"
#include "core/kernel/common/tests/run_task.hpp"
#include "core/kernel/component/tests/tls_fixtures.hpp"
#include "core/kernel/constant/path.hpp"
#include "core/kernel/listener/tests/listener_test_util.hpp"
#include "core/kernel/listener/vless/vless.hpp"

namespace ostrel {
namespace {

using benchsink::Sink;
// The listener's user list and the client's UUID option both take this value, so the two ends
// agree on the user.
constexpr const char* kUser = "b831381d-6324-4d53-ad4f-8cda48b30811";
// Each entry is a map key, part of a counter name and the input to Client. "tls_relay" is the
// baseline, and it, "stream-up" and "packet-up" are also looked up by literal below, so a rename
// has to reach those places too.
const std::vector<std::string> kModes = {"tls_relay", "stream-one", "stream-up", "packet-up", "stream-up/h3"};

// Port 0 lets the system pick a free port, which the caller reads back from AddrList. A listener
// that cannot start throws, and the benchmark turns that into a skip.
std::shared_ptr<listener::vless::Listener> Server(bool xhttp) {
  listener::vless::VlessServer cfg;
  cfg.Enable = true;
  cfg.Listen = "127.0.0.1:0";
  cfg.Users = {{"u", kUser, ""}};
  cfg.Certificate = "port.crt";
  cfg.PrivateKey = "port.key";
  // Must equal the path set in Client; without it this is the plain VLESS over TLS listener used
  // as the baseline.
  if (xhttp) cfg.XHTTPConfig.Path = "/xh";
  auto [l, err] = listener::vless::Listener::New(std::make_shared<listener::testutil::DirectTunnel>(), {}, cfg);
  if (err) throw std::runtime_error(err.Text());
  return l;
}

std::shared_ptr<outbound::Vless> Client(std::uint16_t port, const std::string& mode) {
  outbound::VlessOption o;
  o.Name = "v";
  o.Server = "127.0.0.1";
  o.Port = port;
  o.UUID = kUser;
  o.TLS = true;
  o.SkipCertVerify = true;
  if (mode != "tls_relay") {
    o.Network = "xhttp";
    o.XHTTPOpts.Path = "/xh";
    // Drops the transport suffix: "stream-up/h3" has its slash at index 9 and gives "stream-up",
    // while "packet-up" has none, so find returns npos and the whole name stays.
    o.XHTTPOpts.Mode = mode.substr(0, mode.find('/'));
    if (mode.ends_with("/h3")) o.ALPN = {"h3"};
  }
  return outbound::NewVless(o).value();
}

std::shared_ptr<constant::Metadata> Dest(int port) {
  auto m = std::make_shared<constant::Metadata>();
  m->DstIP = asio::ip::make_address("127.0.0.1");
  m->DstPort = static_cast<std::uint16_t>(port);
  return m;
}

// The dial lambda holds the outbound and the destination by shared pointer, but the sink is a bare
// pointer and must outlive the task.
Task<double> Upload(std::shared_ptr<outbound::Vless> v, Sink* sink) {
  auto m = Dest(sink->server.Port());
  return benchsink::Transfer([v, m] { return v->DialContext(Context::Background(), m); }, sink, false);
}

// Median time of one 100-byte message there and back through an echo.
Task<double> RoundTrip(std::shared_ptr<outbound::Vless> v, int echoPort) {
  auto d = co_await v->DialContext(Context::Background(), Dest(echoPort));
  if (d.err()) throw std::runtime_error(d.err().Text());
  std::vector<double> times;
  std::vector<std::byte> msg(100, std::byte{'p'}), back(100);
  // All 30 samples share the one connection dialled above, so the cost of the handshake stays out
  // of the times.
  for (int i = 0; i < 30; ++i) {
    auto t0 = Clock::now();
    IoResult w = co_await d.value()->Write(msg);
    if (w.err()) throw std::runtime_error(w.err().Text());
    // A read may return only part of the echo, so the sample ends once all 100 bytes are back.
    for (std::size_t got = 0; got < back.size();) {
      IoResult r = co_await d.value()->Read(std::span(back).subspan(got));
      if (r.err()) throw std::runtime_error(r.err().Text());
      got += r.value();
    }
    times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  d.value()->Close();
  std::sort(times.begin(), times.end());
  // With 30 sorted samples this is index 15, the upper of the two middle values.
  co_return times[times.size() / 2];
}

using benchreport::Median;

void BM_XhttpModes(benchmark::State& state) {
  testing::TempDir dir;
  tlstest::CertMaker cert{tlstest::CertMaker::Options().Cn("bench").Names({"DNS:localhost", "IP:127.0.0.1"})};
  dir.File("port.crt", cert.CertPEM());
  dir.File("port.key", cert.KeyPEM());
  // The certificate and key are given to the listener by bare file name, so the home directory is
  // set before Server runs.
  constant::KernelPaths().SetHomeDir(dir.Path());
  Sink sink;
  testing::TcpServer echo([](int fd) {
    char b[4096];
    for (;;) {
      ssize_t n = ::recv(fd, b, sizeof b, 0);
      // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of a SIGPIPE that
      // would end the process.
      if (n <= 0 || ::send(fd, b, static_cast<std::size_t>(n), MSG_NOSIGNAL) != n) return;
    }
  });
  std::shared_ptr<listener::vless::Listener> plain, xhttp;
  try {
    plain = Server(false);
    xhttp = Server(true);
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
    return;
  }
  std::map<std::string, std::shared_ptr<outbound::Vless>> clients;
  for (const auto& m : kModes)
    clients[m] = Client((m == "tls_relay" ? plain : xhttp)->AddrList().at(0).Port(), m);
  std::map<std::string, std::vector<double>> rates;
  // Every pass runs each mode once, so a slow drift of the machine touches all modes alike; three
  // passes give three rates per mode.
  for (auto _ : state)
    for (const auto& m : kModes) rates[m].push_back(testing::RunTask(Upload(clients[m], &sink)));
  const double base = Median(rates["tls_relay"]);
  for (const auto& m : kModes) {
    state.counters[m + "_MBps"] = Median(rates[m]) / 1e6;
    if (m == "tls_relay") continue;
    char line[160];
    // The ratio is relative to the baseline's median: 600 MB/s against 800 MB/s prints 75 %.
    std::snprintf(line, sizeof line, "xhttp %s: %.0f MB/s, tls relay %.0f MB/s, ratio %.0f %%", m.c_str(),
                  Median(rates[m]) / 1e6, base / 1e6, 100.0 * Median(rates[m]) / base);
    benchreport::Summary().push_back(line);
  }
  // Runs after the timed loop, so the round trips do not count towards the benchmark's own time.
  const double up = testing::RunTask(RoundTrip(clients["stream-up"], echo.Port()));
  const double packet = testing::RunTask(RoundTrip(clients["packet-up"], echo.Port()));
  state.counters["stream_up_rtt_ms"] = up;
  state.counters["packet_up_rtt_ms"] = packet;
  char line[160];
  std::snprintf(line, sizeof line, "packet-up round trip %.1f ms, stream-up %.1f ms: batching adds %.1f ms", packet, up,
                packet - up);
  benchreport::Summary().push_back(line);
  // Clients close before the listeners they are connected to.
  for (auto& [m, c] : clients) (void)c->Close();
  plain->Close();
  xhttp->Close();
}

BENCHMARK(BM_XhttpModes)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace ostrel

int main(int argc, char** argv) { return benchreport::RunAndSummarise(argc, argv); }
