// Test peers of the kcptun tests: an echo server, the kcptun tool's server
// and ours, all on 127.0.0.1, and a round trip through a kcptun client.
#pragma once

#include <sys/socket.h>

#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/kernel/common/errors/format.hpp"
#include "core/kernel/common/net/relay.hpp"
#include "core/kernel/common/net/socket.hpp"
#include "core/kernel/common/runtime/context.hpp"
#include "core/kernel/transport/kcptun/kcptun.hpp"
#include "testsupport/ports.hpp"
#include "testsupport/netns.hpp"
#include "testsupport/process.hpp"
#include "testsupport/wait.hpp"

namespace ostrel::kcptest {

// Given to the kcptun tool's server; a client has to be configured with the same key to reach it.
inline constexpr const char* kKey = "it's a secrect";

inline bool HaveKcptun() { return !testsupport::FindProgram("kcptun-server").empty(); }

inline asio::ip::address Loopback() { return asio::ip::make_address("127.0.0.1"); }

inline Task<void> echoConn(net::ConnPtr c) {
  std::vector<std::byte> buf(32 * 1024);
  for (;;) {
    IoResult r = co_await c->Read(buf);
    // Zero bytes stands for both the end of the stream and an error; either ends the echo.
    if (r.value() == 0) break;
    IoResult w = co_await c->Write(std::span(buf.data(), r.value()));
    if (w.err()) break;
  }
  c->Close();
}

inline Task<void> echoAccept(net::ListenerPtr l) {
  for (;;) {
    net::AcceptResult a = co_await l->Accept();
    if (a.err()) co_return;
    // Each connection gets its own task, so a slow one does not hold up the next accept. The loop
    // itself ends when the listener is closed.
    rt::Spawn(a.value()->GetExecutor(), echoConn(a.value()), "test.echo");
  }
}

class EchoServer {
 public:
  EchoServer() {
    // Port 0 lets the system choose a free port, which is read back below, so tests running side
    // by side do not collide.
    auto [l, err] = net::ListenTcp(asio::ip::tcp::endpoint(Loopback(), 0));
    l_ = l;
    port_ = l_->LocalAddr().Port();
    rt::Spawn(rt::NewStrand(), echoAccept(l_), "test.echo.accept");
  }
  ~EchoServer() { l_->Close(); }
  std::uint16_t Port() const { return port_; }

 private:
  net::ListenerPtr l_;
  std::uint16_t port_ = 0;
};

// Where a server runs: a network namespace (none: this process's) and
// the address it listens on there.
struct Where {
  std::string netns;
  std::string host = "127.0.0.1";
};

// The kcptun tool's server in front of a TCP target (on 127.0.0.1 where it
// runs).
class KcptunServer {
 public:
  // The free port is looked up for UDP, which the server listens on, while target is a TCP port.
  // The constructor waits for up to ten seconds for the server to listen, so that a test's first
  // packets find it there. The wait's result is dropped, so a server that never came up shows only
  // in the round trip.
  KcptunServer(std::uint16_t target, const std::vector<std::string>& extra, const Where& where = {})
      : port_(static_cast<std::uint16_t>(testsupport::FreePort(SOCK_DGRAM))) {
    std::vector<std::string> argv;
    // Runs the same command inside the namespace when one is named.
    if (!where.netns.empty()) argv = {"ip", "netns", "exec", where.netns};
    for (const std::string& a : {std::string("kcptun-server"), std::string("-l"), where.host + ":" + std::to_string(port_),
                                 std::string("-t"), "127.0.0.1:" + std::to_string(target), std::string("--key"),
                                 std::string(kKey), std::string("--quiet")})
      argv.push_back(a);
    argv.insert(argv.end(), extra.begin(), extra.end());
    child_ = std::make_unique<testsupport::Child>(argv);
    if (where.netns.empty()) {
      (void)testsupport::WaitForUdpPort(port_, std::chrono::seconds(10), child_->Pid());
      return;
    }
    // Sockets of another namespace cannot be seen from here, so ss runs inside it. With -H it
    // prints no heading, and empty output then means that nobody listens yet.
    const std::string probe = "ip netns exec " + where.netns + " ss -Hlun 'sport = :" + std::to_string(port_) + "'";
    (void)testsupport::WaitUntil([&] { return !testsupport::Shell(probe).empty(); }, std::chrono::seconds(10));
  }
  std::uint16_t Port() const { return port_; }

 private:
  std::uint16_t port_;
  std::unique_ptr<testsupport::Child> child_;
};

inline Task<void> relayTo(net::ConnPtr stream, std::uint16_t target) {
  net::DialResult d = co_await net::DialTcp(asio::ip::tcp::endpoint(Loopback(), target));
  // Closing the stream lets the client see an end instead of waiting for its deadline.
  if (d.err()) {
    stream->Close();
    co_return;
  }
  co_await net::Relay(stream, d.value());
}

// The parameters are taken by value, so the server and socket stay alive while this coroutine is
// suspended.
inline Task<void> serveOwn(std::shared_ptr<transport::kcptun::Server> s, net::PacketConnPtr pc, std::uint16_t target) {
  std::function<void(net::ConnPtr)> handler = [target](net::ConnPtr c) {
    // The handler is a plain function and cannot wait, so the relay runs as a task of its own on
    // the connection's executor.
    rt::Spawn(c->GetExecutor(), relayTo(c, target), "test.relay");
  };
  co_await s->Serve(pc, std::move(handler));
}

// Our server in front of a TCP target.
class OwnServer {
 public:
  OwnServer(std::uint16_t target, transport::kcptun::Config cfg) : server_(std::make_shared<transport::kcptun::Server>(std::move(cfg))) {
    auto ex = rt::NewStrand();
    auto [u, err] = net::ListenUdp(ex, asio::ip::udp::endpoint(Loopback(), 0));
    pc_ = u;
    port_ = u->LocalAddr().Port();
    rt::Spawn(ex, serveOwn(server_, pc_, target), "test.kcptun.serve");
  }
  ~OwnServer() {
    // Both are closed by hand, because the serving task holds its own references and would keep
    // them alive after this object is gone.
    server_->Close();
    pc_->Close();
  }
  std::uint16_t Port() const { return port_; }

 private:
  std::shared_ptr<transport::kcptun::Server> server_;
  net::PacketConnPtr pc_;
  std::uint16_t port_ = 0;
};

// A UDP relay on 127.0.0.1 in front of a server port that drops a share of
// the packets in each direction (a fixed seed, so runs repeat).
class LossyRelay {
 public:
  LossyRelay(std::uint16_t server, double loss) : state_(std::make_shared<PeerState>()) {
    state_->loss = loss;
    state_->server = net::Addr::Udp(Loopback(), server);
    // Both directions run on one strand, so they share the random generator and the client's
    // address without a lock.
    auto ex = rt::NewStrand();
    state_->front = net::ListenUdp(ex, asio::ip::udp::endpoint(Loopback(), 0)).value();
    state_->back = net::ListenUdp(ex, asio::ip::udp::endpoint(Loopback(), 0)).value();
    port_ = state_->front->LocalAddr().Port();
    rt::Spawn(ex, forward(state_, true), "test.relay.up");
    rt::Spawn(ex, forward(state_, false), "test.relay.down");
  }
  ~LossyRelay() {
    // Closing the sockets makes the pending reads fail, which ends both tasks; they share state_,
    // so it stays valid until then.
    state_->front->Close();
    state_->back->Close();
  }
  std::uint16_t Port() const { return port_; }
  std::uint64_t Dropped() const { return state_->dropped; }

 private:
  struct PeerState {
    double loss = 0;
    // client is whoever last sent to front, so the relay serves one client at a time.
    net::Addr server, client;
    std::shared_ptr<net::UdpConn> front, back;
    std::mt19937 rng{1234};
    std::atomic<std::uint64_t> dropped{0};
  };
  static Task<void> forward(std::shared_ptr<PeerState> st, bool up) {
    std::vector<std::byte> buf(65536);
    std::uniform_real_distribution<double> u(0, 1);
    for (;;) {
      // Upwards, packets come in at front and leave from back to the server; downwards, they take
      // the reverse path to client.
      net::PacketReadResult r = co_await (up ? st->front : st->back)->ReadFrom(buf);
      if (r.err) co_return;
      if (up) st->client = r.addr;
      // The draw lies from 0 up to but not including 1, so a loss of 0 drops nothing, 1 drops
      // everything and 0.1 about one packet in ten. The client's address is noted before this, so
      // even a dropped packet tells where replies go.
      if (u(st->rng) < st->loss) {
        ++st->dropped;
        continue;
      }
      if (up) co_await st->back->WriteTo(std::span(buf.data(), r.n), st->server);
      else co_await st->front->WriteTo(std::span(buf.data(), r.n), st->client);
    }
  }
  std::shared_ptr<PeerState> state_;
  std::uint16_t port_ = 0;
};

// The rows the kcptun tool's counter log holds so far.
inline std::size_t SnmpRows(const std::string& file) {
  std::ifstream in(file);
  std::size_t n = 0;
  for (std::string line; std::getline(in, line);) ++n;
  // A missing or empty file gives 0 rather than wrapping below it; three lines give 2.
  return n > 0 ? n - 1 : 0;  // less the column names
}

// The Unix time of the last row of the kcptun tool's counter log; 0 before
// its first.
inline std::uint64_t SnmpLastTime(const std::string& file) {
  std::ifstream in(file);
  std::string line, last;
  std::getline(in, line);  // the column names
  while (std::getline(in, line))
    if (!line.empty()) last = line;
  // The conversion stops at the first comma, so a row of "1234,5,6" gives 1234.
  return last.empty() ? 0 : std::strtoull(last.c_str(), nullptr, 10);
}

// The largest value of a column in the kcptun tool's counter log.
inline std::uint64_t SnmpMax(const std::string& file, const std::string& column) {
  std::ifstream in(file);
  std::string line;
  std::getline(in, line);
  std::vector<std::string> names;
  std::stringstream hs(line);
  for (std::string f; std::getline(hs, f, ',');) names.push_back(f);
  // An unknown column gives names.size(), an index that no row of the same width reaches, so the
  // result is 0.
  std::size_t col = std::find(names.begin(), names.end(), column) - names.begin();
  std::uint64_t best = 0;
  while (std::getline(in, line)) {
    std::stringstream ls(line);
    std::string f;
    // Only the wanted column is converted, since std::stoull throws on text that is not a number
    // and other columns may hold some.
    for (std::size_t i = 0; std::getline(ls, f, ','); ++i)
      if (i == col) best = std::max<std::uint64_t>(best, std::stoull(f));
  }
  return best;
}

inline Task<transport::kcptun::PacketDial> DialUdp(std::uint16_t port) {
  // Every call opens a new socket on a port the system chooses, so each session has an address of
  // its own.
  auto [u, err] = net::ListenUdp(rt::NewStrand(), asio::ip::udp::endpoint(Loopback(), 0));
  if (err) co_return transport::kcptun::PacketDial{nullptr, net::Addr{}, err};
  co_return transport::kcptun::PacketDial{u, net::Addr::Udp(Loopback(), port), {}};
}

inline std::string Pattern(std::size_t n) {
  std::string s(n, '\0');
  // The first term alone repeats every 256 bytes. The second shifts it by one every 977 bytes, so
  // that lost or swapped blocks show: byte 0 is 0, while byte 1024 is 1.
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 977) & 0xff);
  return s;
}

// Writes n bytes on a new stream (its session dialled by dial) and reads
// them back: "" when they came back whole, else what went wrong.
inline Task<std::string> EchoThrough(transport::kcptun::ClientPtr client, transport::kcptun::DialFunc dial,
                                     std::size_t n, std::chrono::seconds limit = std::chrono::seconds(20)) {
  auto [stream, err] = co_await client->OpenStream(Context::Background(), std::move(dial));
  if (err) co_return "open: " + err.Text();
  std::string data = Pattern(n), got;
  (void)stream->SetDeadline(Clock::now() + limit);
  IoResult w = co_await stream->Write(std::as_bytes(std::span(data.data(), data.size())));
  if (w.err()) co_return "write: " + w.err().Text();
  std::vector<std::byte> buf(16 * 1024);
  // A read may return any part of the echo, so the loop counts up to n. One deadline, set above,
  // covers the write and all the reads.
  while (got.size() < n) {
    IoResult r = co_await stream->Read(buf);
    // An expired deadline and an early end both come here, and the count tells how far the echo
    // got.
    if (r.value() == 0) {
      stream->Close();
      co_return Sprintf("read after %d bytes: %s", static_cast<int>(got.size()), r.err().Text());
    }
    got.append(reinterpret_cast<const char*>(buf.data()), r.value());
  }
  stream->Close();
  co_return got == data ? "" : "bytes differ";
}

// The same with the session's packets to port on 127.0.0.1.
inline Task<std::string> EchoThrough(transport::kcptun::ClientPtr client, std::uint16_t port, std::size_t n,
                                     std::chrono::seconds limit = std::chrono::seconds(20)) {
  // The port is captured by value, as the client may call this after the caller's variables are
  // gone.
  transport::kcptun::DialFunc dial = [port](ContextPtr) { return DialUdp(port); };
  co_return co_await EchoThrough(std::move(client), std::move(dial), n, limit);
}

}  // namespace ostrel::kcptest
