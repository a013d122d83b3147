// The VLESS encryption: handshakes per second for the full exchange and for
// 0-RTT tickets, each finished by one byte both ways over loopback; then
// upload throughput through our VLESS outbound to our listener with the
// encryption in its modes against plain VLESS, measured alternately in the
// same run into one discarding sink.
#include <benchmark/benchmark.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "core/kernel/adapter/tests/peers.hpp"
#include "bench/upload_sink.hpp"
#include "core/kernel/adapter/outbound/vless.hpp"
#include "core/kernel/common/convert/base64.hpp"
#include "core/kernel/common/net/socket.hpp"
#include "core/kernel/common/tests/run_task.hpp"
#include "core/kernel/listener/tests/listener_test_util.hpp"
#include "core/kernel/listener/vless/vless.hpp"
#include "core/kernel/transport/tls13/crypto.hpp"
#include "core/kernel/transport/vless/encryption/client.hpp"
#include "core/kernel/transport/vless/encryption/server.hpp"

namespace ostrel {
namespace {

using namespace boost::asio::experimental::awaitable_operators;
namespace enc = transport::vless::encryption;
using benchsink::Opener;
using benchsink::Sink;
using benchsink::Transfer;
// The client's option and each listener's user list both take this value, so the two ends agree on
// the user.
constexpr const char* kUUID = "b831381d-6324-4d53-ad4f-8cda48b30811";

// Swaps the two characters in which standard base64 differs from the URL-safe alphabet: "a+b/c"
// becomes "a-b_c".
std::string UrlBase64(const transport::tls13::Bytes& b) {
  std::string s = convert::Base64Encode(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()), false);
  for (char& c : s) c = c == '+' ? '-' : c == '/' ? '_' : c;
  return s;
}

// Builds both ends' settings from one private key: the server's string carries the key itself, the
// client's the X25519 public key derived from it. Strings from Keys with different priv do not
// match.
struct Keys {
  transport::tls13::Bytes priv = transport::tls13::Bytes(32, 0x42);
  std::string Client(const std::string& mode, const std::string& rtt) const {
    return "mlkem768x25519plus." + mode + "." + rtt + "." + UrlBase64(transport::tls13::X25519PublicFromPrivate(priv)) +
           ".100-35-35";
  }
  // Has no rtt argument: one server string serves both the 1rtt and the 0rtt client. The mode has
  // to be the one given to Client.
  std::string Server(const std::string& mode) const {
    return "mlkem768x25519plus." + mode + ".600s." + UrlBase64(priv) + ".100-35-35";
  }
};

// Writes first and then reads, the reverse of ServerEnd; if both began by reading, each would wait
// for the other. An error comes back as false, so that Handshakes can close both connections
// before it throws.
Task<bool> ClientEnd(std::shared_ptr<enc::ClientInstance> c, net::ConnPtr conn) {
  auto r = co_await c->Handshake(conn);
  if (r.err()) co_return false;
  std::byte b[1] = {std::byte{1}};
  if ((co_await r.value()->Write(b)).err()) co_return false;
  // The reply shows that the server has finished its own handshake and read the client's byte.
  co_return !(co_await r.value()->Read(b)).err();
}

Task<bool> ServerEnd(std::shared_ptr<enc::ServerInstance> s, net::ConnPtr conn) {
  auto r = co_await s->Handshake(conn);
  if (r.err()) co_return false;
  std::byte b[1];
  if ((co_await r.value()->Read(b)).err()) co_return false;
  co_return !(co_await r.value()->Write(b)).err();
}

struct Pair {
  net::ConnPtr client, server;
};
// Both ends of a new TCP connection, from a listener on a port the kernel picks. The dial can
// finish before the accept is called because the kernel completes the connection in the listen
// backlog.
Task<Pair> LoopbackPair() {
  using asio::ip::tcp;
  auto [ln, err] = net::ListenTcp(tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  if (err) throw std::runtime_error(err.Text());
  auto addr = ln->LocalAddr();
  auto dialed = co_await net::DialTcp(tcp::endpoint(addr.IpAddr(), addr.Port()));
  Executor here = co_await asio::this_coro::executor;
  auto accepted = co_await static_cast<net::TcpListener&>(*ln).AcceptOn(here);
  // Closed before the results are checked, so a failed dial or accept leaves no listener open.
  ln->Close();
  if (dialed.err() || accepted.err()) throw std::runtime_error("loopback pair");
  co_return Pair{dialed.value(), accepted.value()};
}

// Handshakes per second, n in a row on fresh loopback connections.
Task<double> Handshakes(std::shared_ptr<enc::ClientInstance> c, std::shared_ptr<enc::ServerInstance> s, int n) {
  using C = std::chrono::steady_clock;
  // The clock also covers each connection's setup, its one-byte exchange and the closes: 200
  // rounds in 0.5 s give 400 per second.
  auto t0 = C::now();
  for (int i = 0; i < n; ++i) {
    Pair p = co_await LoopbackPair();
    // Both ends must run at once, as each handshake waits for the other's messages; && resumes
    // when both are done and gives both results.
    auto [a, b] = co_await (ClientEnd(c, p.client) && ServerEnd(s, p.server));
    p.client->Close();
    p.server->Close();
    if (!a || !b) throw std::runtime_error("handshake failed");
  }
  co_return n / std::chrono::duration<double>(C::now() - t0).count();
}

void BM_VlessEncHandshakes(benchmark::State& state) {
  Keys k;
  // One server instance for both clients and all rounds, so a ticket it issued is still known to
  // it when the 0-RTT client returns.
  auto s = enc::NewServer(k.Server("native")).value();
  auto full = enc::NewClient(k.Client("native", "1rtt")).value();
  auto zero = enc::NewClient(k.Client("native", "0rtt")).value();
  std::vector<double> fullRates, zeroRates;
  for (auto _ : state) {
    fullRates.push_back(testing::RunTask(Handshakes(full, s, 200)));
    // The first of these is the full exchange that brings the ticket.
    testing::RunTask(Handshakes(zero, s, 1));
    // Uses the same client instance as the single handshake above, whose rate is dropped to keep
    // the full exchange out of this figure.
    zeroRates.push_back(testing::RunTask(Handshakes(zero, s, 200)));
  }
  s->Close();
  std::sort(fullRates.begin(), fullRates.end());
  std::sort(zeroRates.begin(), zeroRates.end());
  // The median by position: five rounds give index 5 / 2 = 2, the third smallest. At least one
  // round is required.
  double f = fullRates[fullRates.size() / 2], z = zeroRates[zeroRates.size() / 2];
  state.counters["1rtt_per_s"] = f;
  state.counters["0rtt_per_s"] = z;
  std::printf("1-RTT %7.0f handshakes/s   0-RTT %7.0f handshakes/s (%.1fx)\n", f, z, f > 0 ? z / f : 0);
}
BENCHMARK(BM_VlessEncHandshakes)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

// The address here is the final destination, the sink; the listener's own address is already in
// the adapter. Taking the adapter by value keeps it alive while the dial is suspended.
Task<constant::DialResult> DialThrough(constant::ProxyAdapterPtr a, std::uint16_t port) {
  auto m = std::make_shared<constant::Metadata>();
  m->DstIP = asio::ip::make_address("127.0.0.1");
  m->DstPort = port;
  co_return co_await a->DialContext(Context::Background(), m);
}

// An empty encryption means plain VLESS; otherwise the string must come from the same Keys and
// mode as the listener's.
constant::ProxyAdapterPtr VlessClient(std::uint16_t port, const std::string& encryption) {
  outbound::VlessOption o;
  o.Name = "v";
  o.Server = "127.0.0.1";
  o.Port = port;
  o.UUID = kUUID;
  o.Encryption = encryption;
  return outbound::NewVless(o).value();
}

void BM_VlessEncUpload(benchmark::State& state) {
  Keys k;
  Sink sink;
  auto tunnel = std::make_shared<listener::testutil::DirectTunnel>();
  auto listen = [&](const std::string& decryption) {
    listener::vless::VlessServer vc;
    vc.Listen = "127.0.0.1:0";
    vc.Users = {{"u", kUUID, ""}};
    // Set just for the plain listener, which has neither a certificate nor a decryption string.
    vc.AllowInsecure = decryption.empty();
    vc.Decryption = decryption;
    return listener::vless::Listener::New(tunnel, {}, vc).value();
  };
  auto plain = listen("");
  auto native = listen(k.Server("native"));
  auto random = listen(k.Server("random"));
  auto sinkPort = static_cast<std::uint16_t>(sink.server.Port());
  // The opener holds its own reference to the adapter, so one client serves its path in every
  // round, with a new dial for each transfer.
  auto through = [sinkPort](constant::ProxyAdapterPtr a) -> Opener {
    return [a, sinkPort] { return DialThrough(a, sinkPort); };
  };
  // Plain VLESS has to stay first: Report takes the first path as the 100 % base, and the name
  // passed to it below must agree.
  std::vector<benchsink::Path> paths = {
      {"plain VLESS", through(VlessClient(plain->AddrList().at(0).Port(), "")), {}},
      {"encryption native", through(VlessClient(native->AddrList().at(0).Port(), k.Client("native", "1rtt"))), {}},
      {"encryption random", through(VlessClient(random->AddrList().at(0).Port(), k.Client("random", "1rtt"))), {}},
  };
  // Each round runs every path once, so a drift in machine load touches them all. Transfers must
  // not overlap: they share the sink's count, and each waits for its own 64 MiB to arrive before
  // it returns.
  for (auto _ : state)
    for (auto& p : paths) p.rates.push_back(testing::RunTask(Transfer(p.open, &sink)));
  plain->Close();
  native->Close();
  random->Close();
  benchsink::Report(state, paths, "plain VLESS");
}
BENCHMARK(BM_VlessEncUpload)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace ostrel

BENCHMARK_MAIN();
