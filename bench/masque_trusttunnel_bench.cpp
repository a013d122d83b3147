// Upload throughput over loopback through the TrustTunnel outbound to our
// TrustTunnel listener (HTTP/2 on TLS, HTTP/3 on QUIC) and through the
// MASQUE outbound's user-space stack over HTTP/3 datagrams to the in-tree
// CONNECT-IP server, each against a plain TCP relay between loopback sockets
// measured alternately in the same run. The program ends with the ratios.
#include <benchmark/benchmark.h>

#include "core/kernel/adapter/outbound/masque.hpp"
#include "core/kernel/adapter/outbound/trusttunnel.hpp"
#include "core/kernel/adapter/tests/peers.hpp"
#include "core/kernel/common/net/relay.hpp"
#include "core/kernel/common/net/socket.hpp"
#include "core/kernel/component/tests/tls_fixtures.hpp"
#include "core/kernel/constant/path.hpp"
#include "core/kernel/listener/tests/listener_test_util.hpp"
#include "core/kernel/listener/trusttunnel/trusttunnel.hpp"
#include "core/kernel/transport/masque/tests/connect_ip_server.hpp"
#include "bench/upload_sink.hpp"
#include "testsupport/ports.hpp"

namespace ostrel {
namespace {

using benchsink::Sink;
namespace ip = boost::asio::ip;

// A plain relay: every accepted connection is copied to the sink.
struct Relay {
  net::ListenerPtr ln;
  explicit Relay(std::uint16_t sinkPort) {
    ln = net::ListenTcp(ip::tcp::endpoint(ip::make_address("127.0.0.1"), 0)).value();
    // Loop is static and takes its arguments by value, so the coroutine does not reach into this
    // object, which may be destroyed while the loop still runs.
    rt::Spawn(rt::NewStrand(), Loop(ln, sinkPort), "relay accept");
  }
  // Loop leaves only on an Accept error, which closing the listener is there to cause. Connections
  // already handed to their own tasks are not closed here.
  ~Relay() { ln->Close(); }
  static Task<void> Loop(net::ListenerPtr ln, std::uint16_t port) {
    for (;;) {
      auto [c, err] = co_await ln->Accept();
      if (err) co_return;
      // The connection and port are parameters, not captures: a coroutine keeps its parameters in
      // its frame, while captures would die with the lambda object at the end of this statement. A
      // task per connection lets the loop go straight back to accepting.
      rt::Spawn(c->GetExecutor(), [](net::ConnPtr c, std::uint16_t port) -> Task<void> {
        auto out = co_await net::DialTcp(ip::tcp::endpoint(ip::make_address("127.0.0.1"), port));
        if (out.err()) {
          c->Close();
          co_return;
        }
        co_await net::Relay(c, out.value());
      }(c, port), "relay");
    }
  }
  Task<constant::DialResult> Open() const {
    co_return co_await net::DialTcp(ip::tcp::endpoint(ip::make_address("127.0.0.1"), ln->LocalAddr().Port()));
  }
};

// Holds the listener and the certificate files it starts from. An error returned by New is kept in
// err, so check err before calling Client(), which uses l without a test.
struct TrustTunnelServers {
  testing::TempDir dir;
  tlstest::CertMaker cert{tlstest::CertMaker::Options().Cn("bench").Names({"DNS:localhost", "IP:127.0.0.1"})};
  std::shared_ptr<listener::trusttunnel::Listener> l;
  Error err;
  TrustTunnelServers() {
    dir.File("port.crt", cert.CertPEM());
    dir.File("port.key", cert.KeyPEM());
    // The certificate and key are named below by bare file names, so the home directory has to
    // point at the folder holding them before the listener is built.
    constant::KernelPaths().SetHomeDir(dir.Path());
    listener::trusttunnel::TrustTunnelServer c;
    c.Listen = "127.0.0.1:" + std::to_string(testsupport::FreeTcpUdpPort());
    c.Users = {{"u", "bench pw"}};
    c.Certificate = "port.crt";
    c.PrivateKey = "port.key";
    c.Network = {"tcp", "udp"};
    auto [tl, terr] = listener::trusttunnel::Listener::New(c, std::make_shared<listener::testutil::DirectTunnel>(), {});
    l = tl;
    err = terr;
  }
  ~TrustTunnelServers() {
    if (l) l->Close();
  }
  std::shared_ptr<outbound::TrustTunnel> Client(bool quic) const {
    outbound::TrustTunnelOption o;
    o.Name = quic ? "tt3" : "tt2";
    o.Server = "127.0.0.1";
    // Relies on the order of the listener's addresses: index 0 is dialled for HTTP/2 and index 1
    // for HTTP/3.
    o.Port = l->AddrList().at(quic ? 1 : 0).Port();
    o.UserName = "u";
    o.Password = "bench pw";
    o.SkipCertVerify = true;
    o.Quic = quic;
    return outbound::NewTrustTunnel(o).value();
  }
};

void BM_TrustTunnelUpload(benchmark::State& state) {
  TrustTunnelServers s;
  if (s.err) {
    state.SkipWithError(s.err.Text().c_str());
    return;
  }
  Sink sink;
  // Declared after the sink, so it is destroyed first and stops accepting before the sink goes
  // away.
  Relay relay(static_cast<std::uint16_t>(sink.server.Port()));
  auto h2 = s.Client(false), h3 = s.Client(true);
  const auto port = static_cast<std::uint16_t>(sink.server.Port());
  std::vector<benchsink::Path> paths = {
      {"plain TCP relay", [&relay] { return relay.Open(); }, {}},
      {"trusttunnel h2", [h2, port] { return benchsink::DialThrough(h2, port); }, {}},
      {"trusttunnel h3", [h3, port] { return benchsink::DialThrough(h3, port); }, {}},
  };
  // Each iteration runs every path once, one after another, so a change in the machine's load
  // tends to fall on all of them. Three iterations leave three rates per path.
  for (auto _ : state)
    for (auto& p : paths) p.rates.push_back(testing::RunTask(benchsink::Transfer(p.open, &sink)));
  (void)h2->Close();
  (void)h3->Close();
  benchsink::Report(state, paths, "plain TCP relay");
}
BENCHMARK(BM_TrustTunnelUpload)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_MasqueUpload(benchmark::State& state) {
  Sink sink;
  Relay relay(static_cast<std::uint16_t>(sink.server.Port()));
  transport::masque::testing::ConnectIpServer::Options so;
  // The server is itself the receiving end of the tunnel's transfers below; only the base path
  // ends in sink.
  so.sink = true;
  auto server = transport::masque::testing::ConnectIpServer::Start(so);
  auto user = transport::masque::testing::NewEcKey();
  outbound::MasqueOption o;
  o.Name = "m";
  o.Server = "127.0.0.1";
  o.Port = server->QuicPort();
  o.PrivateKey = transport::masque::testing::PrivateB64(user.get());
  o.PublicKey = transport::masque::testing::PublicB64(server->Key());
  o.Ip = "10.9.0.2";
  o.URI = "https://127.0.0.1/masque";
  auto m = outbound::NewMasque(o).value();
  auto dest = std::make_shared<constant::Metadata>();
  dest->DstIP = ip::make_address("192.0.2.7");
  dest->DstPort = 9;
  std::vector<double> base, tunnel;
  for (auto _ : state) {
    base.push_back(testing::RunTask(benchsink::Transfer([&relay] { return relay.Open(); }, &sink)));
    tunnel.push_back(testing::RunTask(
        benchsink::Transfer([m, dest] { return m->DialContext(Context::Background(), dest); }, server.get())));
  }
  (void)m->Close();
  // Medians, so that one odd iteration out of three does not decide the figure: 300, 500 and 450
  // MB/s give 450.
  const double x = benchsink::Median(tunnel), y = benchsink::Median(base);
  state.counters["masque_h3_MBps"] = x / 1e6;
  state.counters["tcp_relay_MBps"] = y / 1e6;
  // A tunnel at 450e6 bytes per second against a base of 1800e6 prints 450, 1800 and 25 %. A base
  // of zero prints 0 % instead of being divided by.
  std::printf("%-30s %6.0f MB/s\n%-30s %6.0f MB/s  %4.0f %% of plain TCP relay\n", "plain TCP relay", y / 1e6,
              "masque h3 (user-space stack)", x / 1e6, y > 0 ? 100 * x / y : 0);
}
BENCHMARK(BM_MasqueUpload)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace ostrel

BENCHMARK_MAIN();
