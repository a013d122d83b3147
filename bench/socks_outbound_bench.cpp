// Upload throughput through the SOCKS5 outbound to a dante server, against
// the same probe reaching dante directly with a hand-written SOCKS5 CONNECT,
// measured alternately in the same run. Both move the same bytes from a
// kernel connection through dante to a discarding sink; the program ends
// with the ratio (outbound / direct).
#include <benchmark/benchmark.h>

#include <boost/asio/ip/tcp.hpp>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <vector>

#include "bench/report.hpp"
#include "core/kernel/adapter/outbound/socks5.hpp"
#include "core/kernel/adapter/tests/daemons.hpp"
#include "core/kernel/common/net/socket.hpp"
#include "core/kernel/common/tests/run_task.hpp"

// After the adapter tests' peers, whose TCP server the sink uses.
#include "bench/upload_sink.hpp"

namespace ostrel {
namespace {

using benchsink::kChunk;
using benchsink::kTotal;  // bytes per transfer
using benchsink::Sink;

// Takes the connection by value, so the coroutine shares ownership while it is suspended in a
// write. It sends whole chunks, which rounds the amount up to a multiple of kChunk and brings it
// to at least kTotal, the figure Transfer waits for.
Task<Error> Push(net::ConnPtr c) {
  std::vector<std::byte> chunk(kChunk, std::byte{'x'});
  for (std::size_t sent = 0; sent < kTotal; sent += kChunk) {
    IoResult w = co_await c->Write(chunk);
    if (w.err()) co_return w.err();
  }
  co_return Error{};
}

// Loops because TCP may deliver a reply in pieces: for n = 10, reads of 4 and 6 bytes finish it.
// The connection is taken by reference and must stay alive until the task completes.
Task<Error> ReadExact(net::Conn& c, std::size_t n) {
  std::vector<std::byte> b(n);
  std::size_t got = 0;
  while (got < n) {
    IoResult r = co_await c.Read(std::span(b).subspan(got));
    // Bytes are counted before the error is looked at. An error that arrives together with the
    // last needed bytes is therefore not reported, as the read is already complete.
    got += r.value();
    if (r.err() && got < n) co_return r.err();
  }
  co_return Error{};
}

// The probe's own SOCKS5 CONNECT to 127.0.0.1:port, no authentication.
Task<net::ConnPtr> DirectConnect(int dante, int port) {
  auto d = co_await net::DialTcp(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"),
                                                         static_cast<std::uint16_t>(dante)));
  if (d.err()) throw std::runtime_error(d.err().Text());
  // SOCKS version 5, one method offered, method 0 for no authentication. The server answers with
  // two bytes, which must be read before the request's reply can be.
  const std::uint8_t hello[] = {5, 1, 0};
  co_await d.value()->Write(std::as_bytes(std::span(hello)));
  if (Error e = co_await ReadExact(*d.value(), 2)) throw std::runtime_error(e.Text());
  // Version 5, command 1 for CONNECT, a reserved zero, address type 1 for IPv4, then the address
  // and the port with its high byte first. Port 8080 becomes 31, 144, since 31 * 256 + 144 = 8080.
  const std::uint8_t req[] = {5, 1, 0, 1, 127, 0, 0, 1, static_cast<std::uint8_t>(port >> 8),
                              static_cast<std::uint8_t>(port & 0xff)};
  co_await d.value()->Write(std::as_bytes(std::span(req)));
  // A reply with an IPv4 address is 4 + 4 + 2 = 10 bytes long. It is taken off the stream here so
  // that the connection returned is positioned at the relayed data.
  if (Error e = co_await ReadExact(*d.value(), 10)) throw std::runtime_error(e.Text());
  co_return d.value();
}

Task<net::ConnPtr> OutboundConnect(std::shared_ptr<outbound::Socks5> s, int port) {
  auto m = std::make_shared<constant::Metadata>();
  m->DstIP = asio::ip::make_address("127.0.0.1");
  m->DstPort = static_cast<std::uint16_t>(port);
  constant::DialResult d = co_await s->DialContext(Context::Background(), m);
  if (d.err()) throw std::runtime_error(d.err().Text());
  co_return d.value();
}

// The sink's counter keeps running over all transfers, so its value is noted before dialling and
// progress is measured from there. The clock starts before the connect, which puts the SOCKS
// handshake into the rate for both paths. Transfers sharing a sink must not overlap, or they would
// count each other's bytes.
Task<double> Transfer(bool viaOutbound, std::shared_ptr<outbound::Socks5> s, int dante, Sink* sink) {
  std::uint64_t base = sink->received.load();
  auto t0 = Clock::now();
  net::ConnPtr c;
  if (viaOutbound) c = co_await OutboundConnect(s, sink->server.Port());
  else c = co_await DirectConnect(dante, sink->server.Port());
  // Push finishing means the local side has accepted the bytes, not that they have arrived. The
  // wait after it, polling every 200 microseconds, extends the time until the sink has received
  // the full amount.
  if (Error e = co_await Push(c)) throw std::runtime_error(e.Text());
  while (sink->received.load() < base + kTotal) co_await rt::Sleep(std::chrono::microseconds(200));
  // Taken before Close, so tearing the connection down does not count.
  double dt = std::chrono::duration<double>(Clock::now() - t0).count();
  c->Close();
  co_return static_cast<double>(kTotal) / dt;
}

using benchreport::Median;

void BM_SocksOutbound(benchmark::State& state) {
  // Without a running dante neither path can be measured, so the benchmark is marked as skipped
  // with the reason.
  auto dante = testing::StartDante();
  if (!dante.ok) {
    state.SkipWithError(dante.Error().c_str());
    return;
  }
  Sink sink;
  outbound::Socks5Option o;
  o.Name = "dante";
  o.Server = "127.0.0.1";
  o.Port = dante.port;
  auto [s, err] = outbound::NewSocks5(o);
  if (err) {
    state.SkipWithError(err.Text().c_str());
    return;
  }
  std::vector<double> direct, through;
  // Direct and outbound transfers take turns against the same server and sink, so both medians
  // come from the same conditions.
  for (auto _ : state) {
    direct.push_back(testing::RunTask(Transfer(false, s, dante.port, &sink)));
    through.push_back(testing::RunTask(Transfer(true, s, dante.port, &sink)));
  }
  double d = Median(direct), t = Median(through);
  state.counters["direct_MBps"] = d / 1e6;
  state.counters["outbound_MBps"] = t / 1e6;
  state.counters["ratio"] = d > 0 ? t / d : 0;
  std::printf("socks5 outbound to dante: %.0f MB/s, dante direct: %.0f MB/s, ratio %.0f %%\n", t / 1e6, d / 1e6,
              d > 0 ? 100 * t / d : 0);
}

BENCHMARK(BM_SocksOutbound)->Iterations(9)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace ostrel

BENCHMARK_MAIN();
