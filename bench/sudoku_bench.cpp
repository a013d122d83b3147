// Sudoku: upload throughput through our outbound and listener against a
// plain TLS relay (the Trojan listener) in the same run; table build time per
// key, built and cached; handshakes per second with 1, 8 and 255 candidate
// tables, the client on the last one so the server probes them all.
#include <benchmark/benchmark.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "core/kernel/adapter/outbound/sudoku.hpp"
#include "core/kernel/adapter/outbound/trojan.hpp"
#include "core/kernel/adapter/tests/daemons.hpp"
#include "core/kernel/common/net/socket.hpp"
#include "core/kernel/common/tests/run_task.hpp"
#include "core/kernel/component/tests/tls_fixtures.hpp"
#include "core/kernel/constant/path.hpp"
#include "core/kernel/listener/sudoku/sudoku.hpp"
#include "core/kernel/listener/tests/listener_test_util.hpp"
#include "core/kernel/listener/trojan/trojan.hpp"
#include "core/kernel/transport/sudoku/handshake.hpp"
#include "bench/upload_sink.hpp"

namespace ostrel {
namespace {

using namespace boost::asio::experimental::awaitable_operators;
using benchsink::Path;

// The key, table type and downlink flag here must agree with those given to SudokuClient, as the
// two ends are configured separately.
std::shared_ptr<listener::sudoku::Listener> SudokuServer(const std::string& table_type, bool pure) {
  listener::sudoku::SudokuServer c;
  c.Enable = true;
  c.Listen = "127.0.0.1:0";
  c.Key = "bench key";
  c.TableType = table_type;
  c.EnablePureDownlink = pure;
  return listener::sudoku::Listener::New(std::make_shared<listener::testutil::DirectTunnel>(), {}, c).value();
}

std::shared_ptr<outbound::Sudoku> SudokuClient(std::uint16_t port, const std::string& table_type, bool pure) {
  outbound::SudokuOption o;
  o.Name = "s";
  o.Server = "127.0.0.1";
  o.Port = port;
  o.Key = "bench key";
  o.TableType = table_type;
  o.EnablePureDownlink = pure;
  return outbound::NewSudoku(o).value();
}

// Sets up three relays to one sink, a Trojan one over TLS and two Sudoku ones, and sends the same
// upload through each in turn. The outbounds are made after the listeners because they need the
// ports the system assigned.
void BM_SudokuUpload(benchmark::State& state) {
  testing::TempDir dir;
  tlstest::CertMaker cert{tlstest::CertMaker::Options().Cn("bench").Names({"DNS:localhost", "IP:127.0.0.1"})};
  dir.File("port.crt", cert.CertPEM());
  dir.File("port.key", cert.KeyPEM());
  // The Trojan listener below names its certificate and key by bare file name, so the home
  // directory must already point at the folder holding them.
  constant::KernelPaths().SetHomeDir(dir.Path());
  benchsink::Sink sink;
  auto port = static_cast<std::uint16_t>(sink.server.Port());

  listener::trojan::TrojanServer tc;
  tc.Listen = "127.0.0.1:0";
  tc.Users = {{"u", "bench pw"}};
  tc.Certificate = "port.crt";
  tc.PrivateKey = "port.key";
  auto [tls, err] = listener::trojan::Listener::New(std::make_shared<listener::testutil::DirectTunnel>(), {}, tc);
  if (err) {
    state.SkipWithError(err.Text().c_str());
    return;
  }
  outbound::TrojanOption to;
  to.Name = "t";
  to.Server = "127.0.0.1";
  to.Port = tls->AddrList().at(0).Port();
  to.Password = "bench pw";
  // The certificate was generated a few lines above and no trust store knows it, so verification
  // would fail the handshake.
  to.SkipCertVerify = true;
  auto trojan = outbound::NewTrojan(to).value();
  // The two variants differ in both table type and downlink mode, so a gap between their rates
  // cannot be put down to the table alone.
  auto entropy = SudokuServer("prefer_entropy", true);
  auto ascii = SudokuServer("prefer_ascii", false);
  auto toEntropy = SudokuClient(entropy->AddrList().at(0).Port(), "prefer_entropy", true);
  auto toAscii = SudokuClient(ascii->AddrList().at(0).Port(), "prefer_ascii", false);
  // An opener keeps a shared reference to its outbound, and the empty list at the end collects
  // that path's rates.
  std::vector<Path> paths = {
      {"plain TLS relay", [trojan, port] { return benchsink::DialThrough(trojan, port); }, {}},
      {"sudoku entropy", [toEntropy, port] { return benchsink::DialThrough(toEntropy, port); }, {}},
      {"sudoku ascii packed", [toAscii, port] { return benchsink::DialThrough(toAscii, port); }, {}},
  };
  // One pass over all paths per iteration, rather than all samples of one path in a row, spreads
  // slow phases of the machine over the three.
  for (auto _ : state)
    for (auto& p : paths) p.rates.push_back(testing::RunTask(benchsink::Transfer(p.open, &sink)));
  // The baseline is chosen by its label, which has to match the first path's name above letter for
  // letter.
  benchsink::Report(state, paths, "plain TLS relay");
  tls->Close();
  entropy->Close();
  ascii->Close();
}
BENCHMARK(BM_SudokuUpload)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SudokuTableBuild(benchmark::State& state) {
  int i = 0;
  for (auto _ : state) {
    // A fresh key each time: nothing cached.
    auto t = transport::sudoku::NewTableWithCustom("key " + std::to_string(i++), "prefer_entropy", "").value();
    benchmark::DoNotOptimize(t.get());
  }
}
BENCHMARK(BM_SudokuTableBuild)->Unit(benchmark::kMillisecond);

void BM_SudokuTableCached(benchmark::State& state) {
  // Building the table here moves the cost out of the loop, and holding on to it keeps it alive
  // while the loop asks for the same key, type and pattern again.
  auto keep = transport::sudoku::NewTableWithCustom("cached key", "prefer_entropy", "").value();
  for (auto _ : state) {
    auto table = transport::sudoku::NewTableWithCustom("cached key", "prefer_entropy", "");
    benchmark::DoNotOptimize(table);
  }
}
BENCHMARK(BM_SudokuTableCached)->Unit(benchmark::kMicrosecond);

// The two ends of one connection; whoever receives the pair closes both.
struct Pair {
  net::ConnPtr client, server;
};

// A loopback TCP pair, both ends on this coroutine's executor.
Task<Pair> MakePair() {
  using asio::ip::tcp;
  auto [ln, err] = net::ListenTcp(tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  auto addr = ln->LocalAddr();
  // Dialling before accepting works in a single coroutine because the kernel completes the TCP
  // handshake from the listen queue. The accept afterwards just picks up the finished connection.
  auto dialed = co_await net::DialTcp(tcp::endpoint(addr.IpAddr(), addr.Port()));
  Executor here = co_await asio::this_coro::executor;
  // AcceptOn belongs to the TCP listener and not to the general interface, hence the cast. It ties
  // the accepted end to this coroutine's executor, so both ends run in the same place.
  auto accepted = co_await static_cast<net::TcpListener&>(*ln).AcceptOn(here);
  ln->Close();
  co_return Pair{dialed.value(), accepted.value()};
}

// The two sides run concurrently, since each waits for messages from the other and running them
// one after the other would hang. Both report success as a bool, so an ordinary handshake error on
// one side is returned as a value and the joint wait still collects both results.
Task<bool> Handshake(transport::sudoku::ProtocolConfig client, transport::sudoku::ProtocolConfig server) {
  auto pair = co_await MakePair();
  // Neither lambda captures anything: connection and configuration come in as parameters and are
  // copied into the coroutine's frame, so they last through its suspensions.
  auto c = [](net::ConnPtr raw, transport::sudoku::ProtocolConfig cfg) -> Task<bool> {
    auto r = co_await transport::sudoku::ClientHandshake(raw, cfg);
    co_return !r.err();
  };
  auto s = [](net::ConnPtr raw, transport::sudoku::ProtocolConfig cfg) -> Task<bool> {
    auto r = co_await transport::sudoku::ServerHandshake(raw, cfg);
    co_return !r.err;
  };
  auto [a, b] = co_await (c(pair.client, client) && s(pair.server, server));
  pair.client->Close();
  pair.server->Close();
  co_return a && b;
}

// The configuration is built once before the loop. An iteration then covers opening the TCP pair,
// both halves of the handshake and closing, so the time is somewhat more than the handshake alone.
void BM_SudokuHandshake(benchmark::State& state) {
  std::size_t n = static_cast<std::size_t>(state.range(0));
  transport::sudoku::ProtocolConfig server;
  server.Key = "bench key";
  server.AEADMethod = "chacha20-poly1305";
  server.EnablePureDownlink = true;
  for (std::size_t i = 0; i < n; ++i) {
    // Distinct tables: the same key under different custom patterns.
    static const char* kPatterns[] = {"xxppvvvv", "xpxpvvvv", "xppxvvvv", "pxxpvvvv", "pxpxvvvv", "ppxxvvvv",
                                      "xxpvpvvv", "xxpvvpvv"};
    // The pattern changes with i % 8 and the key with i / 8, which keeps the combinations
    // distinct. i = 0 has no pattern under key 0, i = 8 takes the first pattern under key 1, and i
    // = 254 takes the seventh under key 31. New patterns should keep the shape of these: two x,
    // two p and four v.
    std::string pattern = i == 0 ? "" : kPatterns[i % 8];
    auto t = transport::sudoku::NewTableWithCustom("bench key " + std::to_string(i / 8), "prefer_entropy", pattern).value();
    server.Tables.push_back(t);
  }
  // A single table goes into the Table field and the list is emptied, so the one-candidate case
  // uses the plain configuration rather than a list of one.
  if (n == 1) {
    server.Table = server.Tables[0];
    server.Tables.clear();
  }
  // Copied from the finished server configuration so that key, cipher and downlink mode agree. The
  // client's table is then narrowed to the server's last candidate, the worst position for a
  // server that tries them in order.
  transport::sudoku::ProtocolConfig client = server;
  client.Table = server.Candidates().back();
  client.Tables.clear();
  client.ServerAddress = "127.0.0.1:1";
  for (auto _ : state)
    if (!testing::RunTask(Handshake(client, server))) state.SkipWithError("handshake failed");
  // One item per iteration makes the reported items/s the handshakes per second.
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SudokuHandshake)->Arg(1)->Arg(8)->Arg(255)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace ostrel

BENCHMARK_MAIN();
