// A probe program: our QUIC through a network namespace pair joined by a
// shaped link (rate, delay, loss: tc netem on a veth pair, or the
// user-space wire where the kernel has no netem), once per congestion
// controller, and kernel TCP with CUBIC as the baseline where a scenario
// names it. It prints the goodput of each transfer against the link rate.
// Needs root (network namespaces) and iproute2. QUIC_NETEM_MB sets the
// transfer size (default 100), QUIC_NETEM_SECONDS the most a transfer may
// take (default 30) before it is cut and rated on what came.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/ip/udp.hpp>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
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
constexpr std::uint16_t kQuicPort = 4433, kTcpPort = 4434;
// The kernel's default may be another (BBR here): the baseline names it.
constexpr const char* kTcpName = "tcp_cubic";

int TcpSocket(const char* ip, std::uint16_t port, bool listening) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, ip, &a.sin_addr);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  bool ok = listening ? bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && listen(fd, 8) == 0
                      : connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  if (!ok) {
    close(fd);
    return -1;
  }
  return fd;
}

// Kernel TCP's side of the server: each connection gets `size` bytes sent
// with CUBIC, one at a time.
void ServeTcp(int ln, std::size_t size) {
  std::vector<char> chunk(65536, 'n');
  for (;;) {
    int c = accept4(ln, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return;
    if (setsockopt(c, IPPROTO_TCP, TCP_CONGESTION, "cubic", 5) != 0) {
      close(c);
      continue;
    }
    for (std::size_t sent = 0; sent < size;) {
      ssize_t n = write(c, chunk.data(), std::min(chunk.size(), size - sent));
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
    close(c);
  }
}

// Goodput in Mbit/s of one TCP download, cut at `cap`; *cut says whether it was.
double FetchTcp(std::size_t size, std::chrono::seconds cap, bool* cut) {
  int c = TcpSocket("10.77.0.1", kTcpPort, false);
  if (c < 0) return -1;
  // Linux takes the receive timeout per read; the loop checks the cap too.
  timeval tv{1, 0};
  setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  auto t0 = Clock::now();
  std::vector<char> buf(1 << 17);
  std::size_t got = 0;
  while (got < size && Clock::now() - t0 < cap) {
    ssize_t n = read(c, buf.data(), buf.size());
    if (n == 0) break;
    if (n > 0) got += static_cast<std::size_t>(n);
    else if (errno != EAGAIN && errno != EINTR) break;
  }
  double dt = std::chrono::duration<double>(Clock::now() - t0).count();
  close(c);
  *cut = got < size;
  return got > 0 && (got == size || Clock::now() - t0 >= cap) ? static_cast<double>(got) * 8 / dt / 1e6 : -1;
}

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

Task<double> Fetch(std::string name, std::uint64_t bps, std::size_t size, std::string caFile, std::chrono::seconds cap,
                   bool* cut) {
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
  auto [c, err] = co_await transport::quic::Dial(u, net::Addr::Udp(ip::make_address("10.77.0.1"), kQuicPort), tls, cfg, false);
  if (err) co_return -1;
  auto [s, serr] = co_await c->OpenStream();
  if (serr) co_return -1;
  std::string req = name + " " + std::to_string(bps);
  co_await s->Write(std::as_bytes(std::span(req)));
  auto t0 = Clock::now();
  (void)s->SetReadDeadline(t0 + cap);
  std::vector<std::byte> buf(1 << 17);
  std::size_t got = 0;
  for (;;) {
    auto [n, rerr] = co_await s->Read(buf);
    got += n;
    if (rerr) break;
  }
  auto t1 = Clock::now();
  double dt = std::chrono::duration<double>(t1 - t0).count();
  (void)c->CloseWithError(0, "");
  *cut = got < size;
  bool capped = t1 - t0 >= cap;
  co_return got > 0 && (got == size || capped) ? static_cast<double>(got) * 8 / dt / 1e6 : -1;
}

}  // namespace

int main() {
  if (getuid() != 0) {
    std::printf("quic_netem_bench: needs root for network namespaces; skipped\n");
    return 0;
  }
  std::size_t mb = std::getenv("QUIC_NETEM_MB") ? std::strtoull(std::getenv("QUIC_NETEM_MB"), nullptr, 10) : 100;
  std::size_t size = mb << 20;
  std::chrono::seconds cap(std::getenv("QUIC_NETEM_SECONDS") ? std::strtoll(std::getenv("QUIC_NETEM_SECONDS"), nullptr, 10)
                                                             : 30);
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
      // Brutal at the link's rate is to keep most of it through loss.
      // "brutal@<Mbit/s>" sets Brutal below the link, where its extra for
      // the loss still fits.
      {"100 Mbit/s, 50 ms RTT, 5 % loss", "delay 25ms rate 100mbit limit 20000 loss 5%", 100,
       {"brutal", "brutal@80", "brutal@50", "bbr"}},
      // BBR against kernel TCP's CUBIC on a long lossy path.
      {"100 Mbit/s, 100 ms RTT, 2 % loss", "delay 50ms rate 100mbit limit 20000 loss 2%", 100,
       {"bbr", "cubic", kTcpName}},
      {"100 Mbit/s, 50 ms RTT, 10 % loss", "delay 25ms rate 100mbit limit 20000 loss 10%", 100, {"brutal", "cubic"}},
  };
  for (const auto& sc : scenarios) {
    if (!g_pair.SetUp(sc.netem)) {
      std::printf("quic_netem_bench: could not build the shaped namespaces (neither tc netem nor TUN devices); skipped\n");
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
      auto [u, uerr] = net::ListenUdp(rt::NewStrand(), ip::udp::endpoint(ip::make_address("10.77.0.1"), kQuicPort));
      if (uerr) _exit(3);
      int tcp = TcpSocket("10.77.0.1", kTcpPort, true);
      if (tcp < 0) _exit(3);
      std::thread(ServeTcp, tcp, size).detach();
      auto [l, err] = transport::quic::QuicListener::Listen(u, o);
      if (err) _exit(4);
      rt::RunAndWait(Serve(l, size));
      _exit(0);
    }
    std::printf("%s, %zu MB per transfer (cut at %lld s):\n", sc.title, mb, static_cast<long long>(cap.count()));
    // The children are forked with this process's buffer.
    std::fflush(stdout);
    for (const char* name : sc.controllers) {
      pid_t client = fork();
      if (client == 0) {
        if (!benchnetns::Enter(g_pair.Ns("c"))) _exit(2);
        usleep(300'000);
        bool cut = false;
        std::string controller = name;
        double rate = sc.mbit;  // what the controller is set to, Mbit/s
        if (auto at = controller.find('@'); at != std::string::npos) {
          rate = std::strtod(controller.c_str() + at + 1, nullptr);
          controller.resize(at);
        }
        double mbit = controller == kTcpName
                          ? FetchTcp(size, cap, &cut)
                          : rt::RunAndWait(Fetch(controller, static_cast<std::uint64_t>(rate * 1e6 / 8), size, cert, cap, &cut));
        if (rate != sc.mbit)
          std::printf("  %-14s %8.1f Mbit/s  (%5.1f %% of the link, %5.1f %% of its set rate)%s\n", name, mbit,
                      mbit / sc.mbit * 100, mbit / rate * 100, cut ? "  cut at the time limit" : "");
        else
          std::printf("  %-14s %8.1f Mbit/s  (%5.1f %% of the link)%s\n", name, mbit, mbit / sc.mbit * 100,
                      cut ? "  cut at the time limit" : "");
        std::fflush(stdout);
        _exit(mbit > 0 ? 0 : 1);
      }
      int st = 0;
      waitpid(client, &st, 0);
      if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) std::printf("  %-14s did not complete\n", name);
    }
    kill(server, SIGTERM);
    waitpid(server, nullptr, 0);
    g_pair.PrintWireCounts();
    g_pair.TearDown();
  }
  return 0;
}
