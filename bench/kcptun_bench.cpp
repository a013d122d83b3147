// Upload throughput through our kcptun client against the kcptun tool's own
// client, both to the tool's server in front of a discarding sink on
// 127.0.0.1, measured alternately in the same run with the same settings
// (the defaults: aes, fast, FEC 10/3, smux v1), with Snappy and without:
// the sink's bytes compress well, so the run without it measures KCP itself.
#include <benchmark/benchmark.h>
#include <sys/socket.h>

#include <cstdio>
#include <thread>

#include "core/kernel/adapter/tests/peers.hpp"
#include "bench/upload_sink.hpp"
#include "core/kernel/common/net/socket.hpp"
#include "core/kernel/transport/kcptun/kcptun.hpp"
#include "testsupport/ports.hpp"
#include "testsupport/process.hpp"

namespace ostrel {
namespace {

// Runs the tool's server and client as child processes and our client inside this process, then
// times uploads over both paths. Each path is an opener that yields a connection: DialTcp reaches
// the tool client's local TCP port, while OpenOurs asks our client for a stream, carried to the
// same server over the UDP socket from DialUdp. Rates gather per path and are reported once, after
// the loop.
constexpr const char* kKey = "bench key";

asio::ip::address Loopback() { return asio::ip::make_address("127.0.0.1"); }

// Binding port 0 lets the system pick a free local port; the server's address travels beside the
// socket as the peer.
Task<transport::kcptun::PacketDial> DialUdp(std::uint16_t port) {
  auto [u, err] = net::ListenUdp(rt::NewStrand(), asio::ip::udp::endpoint(Loopback(), 0));
  if (err) co_return transport::kcptun::PacketDial{nullptr, net::Addr{}, err};
  co_return transport::kcptun::PacketDial{u, net::Addr::Udp(Loopback(), port), {}};
}

// Taking c by value keeps a pointer to the client in the coroutine frame while OpenStream is
// suspended.
Task<constant::DialResult> OpenOurs(transport::kcptun::ClientPtr c, std::uint16_t port) {
  transport::kcptun::DialFunc dial = [port](ContextPtr) { return DialUdp(port); };
  errors::Result<net::ConnPtr> s = co_await c->OpenStream(Context::Background(), std::move(dial));
  co_return constant::DialResult{s.value(), s.err()};
}

Task<constant::DialResult> DialTcp(std::uint16_t port) {
  net::DialResult d = co_await net::DialTcp(asio::ip::tcp::endpoint(Loopback(), port));
  co_return constant::DialResult{d.value(), d.err()};
}

void BM_Kcptun(benchmark::State& state) {
  if (testsupport::FindProgram("kcptun-server").empty() || testsupport::FindProgram("kcptun-client").empty()) {
    state.SkipWithError("kcptun is not installed");
    return;
  }
  benchsink::Sink sink;
  // KCP runs over UDP, so the server needs a free datagram port; the tool's client accepts TCP.
  auto serverPort = static_cast<std::uint16_t>(testsupport::FreePort(SOCK_DGRAM));
  auto clientPort = static_cast<std::uint16_t>(testsupport::FreePort());
  const bool nocomp = state.range(0) == 0;
  std::vector<std::string> serverArgv = {"kcptun-server", "-l", "127.0.0.1:" + std::to_string(serverPort), "-t",
                                         "127.0.0.1:" + std::to_string(sink.server.Port()), "--key", kKey, "--quiet"};
  std::vector<std::string> toolArgv = {"kcptun-client", "-l", "127.0.0.1:" + std::to_string(clientPort), "-r",
                                       "127.0.0.1:" + std::to_string(serverPort), "--key", kKey, "--quiet"};
  // Both ends must agree on compression, so the flag goes to both or neither.
  if (nocomp) {
    serverArgv.push_back("--nocomp");
    toolArgv.push_back("--nocomp");
  }
  // Locals are destroyed in reverse order: the tool's client goes first, then its server, then the
  // sink.
  testsupport::Child server(serverArgv);
  testsupport::Child tool(toolArgv);
  if (!testsupport::WaitForPort(clientPort, std::chrono::seconds(10))) {
    state.SkipWithError("kcptun-client did not start");
    return;
  }
  transport::kcptun::Config cfg;
  cfg.Key = kKey;
  cfg.NoComp = nocomp;
  auto ours = transport::kcptun::NewClient(cfg);
  std::vector<benchsink::Path> paths = {
      {"kcptun tool client", [clientPort] { return DialTcp(clientPort); }, {}},
      {"our kcptun client", [ours, serverPort] { return OpenOurs(ours, serverPort); }, {}},
  };
  for (auto _ : state)
    for (auto& p : paths) p.rates.push_back(testing::RunTask(benchsink::Transfer(p.open, &sink)));
  std::printf("%s\n", nocomp ? "without compression:" : "with Snappy:");
  benchsink::Report(state, paths, "the tool's client");
  // The opener in paths still holds this pointer, so the client is closed explicitly.
  ours->Close();
}

// Arg 0 runs without compression, Arg 1 with Snappy, giving three rates per path each.
BENCHMARK(BM_Kcptun)->Arg(0)->Arg(1)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace ostrel

BENCHMARK_MAIN();
