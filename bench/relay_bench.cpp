// Relay throughput over loopback TCP against a bare loopback socket pair
// measured in the same run: one stream and 64 parallel streams. "relay" is
// the path a relay between two plain sockets takes (splice); "relay_copy"
// makes the copier read and write itself (read waiter and pool buffers), as
// it must when one end is a wrapper. The program ends with the ratios.
// Every stream's writer, reader and relay run on io threads fixed for the
// stream's number, whichever the mode, and each io thread keeps to one core:
// the bare pair's writer and reader are where the relays' are, so the bare
// pair bounds them (left to the scheduler, two threads that wake each other
// on every write tend to share a core, and a pair of them lost to the chain
// of three that a relay makes).
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <sched.h>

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
#include "core/kernel/common/tests/net_test_util.hpp"

namespace ostrel {
namespace {

using asio::ip::tcp;

constexpr std::size_t kIo = 65536;  // each end's read and write size

using benchnet::Pair;

Task<void> RunRelay(net::ConnPtr l, net::ConnPtr r) { co_await net::Relay(l, r); }

// The io threads of stream i: its writer's, its reader's and its relay's.
struct Threads {
  Executor writer, reader, relay;
};
Threads ThreadsOf(std::size_t i) {
  auto at = [](std::size_t k) -> Executor { return asio::make_strand(rt::IoContextAt(static_cast<unsigned>(k))); };
  return {at(3 * i), at(3 * i + 1), at(3 * i + 2)};
}

// A loopback pair: the dialling end on the calling coroutine's executor, the
// accepted one on `accepted`.
Task<Pair> MakePairOn(Executor accepted) {
  auto [ln, err] = net::ListenTcp(tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  if (err) throw std::runtime_error(err.Text());
  auto addr = ln->LocalAddr();
  auto d = co_await net::DialTcp(tcp::endpoint(addr.IpAddr(), addr.Port()));
  auto a = co_await static_cast<net::TcpListener&>(*ln).AcceptOn(std::move(accepted));
  ln->Close();
  if (d.err() || a.err()) throw std::runtime_error("loopback pair failed");
  co_return Pair{d.value(), a.value()};
}

enum class Mode { Bare, Relay, RelayCopy };

// One stream: the bytes go from `client` to `server`, through a relay unless
// bare. The relay runs on the inbound's executor, which dials the outbound.
struct Stream {
  net::ConnPtr client, server;
  std::vector<net::ConnPtr> middle;
  std::future<void> relay;
};

// Runs on the stream's writer thread.
Task<Stream> MakeStream(Mode mode, Threads t) {
  Stream s;
  if (mode == Mode::Bare) {
    Pair p = co_await MakePairOn(t.reader);
    s.client = p.client;
    s.server = p.server;
    co_return s;
  }
  Pair in = co_await MakePairOn(t.relay);
  s.client = in.client;
  Pair out = co_await asio::co_spawn(in.server->GetExecutor(), MakePairOn(t.reader), asio::use_awaitable);
  s.server = out.server;
  s.middle = {in.server, out.client};
  net::ConnPtr left = in.server, right = out.client;
  if (mode == Mode::RelayCopy) {
    // The copier writes through them, so the two ends are not both plain.
    left = std::make_shared<testing::OpaqueConn>(left, false, true);
    right = std::make_shared<testing::OpaqueConn>(right, false, true);
  }
  s.relay = asio::co_spawn(in.server->GetExecutor(), RunRelay(left, right), asio::use_future);
  co_return s;
}

Task<void> Send(net::ConnPtr c, std::size_t n) {
  std::vector<std::byte> b(kIo);
  while (n > 0) {
    std::size_t k = n < kIo ? n : kIo;
    IoResult r = co_await c->Write(std::span(b.data(), k));
    if (r.err()) throw std::runtime_error("send: " + r.err().Text());
    n -= k;
  }
}

Task<void> Receive(net::ConnPtr c, std::size_t n) {
  std::vector<std::byte> b(kIo);
  while (n > 0) {
    IoResult r = co_await c->Read(std::span(b.data(), n < kIo ? n : kIo));
    if (r.err()) throw std::runtime_error("receive: " + r.err().Text());
    n -= r.value();
  }
}

const char* ModeName(Mode m) {
  switch (m) {
    case Mode::Bare: return "bare";
    case Mode::Relay: return "relay";
    case Mode::RelayCopy: return "relay_copy";
  }
  return "";
}

constexpr Mode kModes[] = {Mode::Bare, Mode::Relay, Mode::RelayCopy};

// Moves perStream bytes over every stream at once; bytes per second.
double Transfer(std::vector<Stream>& streams, std::size_t perStream) {
  auto t0 = Clock::now();
  std::vector<std::future<void>> done;
  for (auto& s : streams) {
    done.push_back(asio::co_spawn(s.client->GetExecutor(), Send(s.client, perStream), asio::use_future));
    done.push_back(asio::co_spawn(s.server->GetExecutor(), Receive(s.server, perStream), asio::use_future));
  }
  for (auto& f : done) f.get();
  double dt = std::chrono::duration<double>(Clock::now() - t0).count();
  return static_cast<double>(perStream * streams.size()) / dt;
}

using benchreport::Median;

// Each iteration moves the same amount over bare pairs, spliced relays and
// copying relays in turn, so a busy machine slows all three alike; the
// medians of the rounds are compared.
void BM_Throughput(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  const std::size_t perStream = n == 1 ? (256u << 20) : (8u << 20);
  std::map<Mode, std::vector<Stream>> sets;
  std::map<Mode, std::vector<double>> rates;
  benchnet::PinIoThreads();
  for (Mode m : kModes)
    for (std::size_t i = 0; i < n; ++i) {
      const Threads t = ThreadsOf(i);
      sets[m].push_back(asio::co_spawn(t.writer, MakeStream(m, t), asio::use_future).get());
    }

  std::size_t bytes = 0;
  for (auto _ : state) {
    for (Mode m : kModes) {
      rates[m].push_back(Transfer(sets[m], perStream));
      bytes += perStream * n;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  double bare = Median(rates[Mode::Bare]);
  for (Mode m : kModes) state.counters[std::string(ModeName(m)) + "_GBps"] = Median(rates[m]) / 1e9;
  state.counters["relay_ratio"] = Median(rates[Mode::Relay]) / bare;
  state.counters["relay_copy_ratio"] = Median(rates[Mode::RelayCopy]) / bare;
  for (Mode m : {Mode::Relay, Mode::RelayCopy}) {
    char line[160];
    std::snprintf(line, sizeof line, "%s/%zu: %.2f GB/s, bare %.2f GB/s, ratio %.0f %%", ModeName(m), n,
                  Median(rates[m]) / 1e9, bare / 1e9, 100.0 * Median(rates[m]) / bare);
    benchreport::Summary().push_back(line);
  }

  for (auto& [m, streams] : sets) {
    for (auto& s : streams) {
      s.client->Close();
      s.server->Close();
      if (s.relay.valid()) s.relay.get();
    }
  }
}

BENCHMARK(BM_Throughput)->Arg(1)->Iterations(9)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Throughput)->Arg(64)->Iterations(7)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace ostrel

int main(int argc, char** argv) { return benchreport::RunAndSummarise(argc, argv); }
