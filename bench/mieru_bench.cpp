// Mieru: upload throughput through our outbound and listener against a
// plain TCP relay (the SOCKS5 outbound through our SOCKS listener) in the
// same run, and over the UDP carrier against the TCP carrier, into one
// discarding sink; the program ends with the ratios.
#include <benchmark/benchmark.h>

#include "core/kernel/adapter/outbound/mieru.hpp"
#include "core/kernel/adapter/outbound/socks5.hpp"
#include "core/kernel/adapter/tests/daemons.hpp"
#include "core/kernel/common/tests/run_task.hpp"
#include "core/kernel/listener/inbound/access.hpp"
#include "core/kernel/listener/inbound/mieru.hpp"
#include "core/kernel/listener/inbound/named.hpp"
#include "core/kernel/listener/tests/listener_test_util.hpp"
#include "bench/upload_sink.hpp"
#include "testsupport/ports.hpp"

namespace ostrel {
namespace {

using benchsink::Path;

// The transport has to match the carrier of the server on that port; the default suits
// BM_MieruUpload, whose server is on TCP.
std::shared_ptr<outbound::Mieru> MieruClient(std::uint16_t port, const std::string& multiplexing,
                                             const std::string& transport = "TCP") {
  outbound::MieruOption o;
  o.Name = "m";
  o.Server = "127.0.0.1";
  o.Port = port;
  o.Transport = transport;
  o.UserName = "u";
  o.Password = "bench pw";
  o.Multiplexing = multiplexing;
  return outbound::NewMieru(o).value();
}

// Builds one server and starts it on a free port. The port comes back in at and the first failure
// in e, so a caller can make several servers and check e once.
std::shared_ptr<listener::inbound::Mieru> MieruServer(std::shared_ptr<listener::testutil::DirectTunnel> tunnel,
                                                      const std::string& transport, std::uint16_t& at, Error& e) {
  auto mo = std::make_shared<listener::inbound::MieruOption>();
  mo->NameStr = "mieru-" + transport;
  mo->Listen = "127.0.0.1";
  // TCP and UDP ports are separate, so the free port is looked for with the socket type the
  // carrier will use.
  mo->Port = std::to_string(testsupport::FreePort(transport == "UDP" ? SOCK_DGRAM : SOCK_STREAM));
  mo->Transport = transport;
  mo->Users = {{"u", "bench pw"}};
  at = static_cast<std::uint16_t>(std::stoi(mo->Port));
  auto [m, err] = listener::inbound::NewMieru(mo);
  // An earlier error is kept, and then this server is not started at all. Otherwise Listen runs
  // only if NewMieru succeeded.
  if (!e) e = err ? err : m->Listen(tunnel);
  return m;
}

void BM_MieruUpload(benchmark::State& state) {
  benchsink::Sink sink;
  const std::uint16_t port = static_cast<std::uint16_t>(sink.server.Port());
  // Both listeners get this one tunnel, so the rows differ in the protocol in front of it and not
  // in what lies behind.
  auto tunnel = std::make_shared<listener::testutil::DirectTunnel>();

  // The SOCKS listener takes clients from the allowed addresses only.
  listener::inbound::SetAllowedIPs(
      {constant::ParsePrefix("0.0.0.0/0").value(), constant::ParsePrefix("::/0").value()});
  auto so = std::make_shared<listener::inbound::SocksOption>();
  so->NameStr = "socks-in";
  so->Listen = "127.0.0.1";
  so->Port = std::to_string(testsupport::FreePort());
  auto [socks, serr] = listener::inbound::NewSocks(so);
  // MieruServer carries this error on: if SOCKS fails here, the mieru server is not started and
  // the check below reports the SOCKS failure.
  Error e = serr ? serr : socks->Listen(tunnel);

  std::uint16_t mieruPort = 0;
  auto mieru = MieruServer(tunnel, "TCP", mieruPort, e);
  if (e) {
    state.SkipWithError(e.Text().c_str());
    return;
  }
  outbound::Socks5Option to;
  to.Name = "s";
  to.Server = "127.0.0.1";
  to.Port = std::stoi(so->Port);
  auto relay = outbound::NewSocks5(to).value();
  auto mux = MieruClient(mieruPort, "");
  // Same server and port as mux, so the two mieru rows differ only in the multiplexing setting.
  auto single = MieruClient(mieruPort, "MULTIPLEXING_OFF");
  std::vector<Path> paths = {
      {"plain TCP relay", [relay, port] { return benchsink::DialThrough(relay, port); }, {}},
      {"mieru", [mux, port] { return benchsink::DialThrough(mux, port); }, {}},
      {"mieru multiplexing off", [single, port] { return benchsink::DialThrough(single, port); }, {}},
  };
  for (auto _ : state)
    for (auto& p : paths) p.rates.push_back(testing::RunTask(benchsink::Transfer(p.open, &sink)));
  // The baseline is named by its label, so this string has to stay the same as the first path's.
  benchsink::Report(state, paths, "plain TCP relay");
  (void)mux->Close();
  (void)single->Close();
  mieru->Close();
  socks->Close();
}
BENCHMARK(BM_MieruUpload)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

// Compares the two carriers with each other, so the TCP one is the baseline and no SOCKS relay is
// set up.
void BM_MieruUdpCarrier(benchmark::State& state) {
  benchsink::Sink sink;
  const std::uint16_t port = static_cast<std::uint16_t>(sink.server.Port());
  auto tunnel = std::make_shared<listener::testutil::DirectTunnel>();
  Error e;
  std::uint16_t tcpPort = 0, udpPort = 0;
  // Both calls share e: if the TCP server fails, the UDP one is not started, though its port is
  // still filled in.
  auto tcp = MieruServer(tunnel, "TCP", tcpPort, e);
  auto udp = MieruServer(tunnel, "UDP", udpPort, e);
  if (e) {
    state.SkipWithError(e.Text().c_str());
    return;
  }
  // Each client names the carrier of the server whose port it gets, so port and transport have to
  // be changed together.
  auto overTcp = MieruClient(tcpPort, "", "TCP");
  auto overUdp = MieruClient(udpPort, "", "UDP");
  std::vector<Path> paths = {
      {"mieru TCP carrier", [overTcp, port] { return benchsink::DialThrough(overTcp, port); }, {}},
      {"mieru UDP carrier", [overUdp, port] { return benchsink::DialThrough(overUdp, port); }, {}},
  };
  for (auto _ : state)
    for (auto& p : paths) p.rates.push_back(testing::RunTask(benchsink::Transfer(p.open, &sink)));
  benchsink::Report(state, paths, "mieru TCP carrier");
  (void)overTcp->Close();
  (void)overUdp->Close();
  tcp->Close();
  udp->Close();
}
BENCHMARK(BM_MieruUdpCarrier)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace ostrel

BENCHMARK_MAIN();
