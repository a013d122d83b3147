// Carrier throughput over loopback TCP: the WebSocket carrier (framed and
// masked) and the HTTP/2 carrier (one stream of a session), each against a
// plain TCP relay between two loopback sockets measured in the same run.
// Rounds alternate between the three; the medians are compared and the
// program ends with the ratios.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <cstdio>
#include <future>
#include <map>
#include <string>
#include <vector>

#include "bench/loopback.hpp"
#include "bench/report.hpp"
#include "core/kernel/common/net/relay.hpp"
#include "core/kernel/common/net/socket.hpp"
#include "core/kernel/common/queue/chan.hpp"
#include "core/kernel/transport/http/h2.hpp"
#include "core/kernel/transport/http/websocket.hpp"

namespace ostrel {
namespace {

using asio::ip::tcp;
namespace h2 = transport::http::h2;
namespace ws = transport::http::ws;

constexpr std::size_t kIo = 64 * 1024;
constexpr std::size_t kPerRound = 256u << 20;

using benchnet::MakePair;
using benchnet::Pair;

Task<void> RunRelay(net::ConnPtr l, net::ConnPtr r) { co_await net::Relay(l, r); }

enum class Mode { Relay, WebSocket, HTTP2 };
constexpr Mode kModes[] = {Mode::Relay, Mode::WebSocket, Mode::HTTP2};
const char* ModeName(Mode m) { return m == Mode::Relay ? "tcp_relay" : m == Mode::WebSocket ? "websocket" : "http2"; }

// The server half of the HTTP/2 carrier hands its stream over.
std::shared_ptr<queue::Chan<h2::StreamPtr>> g_streams;
// MakePath opens one stream, so the channel's single slot has room for it. The long sleep keeps
// this coroutine, and its hold on the stream, alive through the rounds.
Task<void> TakeStream(h2::StreamPtr st) {
  (void)st->Respond({{":status", "200"}});
  h2::StreamPtr keep = st;
  g_streams->TrySend(keep);
  co_await rt::Sleep(std::chrono::hours(24));
}

// One carrier ready to measure: bytes written to writer come out at reader. keep and sessions hold
// what lies between the two until teardown closes them; relay is valid for Mode::Relay alone.
struct Path {
  net::ConnPtr writer, reader;
  std::vector<net::ConnPtr> keep;
  std::vector<h2::SessionPtr> sessions;
  std::future<void> relay;
};

Task<Path> MakePath(Mode m) {
  Pair a = co_await MakePair();
  Path p;
  if (m == Mode::Relay) {
    Pair b = co_await MakePair();
    p.writer = a.client;
    p.reader = b.server;
    p.keep = {a.server, b.client};
    // Bytes go from a.client to a.server, through the relay to b.client and on to b.server, so
    // they cross two loopback connections. The future lets teardown wait for the relay's end.
    p.relay = asio::co_spawn(a.server->GetExecutor(), RunRelay(a.server, b.client), asio::use_future);
  } else if (m == Mode::WebSocket) {
    p.writer = std::make_shared<ws::FramedConn>(a.client, true);
    p.reader = std::make_shared<ws::FramedConn>(a.server, false);
  } else {
    auto [tx, rx] = queue::NewChan<h2::StreamPtr>(1);
    // Set before the server exists, because TakeStream sends the accepted stream through
    // g_streams.
    g_streams = tx;
    h2::SessionPtr server = h2::NewServer(a.server, TakeStream);
    h2::SessionPtr client = h2::NewClient(a.client);
    auto [st, err] = client->Open({{":method", "PUT"}, {":scheme", "https"}, {":authority", "b"}, {":path", "/"}}, false);
    if (err) throw std::runtime_error(err.Text());
    // Proves that the stream carries data before any timing. The byte is read back below, so it
    // cannot be counted by ReadAll; the length 1 leaves out the literal's terminating NUL.
    co_await st->Write(std::as_bytes(std::span("x", 1)));
    std::optional<h2::StreamPtr> srv = co_await rx.AsyncReceive();
    std::array<std::byte, 1> one;
    co_await (*srv)->Read(one);
    p.writer = st;
    p.reader = *srv;
    p.sessions = {client, server};
  }
  co_return p;
}

Task<void> WriteAll(net::ConnPtr c, std::size_t total) {
  std::vector<std::byte> buf(kIo, std::byte{'z'});
  for (std::size_t sent = 0; sent < total;) {
    IoResult w = co_await c->Write(std::span<const std::byte>(buf.data(), std::min(kIo, total - sent)));
    if (w.err()) co_return;
    sent += w.value();
  }
}

Task<void> ReadAll(net::ConnPtr c, std::size_t total) {
  std::vector<std::byte> buf(kIo);
  for (std::size_t got = 0; got < total;) {
    IoResult r = co_await c->Read(buf);
    // Counted before the error is looked at, so bytes that come together with an error still
    // count.
    got += r.value();
    if (r.err()) co_return;
  }
}

double Transfer(Path& p, std::size_t total) {
  auto t0 = Clock::now();
  auto w = asio::co_spawn(rt::NewStrand(), WriteAll(p.writer, total), asio::use_future);
  auto r = asio::co_spawn(rt::NewStrand(), ReadAll(p.reader, total), asio::use_future);
  w.get();
  r.get();
  return static_cast<double>(total) / std::chrono::duration<double>(Clock::now() - t0).count();
}

using benchreport::Median;

void BM_Carriers(benchmark::State& state) {
  std::map<Mode, Path> paths;
  std::map<Mode, std::vector<double>> rates;
  // Built before the timed loop and reused by each round, so connection set-up stays out of the
  // rates. get() rethrows what MakePath throws.
  for (Mode m : kModes) paths[m] = asio::co_spawn(rt::NewStrand(), MakePath(m), asio::use_future).get();
  std::size_t bytes = 0;
  for (auto _ : state) {
    for (Mode m : kModes) {
      rates[m].push_back(Transfer(paths[m], kPerRound));
      // Sums the three carriers: 768 MiB an iteration.
      bytes += kPerRound;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  double base = Median(rates[Mode::Relay]);
  for (Mode m : kModes) state.counters[std::string(ModeName(m)) + "_MBps"] = Median(rates[m]) / 1e6;
  for (Mode m : {Mode::WebSocket, Mode::HTTP2}) {
    char line[160];
    std::snprintf(line, sizeof line, "%s: %.0f MB/s, tcp relay %.0f MB/s, ratio %.0f %%", ModeName(m),
                  Median(rates[m]) / 1e6, base / 1e6, 100.0 * Median(rates[m]) / base);
    benchreport::Summary().push_back(line);
  }
  for (auto& [m, p] : paths) {
    p.writer->Close();
    p.reader->Close();
    for (auto& c : p.keep) c->Close();
    for (auto& s : p.sessions) s->Close();
    // Waits after the closes above, since the relay runs for as long as its connections do. The
    // other paths hold an empty future, on which get() is undefined.
    if (p.relay.valid()) p.relay.get();
  }
}

// Real time, because this thread mostly blocks in get() while the strands do the work, so its CPU
// time would say little.
BENCHMARK(BM_Carriers)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace ostrel

int main(int argc, char** argv) { return benchreport::RunAndSummarise(argc, argv); }
