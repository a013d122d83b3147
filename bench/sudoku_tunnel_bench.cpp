// Sudoku over the HTTP mask tunnels: upload MB/s per tunnel mode through our
// outbound and listener, against a plain TCP relay (our SOCKS5 outbound to
// dante) and Sudoku on its own TCP stream in the same run; and the round
// trip of a small message per mode, which shows what the stream (25 ms) and
// poll (50 ms) upload batching adds.
#include <benchmark/benchmark.h>

#include "core/kernel/adapter/outbound/socks5.hpp"
#include "core/kernel/adapter/outbound/sudoku.hpp"
#include "core/kernel/adapter/tests/daemons.hpp"
#include "core/kernel/common/tests/run_task.hpp"
#include "core/kernel/listener/sudoku/sudoku.hpp"
#include "core/kernel/listener/tests/listener_test_util.hpp"
#include "bench/upload_sink.hpp"

namespace ostrel {
namespace {

using benchsink::Path;

// The mode decides which HTTP masking the listener accepts. Setup starts one with "legacy" for
// Sudoku on its own TCP stream and one with "auto" that serves the stream, poll and ws clients
// together.
std::shared_ptr<listener::sudoku::Listener> Server(const std::string& mode) {
  listener::sudoku::SudokuServer c;
  c.Enable = true;
  c.Listen = "127.0.0.1:0";
  c.Key = "bench key";
  c.HTTPMaskMode = mode;
  return listener::sudoku::Listener::New(std::make_shared<listener::testutil::DirectTunnel>(), {}, c).value();
}

// The key is the same literal as in Server; the two must be changed together.
std::shared_ptr<outbound::Sudoku> Client(std::uint16_t port, const std::string& mode) {
  outbound::SudokuOption o;
  o.Name = "s";
  o.Server = "127.0.0.1";
  o.Port = port;
  o.Key = "bench key";
  o.HTTPMaskMode = mode;
  return outbound::NewSudoku(o).value();
}

// Holds the peers and outbounds the three benchmarks share. Members are initialised in declaration
// order, so dante and both listeners exist before the constructor body reads their ports. The
// first adapter acts as the baseline for the throughput figures, and the label pointers refer to
// string literals, so they stay valid.
struct Setup {
  testing::Peer dante = testing::StartDante();
  std::shared_ptr<listener::sudoku::Listener> plain = Server("legacy"), tunnels = Server("auto");
  std::vector<std::pair<const char*, constant::ProxyAdapterPtr>> adapters;
  Setup() {
    // When dante is not available its relay is left out and the list starts with "sudoku on TCP".
    // Code that uses the list must therefore take the baseline from the front and not assume five
    // entries.
    if (dante.ok) {
      outbound::Socks5Option o;
      o.Name = "dante";
      o.Server = "127.0.0.1";
      o.Port = dante.port;
      adapters.emplace_back("plain TCP relay", outbound::NewSocks5(o).value());
    }
    adapters.emplace_back("sudoku on TCP", Client(plain->AddrList().at(0).Port(), "legacy"));
    for (const char* m : {"stream", "poll", "ws"})
      adapters.emplace_back(m, Client(tunnels->AddrList().at(0).Port(), m));
  }
  ~Setup() {
    plain->Close();
    tunnels->Close();
  }
};

void BM_SudokuTunnelUpload(benchmark::State& state) {
  Setup s;
  benchsink::Sink sink;
  auto port = static_cast<std::uint16_t>(sink.server.Port());
  std::vector<Path> paths;
  // The loop variable refers into the adapter list, so the capture makes a copy of its own. The
  // opener then shares ownership of the outbound.
  for (auto& [name, a] : s.adapters)
    paths.push_back({name, [a = a, port] { return benchsink::DialThrough(a, port); }, {}});
  for (auto _ : state)
    for (auto& p : paths) p.rates.push_back(testing::RunTask(benchsink::Transfer(p.open, &sink)));
  // Passing the first path's name keeps the comparison valid when dante is missing and another
  // path leads the list.
  benchsink::Report(state, paths, paths.front().name);
}
BENCHMARK(BM_SudokuTunnelUpload)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

// Bytes per second of a 16 MiB download through a, timed from the dial to
// the source's end.
Task<double> Download(constant::ProxyAdapterPtr a, std::uint16_t source, std::size_t total) {
  auto t0 = std::chrono::steady_clock::now();
  auto d = co_await benchsink::DialThrough(a, source);
  if (d.err()) throw std::runtime_error(d.err().Text());
  std::vector<std::byte> b(1 << 16);
  std::size_t got = 0;
  for (;;) {
    auto [n, err] = co_await d.value()->Read(b);
    // The count is added before the error is checked, because a read may hand over its last bytes
    // together with the end of the stream.
    got += n;
    if (err) break;
  }
  double dt = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  d.value()->Close();
  // The loop ends on the normal end of the stream and on a failure alike. Comparing the length
  // tells them apart, so a connection cut short cannot pass for a fast download.
  if (got != total) throw std::runtime_error("short download: " + std::to_string(got));
  co_return static_cast<double>(total) / dt;
}

// The downlink per mode: each pull carries at most 1 MiB beyond what the
// client has acknowledged.
void BM_SudokuTunnelDownload(benchmark::State& state) {
  // 16 * 1,048,576 = 16,777,216 bytes per transfer.
  constexpr std::size_t kDownload = 16u << 20;
  Setup s;
  testing::TcpServer source([](int fd) {
    std::vector<char> b(1 << 16, 'y');
    for (std::size_t sent = 0; sent < kDownload;) {
      // send may take less than it was offered, so the loop advances by its result, and min trims
      // the last piece to the exact total. MSG_NOSIGNAL turns a closed peer into an error return
      // instead of a signal that would end the process. The shutdown afterwards is what the
      // downloading side sees as the end.
      ssize_t n = ::send(fd, b.data(), std::min(b.size(), kDownload - sent), MSG_NOSIGNAL);
      if (n <= 0) return;
      sent += static_cast<std::size_t>(n);
    }
    ::shutdown(fd, SHUT_WR);
  });
  auto port = static_cast<std::uint16_t>(source.Port());
  // Indexed in step with the adapter list: rates[i] belongs to adapters[i].
  std::vector<std::vector<double>> rates(s.adapters.size());
  for (auto _ : state)
    for (std::size_t i = 0; i < s.adapters.size(); ++i)
      rates[i].push_back(testing::RunTask(Download(s.adapters[i].second, port, kDownload)));
  const double base = benchsink::Median(rates.front());
  for (std::size_t i = 0; i < s.adapters.size(); ++i) {
    double m = benchsink::Median(rates[i]) / 1e6;
    std::string key = s.adapters[i].first;
    // Counter names get underscores for spaces, so "sudoku on TCP" is reported as
    // sudoku_on_TCP_down_MBps.
    std::replace(key.begin(), key.end(), ' ', '_');
    state.counters[key + "_down_MBps"] = m;
    // m is in MB/s while base is in bytes per second, so m is scaled back for the ratio. With a
    // base of 400,000,000 and m = 100 it prints 0.25.
    std::printf("%-30s %8.1f MB/s down (%.2f of %s)\n", s.adapters[i].first, m, m * 1e6 / base, s.adapters[0].first);
  }
}
BENCHMARK(BM_SudokuTunnelDownload)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

// Median round trip of a 64-byte message through an open stream.
Task<double> RoundTrip(constant::ProxyAdapterPtr a, std::uint16_t echo) {
  auto d = co_await benchsink::DialThrough(a, echo);
  if (d.err()) throw std::runtime_error(d.err().Text());
  std::vector<double> rtts;
  std::vector<std::byte> msg(64, std::byte{'p'}), back(64);
  // A new message goes out after the previous one has come back in full, so a batching delay shows
  // up in each round trip instead of being hidden by overlapping messages. The dial lies outside
  // the clock, and with 21 samples the median is the eleventh smallest.
  for (int i = 0; i < 21; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    if ((co_await d.value()->Write(msg)).err()) throw std::runtime_error("write failed");
    std::size_t got = 0;
    // The echo may return in several parts; the clock stops when all 64 bytes are back.
    while (got < back.size()) {
      auto [n, err] = co_await d.value()->Read(std::span(back).subspan(got));
      got += n;
      if (err) throw std::runtime_error(err.Text());
    }
    rtts.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  d.value()->Close();
  co_return benchsink::Median(rtts);
}

void BM_SudokuTunnelRoundTrip(benchmark::State& state) {
  Setup s;
  testing::TcpServer echo([](int fd) {
    char b[4096];
    for (;;) {
      ssize_t n = ::recv(fd, b, sizeof b, 0);
      // Sends back whatever arrived, without regard to message borders, and ends the connection on
      // a close, an error or an incomplete send.
      if (n <= 0 || ::send(fd, b, static_cast<std::size_t>(n), MSG_NOSIGNAL) != n) return;
    }
  });
  auto port = static_cast<std::uint16_t>(echo.Port());
  std::vector<std::vector<double>> ms(s.adapters.size());
  // An iteration opens a new stream per adapter and adds the median of its 21 trips, so the figure
  // printed below is a median of three medians.
  for (auto _ : state)
    for (std::size_t i = 0; i < s.adapters.size(); ++i)
      ms[i].push_back(testing::RunTask(RoundTrip(s.adapters[i].second, port)));
  for (std::size_t i = 0; i < s.adapters.size(); ++i) {
    double m = benchsink::Median(ms[i]);
    std::string key = s.adapters[i].first;
    std::replace(key.begin(), key.end(), ' ', '_');
    state.counters[key + "_rtt_ms"] = m;
    std::printf("%-30s %7.2f ms round trip\n", s.adapters[i].first, m);
  }
}
BENCHMARK(BM_SudokuTunnelRoundTrip)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace ostrel

BENCHMARK_MAIN();
