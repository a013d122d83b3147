// Upload throughput through ShadowTLS v1 to v3 and Restls (our client and
// server half, openssl s_server as the real TLS server) to a discarding
// sink, against the same transfer through a plain TCP relay, measured
// alternately in the same run.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <vector>

// The sink's server, which upload_sink.hpp uses, comes first.
#include "core/kernel/adapter/tests/peers.hpp"

#include "bench/upload_sink.hpp"
#include "core/kernel/common/net/relay.hpp"
#include "core/kernel/common/net/socket.hpp"
#include "core/kernel/component/tlscarrier/restls.hpp"
#include "core/kernel/component/tlscarrier/shadowtls.hpp"
#include "core/kernel/transport/shadowtls/server.hpp"
#include "testsupport/cert.hpp"
#include "testsupport/ports.hpp"
#include "testsupport/process.hpp"
#include "testsupport/tempdir.hpp"

namespace ostrel {
namespace {

using asio::ip::tcp;
using benchsink::Path;
using benchsink::Sink;

tcp::endpoint Loopback(int port) { return {asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)}; }

// The plain relay: each connection spliced to the sink.
Task<void> RelayOne(net::ConnPtr c, tcp::endpoint to) {
  // The sink is dialled only after a client has been accepted, so every relayed connection has its
  // own upstream one. If that dial fails, the client's connection is closed, which ends its
  // transfer instead of leaving it waiting.
  auto d = co_await net::DialTcp(to);
  if (d.err()) {
    c->Close();
    co_return;
  }
  co_await net::Relay(c, d.value());
}
// Each accepted connection is spliced in its own task on its own executor, so a long upload does
// not hold up the next accept. The first accept error ends the loop for good.
Task<void> RelayLoop(net::ListenerPtr ln, tcp::endpoint to) {
  for (;;) {
    auto a = co_await ln->Accept();
    if (a.err()) co_return;
    rt::Spawn(a.value()->GetExecutor(), RelayOne(a.value(), to), "bench relay");
  }
}

// Value and error are passed on together, unchecked. The two dialers below must check first,
// because they hand the connection to a handshake.
Task<constant::DialResult> DialPlain(int port) {
  auto d = co_await net::DialTcp(Loopback(port));
  co_return constant::DialResult{d.value(), d.err()};
}

// Connects over TCP, then runs the client handshake on that connection. The option is taken by
// value because it is moved into the handshake, so each transfer needs a fresh copy.
Task<constant::DialResult> DialShadowTLS(int port, transport::shadowtls::ShadowTLSOption o) {
  auto d = co_await net::DialTcp(Loopback(port));
  if (d.err()) co_return constant::DialResult{nullptr, d.err()};
  auto r = co_await transport::shadowtls::NewShadowTLS(Context::Background(), d.value(), std::move(o));
  co_return constant::DialResult{r.value(), r.err()};
}

Task<constant::DialResult> DialRestls(int port, transport::restls::ClientSetup s) {
  auto d = co_await net::DialTcp(Loopback(port));
  if (d.err()) co_return constant::DialResult{nullptr, d.err()};
  auto r = co_await transport::restls::NewRestls(Context::Background(), d.value(), std::move(s));
  co_return constant::DialResult{r.value(), r.err()};
}

struct Listening {
  net::ListenerPtr ln;
  int Port() const { return ln->LocalAddr().Port(); }
};

void BM_ShadowTLS(benchmark::State& state) {
  testsupport::TempDir dir;
  const auto& cert = testsupport::LocalhostCert();
  testsupport::Daemon tls13, tls12;
  int p13 = testsupport::FreePort(), p12 = testsupport::FreePort();
  // With no usable certificate this returns false before openssl is run. The version flag also
  // goes into the log name, as in s_server-tls1_3.log, which keeps the two servers' logs apart.
  auto start = [&](testsupport::Daemon& d, int port, const char* v) {
    return cert.ok &&
           d.Start({testsupport::FindProgram("openssl"), "s_server", "-accept", "127.0.0.1:" + std::to_string(port),
                    "-cert", cert.cert, "-key", cert.key, v, "-www", "-quiet"},
                   port, dir.Join(std::string("s_server") + v + ".log"));
  };
  if (!start(tls13, p13, "-tls1_3") || !start(tls12, p12, "-tls1_2")) {
    state.SkipWithError("openssl s_server did not start");
    return;
  }
  Sink sink;
  tcp::endpoint sinkAt = Loopback(sink.server.Port());

  std::vector<Listening> listeners;
  auto listen = [&]() -> Listening {
    // Port 0 lets the system choose a free port, which callers read back through Port().
    auto [ln, err] = net::ListenTcp(Loopback(0));
    if (err) throw std::runtime_error(err.Text());
    listeners.push_back({ln});
    return listeners.back();
  };
  Listening relay = listen();
  rt::Spawn(rt::NewStrand(), RelayLoop(relay.ln, sinkAt), "bench relay");
  // Starts one server half and returns its port. Handshakes go to the openssl server on hsPort and
  // data goes to the sink, so openssl is not the upload's destination. The password must match the
  // one the clients set below.
  auto serve = [&](int version, bool restls, int hsPort) {
    transport::shadowtls::ServerConfig c;
    c.Version = version;
    c.Restls = restls;
    c.Password = "bench";
    c.DialHandshake = transport::shadowtls::DialerTo(Loopback(hsPort));
    c.DialData = transport::shadowtls::DialerTo(sinkAt);
    Listening l = listen();
    rt::Spawn(rt::NewStrand(), transport::shadowtls::ServeListener(l.ln, std::make_shared<transport::shadowtls::Server>(std::move(c))),
              "bench shadow-tls");
    return l.Port();
  };

  std::vector<Path> paths;
  int relayPort = relay.Port();
  paths.push_back({"plain TCP relay", [relayPort] { return DialPlain(relayPort); }, {}});
  for (int v : {1, 2, 3}) {
    // Version 1 is paired with the TLS 1.2 server, versions 2 and 3 with the TLS 1.3 one.
    int port = serve(v, false, v == 1 ? p12 : p13);
    transport::shadowtls::ShadowTLSOption o;
    o.Password = "bench";
    o.Host = "localhost";
    o.SkipCertVerify = true;
    o.Version = v;
    o.ALPN = {"h2", "http/1.1"};
    // The empty first entry lets the version number index the table directly.
    static const char* names[] = {"", "shadow-tls v1", "shadow-tls v2", "shadow-tls v3"};
    // Captured by value, since the dialer runs after this loop's port and o are gone.
    paths.push_back({names[v], [port, o] { return DialShadowTLS(port, o); }, {}});
  }
  int rport = serve(3, true, p13);
  auto setup = transport::restls::NewClientSetup("localhost", "bench", "tls13", "", "").value();
  paths.push_back({"restls", [rport, setup] { return DialRestls(rport, setup); }, {}});

  try {
    for (auto _ : state) {
      // Each iteration makes one transfer per path in turn, so a slow spell of the machine is
      // spread over the paths. Five iterations give each path five rates.
      for (auto& p : paths) p.rates.push_back(testing::RunTask(benchsink::Transfer(p.open, &sink)));
    }
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
  }
  for (auto& l : listeners) l.ln->Close();
  // The name must equal the first path's, as it picks the baseline.
  benchsink::Report(state, paths, "plain TCP relay");
}

// An iteration's time covers all five transfers together, so compare paths by their rates.
BENCHMARK(BM_ShadowTLS)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace ostrel

BENCHMARK_MAIN();
