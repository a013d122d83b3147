// Download throughput through the OpenVPN outbound against Debian's openvpn
// client, both connected to the same Debian openvpn server (in a network
// namespace, with the page server behind its tunnel) and measured
// alternately in the same run; per data cipher. The program ends with the
// ratios (outbound / Debian client).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "bench/report.hpp"
#include "core/kernel/adapter/outbound/openvpn.hpp"
#include "core/kernel/adapter/tests/openvpn_peer.hpp"
#include "core/kernel/common/tests/run_task.hpp"

namespace ostrel {
namespace {

// Each registered benchmark measures one cipher. Shared() starts the server once and publishes
// big.bin, then BM_OpenVPNDownload connects Debian's client and builds an outbound with the same
// cipher. An iteration times one download through each, curl first, and the medians of both series
// give the counters and the printed ratio. The page is 64 MiB (64u << 20 = 67108864 bytes).
constexpr std::size_t kFile = 64u << 20;

struct Setup {
  std::unique_ptr<testing::OpenVPNPeer> peer;
  std::string error;
};

// The static is initialised on the first call, so all ciphers share one peer. A failed setup is
// not retried: its text stays in error, and each benchmark that finds it there skips itself.
Setup& Shared() {
  static Setup s = [] {
    Setup out;
    if (auto why = testing::OpenVPNPeerUnavailable(); !why.empty()) {
      out.error = why;
      return out;
    }
    out.peer = std::make_unique<testing::OpenVPNPeer>();
    if (!out.peer->Error().empty()) {
      out.error = out.peer->Error();
      return out;
    }
    testing::OpenVPNServerOptions o;
    if (!out.peer->Start(o)) out.error = out.peer->Error();
    out.peer->ServeFile("big.bin", kFile);
    return out;
  }();
  return s;
}

// Bytes per second of one download of big.bin through the outbound.
Task<double> Through(std::shared_ptr<outbound::OpenVPN> ob) {
  auto m = std::make_shared<constant::Metadata>();
  m->DstIP = asio::ip::make_address(testing::OpenVPNPeer::kTunnelServer);
  m->DstPort = testing::OpenVPNPeer::kPagePort;
  // The clock starts before the dial, so connection setup counts against the outbound, as it does
  // in curl's own average.
  auto t0 = Clock::now();
  auto d = co_await ob->DialContext(Context::Background(), m);
  if (d.err()) throw std::runtime_error(d.err().Text());
  const std::string req = "GET /big.bin HTTP/1.0\r\n\r\n";
  co_await d.value()->Write(std::as_bytes(std::span(req)));
  std::vector<std::byte> b(1 << 16);
  std::size_t got = 0;
  for (;;) {
    auto r = co_await d.value()->Read(b);
    // Bytes are added before the error check, so data delivered together with the final error
    // still counts. The response header counts too, so a full download ends slightly above kFile.
    got += r.value();
    if (r.err()) break;
  }
  d.value()->Close();
  if (got < kFile) throw std::runtime_error("short download: " + std::to_string(got));
  co_return static_cast<double>(got) / std::chrono::duration<double>(Clock::now() - t0).count();
}

// The -w format makes the average speed, in bytes per second, curl's only output. Text that is not
// a number becomes 0 through atof, which is why the ratio is guarded by d > 0.
double Debian(testing::OpenVPNPeer& peer) {
  const std::string out = peer.ClientNs().Exec(
      std::string("curl -s -o /dev/null -w '%{speed_download}' http://") + testing::OpenVPNPeer::kTunnelServer + ":" +
      std::to_string(testing::OpenVPNPeer::kPagePort) + "/big.bin");
  return std::atof(out.c_str());
}

using benchreport::Median;

void BM_OpenVPNDownload(benchmark::State& state, const char* cipher) {
  auto& s = Shared();
  if (!s.error.empty()) {
    state.SkipWithError(s.error.c_str());
    return;
  }
  testing::OpenVPNServerOptions o;
  if (!s.peer->StartDebianClient(o, cipher)) {
    state.SkipWithError(s.peer->Error().c_str());
    return;
  }
  outbound::OpenVPNOption opt;
  opt.Name = "bench";
  opt.Server = s.peer->ServerAddr();
  opt.Port = testing::OpenVPNPeer::kPort;
  opt.CA = s.peer->File("ca.crt");
  opt.TLSCrypt = s.peer->File("tc.key");
  opt.Username = testing::OpenVPNPeer::kUser;
  opt.Password = testing::OpenVPNPeer::kPassword;
  opt.Cipher = cipher;
  auto ob = outbound::NewOpenVPN(opt);
  if (!ob.ok()) {
    state.SkipWithError(ob.err().Text().c_str());
    return;
  }
  std::vector<double> debian, ours;
  for (auto _ : state) {
    debian.push_back(Debian(*s.peer));
    ours.push_back(testing::RunTask(Through(ob.value())));
  }
  (void)ob.value()->Close();
  s.peer->StopDebianClient();
  const double d = Median(debian), t = Median(ours);
  state.counters["debian_MBps"] = d / 1e6;
  state.counters["outbound_MBps"] = t / 1e6;
  // With medians of 150e6 and 120e6 bytes per second this is 1.25, printed below as 125 %.
  state.counters["ratio"] = d > 0 ? t / d : 0;
  std::printf("openvpn %s: outbound %.0f MB/s, Debian client %.0f MB/s, ratio %.0f %%\n", cipher, t / 1e6, d / 1e6,
              d > 0 ? 100 * t / d : 0);
}

// Five fixed iterations give each median five samples. The reported time per iteration spans both
// downloads, so compare the counters instead.
BENCHMARK_CAPTURE(BM_OpenVPNDownload, aes128gcm, "AES-128-GCM")->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_OpenVPNDownload, chacha20, "CHACHA20-POLY1305")->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_OpenVPNDownload, aes128cbc, "AES-128-CBC")->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace ostrel

BENCHMARK_MAIN();
