// A probe program: our QUIC through a network namespace pair joined by a
// veth link shaped with tc netem (rate, delay, loss), once per congestion
// controller. It prints the goodput of each transfer against the link rate.
// Needs root (network namespaces) and iproute2's tc. QUIC_NETEM_MB sets the
// transfer size (default 100).
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/ip/udp.hpp>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/kernel/common/net/socket.hpp"
#include "core/kernel/component/quicdial/quicdial.hpp"
#include "core/kernel/transport/quic/congestion/brutal.hpp"
#include "core/kernel/transport/quic/endpoint.hpp"
#include "bench/netns.hpp"
#include "testsupport/tempdir.hpp"

namespace ip = boost::asio::ip;
using namespace ostrel;

namespace {

const benchnetns::Pair g_pair{"q" + std::to_string(getpid()), "10.77.0"};

// The server sends `size` bytes on each stream, paced by the controller the
// client names in its request ("<name> <bytes-per-second>").
Task<void> Serve(std::shared_ptr<transport::quic::QuicListener> l, std::size_t size) {
  for (;;) {
    auto [c, err] = co_await l->Accept();
    if (err) co_return;
    auto [s, serr] = co_await c->AcceptStream();
    if (serr) continue;
    std::vector<std::byte> req(128);
    auto [n, rerr] = co_await s->Read(req);
    std::string line(reinterpret_cast<const char*>(req.data()), n);
    std::string name = line.substr(0, line.find(' '));
    std::uint64_t bps = std::strtoull(line.substr(line.find(' ') + 1).c_str(), nullptr, 10);
    if (name == "brutal")
      c->SetCongestionController(std::make_unique<transport::quic::congestion::BrutalSender>(bps));
    else
      quicdial::SetCongestionController(*c, name, 0, "standard");
    std::vector<std::byte> chunk(65536, std::byte{'n'});
    for (std::size_t sent = 0; sent < size; sent += chunk.size())
      if ((co_await s->Write(chunk)).err()) break;
    (void)s->CloseWrite();
  }
}

Task<double> Fetch(std::string name, std::uint64_t bps, std::size_t size, std::string caFile) {
  auto [u, uerr] = net::ListenUdp(rt::NewStrand(), ip::udp::endpoint(ip::make_address("10.77.0.2"), 0));
  if (uerr) co_return -1;
  transport::quic::TlsClientConfig tls;
  tls.serverName = "localhost";
  tls.alpn = {"netem"};
  tls.caFile = caFile;
  transport::quic::Config cfg;
  cfg.initialMaxData = 64u << 20;
  cfg.initialMaxStreamData = 64u << 20;
  cfg.maxIdleTimeoutMs = 60'000;
  auto [c, err] = co_await transport::quic::Dial(u, net::Addr::Udp(ip::make_address("10.77.0.1"), 4433), tls, cfg, false);
  if (err) co_return -1;
  auto [s, serr] = co_await c->OpenStream();
  if (serr) co_return -1;
  std::string req = name + " " + std::to_string(bps);
  co_await s->Write(std::as_bytes(std::span(req)));
  auto t0 = Clock::now();
  std::vector<std::byte> buf(1 << 17);
  std::size_t got = 0;
  for (;;) {
    auto [n, rerr] = co_await s->Read(buf);
    got += n;
    if (rerr) break;
  }
  double dt = std::chrono::duration<double>(Clock::now() - t0).count();
  (void)c->CloseWithError(0, "");
  co_return got == size ? static_cast<double>(got) * 8 / dt / 1e6 : -1;
}

}  // namespace

int main() {
  if (getuid() != 0) {
    std::printf("quic_netem_bench: needs root for network namespaces; skipped\n");
    return 0;
  }
  std::size_t mb = std::getenv("QUIC_NETEM_MB") ? std::strtoull(std::getenv("QUIC_NETEM_MB"), nullptr, 10) : 100;
  std::size_t size = mb << 20;
  testsupport::TempDir dir("quic-netem");
  std::string cert = dir.Join("c.pem"), key = dir.Join("k.pem");
  if (benchnetns::Sh("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=localhost "
         "-addext subjectAltName=DNS:localhost -keyout " + key + " -out " + cert) != 0) {
    std::printf("quic_netem_bench: openssl is needed\n");
    return 1;
  }
  struct Scenario {
    const char* title;
    const char* netem;  // per direction: half the RTT each way
    double mbit;
    std::vector<const char*> controllers;
  } scenarios[] = {
      {"100 Mbit/s, 50 ms RTT", "delay 25ms rate 100mbit limit 20000", 100,
       {"bbr", "bbr_ostrel_v2", "bbr_ostrel_v1", "cubic", "new_reno", "brutal"}},
      {"100 Mbit/s, 50 ms RTT, 10 % loss", "delay 25ms rate 100mbit limit 20000 loss 10%", 100, {"brutal", "cubic"}},
  };
  for (const auto& sc : scenarios) {
    if (!g_pair.SetUp(sc.netem)) {
      // Most often the kernel lacks the netem queueing discipline.
      std::printf("quic_netem_bench: could not build the shaped namespaces (is sch_netem in the kernel?); skipped\n");
      g_pair.TearDown();
      return 0;
    }
    pid_t server = fork();
    if (server == 0) {
      if (!benchnetns::Enter(g_pair.Ns("s"))) _exit(2);
      transport::quic::ListenerOptions o;
      o.tls.certFile = cert;
      o.tls.keyFile = key;
      o.tls.alpn = {"netem"};
      o.cfg.initialMaxData = 64u << 20;
      o.cfg.initialMaxStreamData = 64u << 20;
      o.cfg.maxIdleTimeoutMs = 60'000;
      auto [u, uerr] = net::ListenUdp(rt::NewStrand(), ip::udp::endpoint(ip::make_address("10.77.0.1"), 4433));
      if (uerr) _exit(3);
      auto [l, err] = transport::quic::QuicListener::Listen(u, o);
      if (err) _exit(4);
      rt::RunAndWait(Serve(l, size));
      _exit(0);
    }
    std::printf("%s, %zu MB per transfer:\n", sc.title, mb);
    for (const char* name : sc.controllers) {
      pid_t client = fork();
      if (client == 0) {
        if (!benchnetns::Enter(g_pair.Ns("c"))) _exit(2);
        usleep(300'000);
        double mbit = rt::RunAndWait(Fetch(name, static_cast<std::uint64_t>(sc.mbit * 1e6 / 8), size, cert));
        std::printf("  %-14s %8.1f Mbit/s  (%5.1f %% of the link)\n", name, mbit, mbit / sc.mbit * 100);
        std::fflush(stdout);
        _exit(mbit > 0 ? 0 : 1);
      }
      int st = 0;
      waitpid(client, &st, 0);
      if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) std::printf("  %-14s did not complete\n", name);
    }
    kill(server, SIGTERM);
    waitpid(server, nullptr, 0);
    g_pair.TearDown();
  }
  return 0;
}
