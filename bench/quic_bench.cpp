// Bulk throughput of one QUIC stream on loopback: our client and server,
// plain TCP through the kernel's sockets, and Debian's ngtcp2 client and
// server (an HTTP/3 download of a file of the same size), measured in the
// same run; and the per-packet cost of each congestion controller.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include <fcntl.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "core/kernel/common/net/socket.hpp"
#include "core/kernel/transport/quic/congestion/brutal.hpp"
#include "core/kernel/transport/quic/congestion/select.hpp"
#include "core/kernel/transport/quic/batch_recv.hpp"
#include "core/kernel/transport/quic/endpoint.hpp"
#include "testsupport/cert.hpp"
#include "testsupport/gso.hpp"
#include "testsupport/ports.hpp"
#include "testsupport/process.hpp"
#include "testsupport/tempdir.hpp"

namespace ostrel {
namespace {

namespace ip = boost::asio::ip;
// Times bulk transfers over loopback, then the receive path and the congestion controllers on
// their own. For our QUIC, OurQuic starts a listener and spawns Source, which hands each accepted
// stream to Pump; OursOnce dials it, asks for data and drains the stream through ReadAll. The
// transfer benchmarks take their own clock readings and pass seconds to SetIterationTime, so they
// must be registered with UseManualTime. The certificate and temporary directory come from one
// shared fixture, F().
constexpr std::size_t kTotal = 64u << 20;

struct Fixture {
  testsupport::TempDir dir{"quic-bench"};
  std::string cert = testsupport::LocalhostCert().cert, key = testsupport::LocalhostCert().key;
  bool ok = testsupport::LocalhostCert().ok;
};
// Built on the first call and kept until the program exits, so the files under dir outlive every
// benchmark that uses their paths.
Fixture& F() {
  static Fixture f;
  return f;
}

Task<void> Pump(std::shared_ptr<transport::quic::QuicStream> s) {
  std::vector<std::byte> chunk(65536, std::byte{'q'});
  // The last write isn't clipped, so kTotal must stay a multiple of the chunk: 64 MiB / 65536
  // gives exactly 1024 writes. Any other size would overshoot and fail the length check in
  // OursOnce.
  for (std::size_t sent = 0; sent < kTotal; sent += chunk.size())
    if ((co_await s->Write(chunk)).err()) break;
  (void)s->CloseWrite();
}

// The server writes kTotal bytes on each stream the client opens.
Task<void> Source(std::shared_ptr<transport::quic::QuicListener> l) {
  for (;;) {
    auto [c, err] = co_await l->Accept();
    if (err) co_return;
    // Takes one stream per connection and waits for it before accepting the next connection. A
    // connection that fails here is skipped, while a failed Accept ends the loop.
    auto [s, serr] = co_await c->AcceptStream();
    if (serr) continue;
    rt::Spawn(c->strand(), Pump(s), "bench pump");
  }
}

Task<std::size_t> ReadAll(std::shared_ptr<transport::quic::QuicStream> s) {
  std::vector<std::byte> buf(1 << 17);
  std::size_t got = 0;
  for (;;) {
    auto [n, rerr] = co_await s->Read(buf);
    // Counted before the error is looked at, so bytes that arrive together with the end of the
    // stream aren't lost. End of stream and failure both finish here; the caller tells them apart
    // by the total.
    got += n;
    if (rerr) co_return got;
  }
}

Task<double> OursOnce(std::uint16_t port, transport::quic::Config cfg) {
  auto [u, uerr] = net::ListenUdp(rt::NewStrand(), ip::udp::endpoint(ip::make_address("127.0.0.1"), 0));
  transport::quic::TlsClientConfig tls;
  tls.serverName = "localhost";
  tls.alpn = {"bench"};
  tls.caFile = F().cert;
  // Started before Dial, so the handshake is part of the measured time.
  auto t0 = Clock::now();
  auto [c, err] = co_await transport::quic::Dial(u, net::Addr::Udp(ip::make_address("127.0.0.1"), port), tls, cfg, false);
  if (err) throw std::runtime_error(err.Text());
  auto [s, serr] = co_await c->OpenStream();
  // A QUIC peer learns of a stream from its first frame, so these two bytes are what lets
  // AcceptStream on the server return. Pump never reads them.
  co_await s->Write(std::as_bytes(std::span("go", 2)));
  // The reader runs on the connection's executor, as a relay would.
  std::size_t got = co_await asio::co_spawn(c->strand(), ReadAll(s), asio::use_awaitable);
  // Read before the connection is closed, which keeps the close out of the result.
  double dt = std::chrono::duration<double>(Clock::now() - t0).count();
  (void)c->CloseWithError(0, "");
  if (got != kTotal) throw std::runtime_error("short transfer");
  co_return dt;
}

// batched: recvmmsg and GRO on both ends; else one read per datagram, the
// receive path before batching. ecn: marked datagrams (sendmsg with the
// traffic class) and their counts; off: the plain send path.
void OurQuic(benchmark::State& st, bool batched, bool ecn = true) {
  if (!F().ok) return st.SkipWithError("openssl is needed");
  transport::quic::Config cfg;
  cfg.batchReceive = batched;
  cfg.ecn = ecn;
  transport::quic::ListenerOptions o;
  // Copied after both switches are set, so listener and client run with the same settings.
  o.cfg = cfg;
  o.tls.certFile = F().cert;
  o.tls.keyFile = F().key;
  o.tls.alpn = {"bench"};
  auto [u, uerr] = net::ListenUdp(rt::NewStrand(), ip::udp::endpoint(ip::make_address("127.0.0.1"), 0));
  auto [l, err] = transport::quic::QuicListener::Listen(u, o);
  rt::Spawn(rt::NewStrand(), Source(l), "bench source");
  // The socket was bound to port 0, so the port the kernel chose has to be read back for the
  // client.
  const std::uint16_t port = l->LocalAddr().Port();
  for (auto _ : st) st.SetIterationTime(rt::RunAndWait(OursOnce(port, cfg)));
  st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations() * kTotal));
  l->Close();
}
void BM_OurQuic(benchmark::State& st) { OurQuic(st, true); }
void BM_OurQuicOneReadPerDatagram(benchmark::State& st) { OurQuic(st, false); }
// Differs from BM_OurQuic in ecn alone, so the gap between the two is the cost of marking.
void BM_OurQuicWithoutEcn(benchmark::State& st) { OurQuic(st, true, false); }

void BM_Tcp(benchmark::State& st) {
  int lfd = -1;
  std::uint16_t port = 0;
  lfd = testsupport::ListenLoopback(16, port);
  std::thread server([lfd] {
    for (;;) {
      int fd = ::accept(lfd, nullptr, nullptr);
      if (fd < 0) return;
      std::vector<char> b(65536, 't');
      for (std::size_t sent = 0; sent < kTotal;) {
        // Clipped to what is left, since send may take less than a full buffer and the total must
        // come to kTotal. MSG_NOSIGNAL turns a client that has gone away into an error return
        // instead of a SIGPIPE that would end the process.
        ssize_t n = ::send(fd, b.data(), std::min(b.size(), kTotal - sent), MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
      }
      ::close(fd);
    }
  });
  for (auto _ : st) {
    // The port is a parameter, not a capture: parameters are copied into the coroutine frame,
    // while captures stay in the lambda object.
    double dt = rt::RunAndWait([](std::uint16_t p) -> Task<double> {
      auto t0 = Clock::now();
      auto [c, err] = co_await net::DialTcp(ip::tcp::endpoint(ip::make_address("127.0.0.1"), p));
      if (err) throw std::runtime_error(err.Text());
      std::vector<std::byte> buf(1 << 17);
      std::size_t got = 0;
      for (;;) {
        auto [n, rerr] = co_await c->Read(buf);
        got += n;
        if (rerr) break;
      }
      c->Close();
      co_return std::chrono::duration<double>(Clock::now() - t0).count();
    }(port));
    st.SetIterationTime(dt);
  }
  st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations() * kTotal));
  ::shutdown(lfd, SHUT_RDWR);
  ::close(lfd);
  // The shutdown wakes the thread blocked in accept, which then returns on the error. Closing the
  // descriptor alone wouldn't reliably wake it, and this join could hang.
  server.join();
}

void BM_Ngtcp2(benchmark::State& st) {
  std::string server = testsupport::FindProgram("gtlsserver"), client = testsupport::FindProgram("gtlsclient");
  if (server.empty() || client.empty() || !F().ok) return st.SkipWithError("ngtcp2-server and ngtcp2-client needed");
  std::string htdocs = F().dir.Join("htdocs");
  std::filesystem::create_directories(htdocs);
  {
    // Writes 64 blocks of 1 MiB. The enclosing scope closes the stream, so the whole file is on
    // disk before the server is started.
    std::ofstream f(htdocs + "/blob", std::ios::binary);
    std::vector<char> b(1 << 20, 'n');
    for (std::size_t i = 0; i < kTotal / b.size(); ++i) f.write(b.data(), static_cast<std::streamsize>(b.size()));
  }
  int port = testsupport::FreePort(SOCK_DGRAM);
  pid_t sp = fork();
  if (sp == 0) {
    int fd = open("/dev/null", O_WRONLY);
    dup2(fd, 1);
    dup2(fd, 2);
    execl(server.c_str(), server.c_str(), "--quiet", "-d", htdocs.c_str(), "127.0.0.1", std::to_string(port).c_str(),
          F().key.c_str(), F().cert.c_str(), nullptr);
    // Reached only if execl fails. _exit skips the exit handlers and buffered output inherited
    // from the parent.
    _exit(127);
  }
  // Gives the server time to bind before the first client starts; it lies outside the timed part.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  std::string down = F().dir.Join("down");
  std::filesystem::create_directories(down);
  for (auto _ : st) {
    // The measured time covers starting the client process, its handshake, the download and its
    // exit.
    auto t0 = Clock::now();
    pid_t cp = fork();
    if (cp == 0) {
      int fd = open("/dev/null", O_WRONLY);
      dup2(fd, 1);
      dup2(fd, 2);
      std::string url = "https://127.0.0.1:" + std::to_string(port) + "/blob";
      execl(client.c_str(), client.c_str(), "--quiet", "--exit-on-all-streams-close", ("--download=" + down).c_str(),
            "127.0.0.1", std::to_string(port).c_str(), url.c_str(), nullptr);
      _exit(127);
    }
    int status = 0;
    waitpid(cp, &status, 0);
    st.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
    if (std::filesystem::file_size(down + "/blob") != kTotal) st.SkipWithError("short download");
  }
  st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations() * kTotal));
  kill(sp, SIGTERM);
  waitpid(sp, nullptr, 0);
}

// The receive path alone: bursts of 64 datagrams of 1252 bytes, sent in GSO
// runs of 16 as a GSO-capable peer sends them, read back by our receiver,
// batched with GRO or one read per datagram as before.
void Receive(benchmark::State& st, bool batched) {
  // kBurst must be a multiple of kRun, or the count read back could never equal it: 64 / 16 makes
  // 4 sends of 16 * 1252 = 20,032 bytes each.
  constexpr int kBurst = 64, kRun = 16;
  constexpr std::size_t kSize = 1252;
  auto [u, err] = net::ListenUdp(rt::NewStrand(), ip::udp::endpoint(ip::make_address("127.0.0.1"), 0));
  if (err) return st.SkipWithError(err.Text().c_str());
  transport::quic::BatchReceiver rx(u, batched);
  testsupport::GsoSender tx;
  std::vector<std::uint8_t> run(kSize * kRun, 0x5a);
  for (auto _ : st) {
    for (int i = 0; i < kBurst / kRun; ++i)
      if (!tx.Send(u->LocalAddr().Port(), run, static_cast<int>(kSize))) return st.SkipWithError("send failed");
    (void)u->SetReadDeadline(Clock::now() + std::chrono::seconds(2));
    // One Receive may yield several datagrams, so the loop counts datagrams, not calls. The read
    // deadline set above turns a lost datagram into an error after two seconds instead of an
    // endless wait.
    int got = rt::RunAndWait([](transport::quic::BatchReceiver& r) -> Task<int> {
      int n = 0;
      while (n < kBurst) {
        if (co_await r.Receive()) break;
        n += static_cast<int>(r.Datagrams().size());
      }
      co_return n;
    }(rx));
    if (got != kBurst) return st.SkipWithError("datagrams lost");
  }
  st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations() * kBurst * kSize));
  st.counters["gro"] = rx.Gro() ? 1 : 0;
  u->Close();
}
void BM_ReceiveBatched(benchmark::State& st) { Receive(st, true); }
void BM_ReceiveOneReadPerDatagram(benchmark::State& st) { Receive(st, false); }

// One send and one acknowledgement per packet with 10,000 packets in flight.
void BM_Controller(benchmark::State& st, const char* name) {
  using namespace transport::quic::congestion;
  // Brutal is built directly because it takes a fixed rate in bytes per second: 12,500,000 * 8 is
  // 100 Mbit/s.
  ControllerPtr cc = std::string(name) == "brutal" ? std::make_unique<BrutalSender>(12'500'000)
                                                   : NewController(name, 1252, 0, "standard");
  RttStats rtt;
  rtt.Update(20 * kMillisecond, 0);
  cc->SetRTTStatsProvider(&rtt);
  Time now = kSecond;
  PacketNumber pn = 0;
  const ByteCount flight = 10'000 * 1252;
  // Fills the window before timing starts. Bytes in flight grow with each packet up to 10,000 *
  // 1252 = 12,520,000, the value of flight, and pn ends at 10,000.
  for (PacketNumber i = 0; i < 10'000; ++i) cc->OnPacketSent(now, (i + 1) * 1252, pn++, 1252, true);
  for (auto _ : st) {
    now += 2000;
    cc->OnPacketSent(now, flight, pn, 1252, true);
    // Acknowledges the packet sent 10,000 numbers earlier, so the flight stays constant: the first
    // pass sends 10,000 and acknowledges 0.
    AckedPacketInfo a[] = {{pn - 10'000, 1252, 0}};
    cc->OnPacketAcked(pn - 10'000, 1252, flight, now);
    cc->OnCongestionEventEx(flight, now, a, {});
    ++pn;
    // Keeps the compiler from dropping the CanSend call, whose result is otherwise unused.
    benchmark::DoNotOptimize(cc->CanSend(flight));
  }
}

BENCHMARK(BM_OurQuic)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_OurQuicOneReadPerDatagram)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_OurQuicWithoutEcn)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
// Wall time is used because waiting for datagrams costs little CPU time. The sends are inside the
// timed loop too.
BENCHMARK(BM_ReceiveBatched)->UseRealTime();
BENCHMARK(BM_ReceiveOneReadPerDatagram)->UseRealTime();
BENCHMARK(BM_Ngtcp2)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Tcp)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_CAPTURE(BM_Controller, cubic, "cubic");
BENCHMARK_CAPTURE(BM_Controller, new_reno, "new_reno");
BENCHMARK_CAPTURE(BM_Controller, bbr_v1, "bbr_ostrel_v1");
// The label after BM_Controller is only the reported name; the string is what selects the
// controller, so bbr_v2 runs "bbr".
BENCHMARK_CAPTURE(BM_Controller, bbr_v2, "bbr");
BENCHMARK_CAPTURE(BM_Controller, brutal, "brutal");

}  // namespace
}  // namespace ostrel

// Expands to main, so it has to stand outside the namespaces.
BENCHMARK_MAIN();
