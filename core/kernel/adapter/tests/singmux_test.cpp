/*
 * Tests the stream multiplexer that NewSingMux wraps around an outbound. ServerOutbound plays the
 * wrapped outbound: each dial it gets starts an in-process server session on the other end, counts
 * the dial and notes the address asked for. Streams opened through the wrapper end in EchoHandler
 * and UDP associations in EchoPackets, so a test sees its own bytes come back. The dial count
 * tells how streams were spread over connections, and the stored server error tells why a session
 * ended.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <nlohmann/json.hpp>

#include "core/kernel/adapter/outbound/singmux.hpp"
#include "core/kernel/common/atomic/atomic.hpp"
#include "core/kernel/common/net/deadline/pipe.hpp"
#include "core/kernel/common/net/socket.hpp"
#include "core/kernel/log/log.hpp"
#include "core/kernel/common/queue/wait_group.hpp"
#include "core/kernel/common/tests/net_test_util.hpp"
#include "core/kernel/common/tests/run_task.hpp"
#include "core/kernel/transport/mux/client.hpp"
#include "core/kernel/transport/socks5/socks5.hpp"
#include "testsupport/kernel.hpp"

namespace ostrel::outbound {
namespace {

SingMuxOption Opt(bool enabled, std::string protocol, bool padding = false) {
  SingMuxOption o;
  o.Enabled = enabled;
  o.Protocol = std::move(protocol);
  o.Padding = padding;
  return o;
}

// The speeds stay as text here; NewSingMux parses them and rejects the ones it cannot read.
SingMuxOption Brutal(std::string up, std::string down) {
  SingMuxOption o = Opt(true, "smux");
  o.BrutalOpts = BrutalOption{true, std::move(up), std::move(down)};
  return o;
}

using testing::RunTask;

// The span does not own its bytes, so the text must outlive the write. That is why the coroutines
// here keep what they send in a local or a parameter across co_await.
std::span<const std::byte> B(std::string_view s) { return std::as_bytes(std::span(s.data(), s.size())); }

// Echoes every stream after writing its destination; "refused.test" is
// refused.
Task<void> EchoHandler(net::ConnPtr st, std::vector<std::uint8_t> dest) {
  std::string where = transport::socks5::AddrString(dest);
  // rfind at position 0 is a prefix test, so "refused.test:1" matches whatever the port.
  if (where.rfind("refused.test", 0) == 0) {
    co_await transport::mux::RefuseStream(*st, "not here");
    // Ended, not reset: the answer must reach the client first.
    if (auto* hc = dynamic_cast<net::HalfCloser*>(st.get())) (void)hc->CloseWrite();
    co_return;
  }
  // The stream has to be accepted before anything is written, as the client expects the answer
  // ahead of the data.
  co_await transport::mux::AcceptStream(*st);
  // The newline marks where the address ends and the echo begins; ReadLine on the client side
  // stops at it.
  std::string line = where + "\n";
  co_await st->Write(B(line));
  co_await testing::EchoUntilEnd(*st, 4096);
  if (auto* hc = dynamic_cast<net::HalfCloser*>(st.get())) (void)hc->CloseWrite();
  st->Close();
}

// Sends every datagram back to the address it names.
Task<void> EchoPackets(net::PacketConnPtr pc) {
  // As large as the biggest datagram the tests send. The loop ends on an error and not on a size
  // of 0, so an empty datagram is echoed too.
  std::vector<std::byte> buf(65535);
  for (;;) {
    net::PacketReadResult r = co_await pc->ReadFrom(buf);
    if (r.err) break;
    IoResult w = co_await pc->WriteTo(std::span(buf).first(r.n), r.addr);
    if (w.err()) break;
  }
  pc->Close();
}

// Written by the server sessions, read by the test. Each session runs on a
// strand of its own and they may end together: two writing one plain string
// at once freed its old buffer twice.
using SharedText = atomic::TypedValue<std::string>;

Task<void> ServeOne(net::ConnPtr c, transport::mux::ServerOptions o, std::shared_ptr<SharedText> err) {
  Error e = co_await transport::mux::ServeConn(c, EchoHandler, o, EchoPackets);
  // A session that ends without error leaves the text alone, so an earlier session's error is not
  // wiped. With several failures the last one stays.
  if (e) err->Store(e.Text());
  c->Close();
}

// Takes one connection and closes the listener before serving it, so a listener never serves a
// second dial and its port is not held for the length of the session.
Task<void> AcceptOne(net::ListenerPtr l, transport::mux::ServerOptions o, std::shared_ptr<SharedText> err) {
  net::AcceptResult a = co_await l->Accept();
  l->Close();
  if (!a.err()) co_await ServeOne(a.value(), o, err);
}

Task<net::DialResult> DialLoopback(std::uint16_t port) {
  co_return co_await net::DialTcp(boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port));
}

// An outbound whose every connection reaches an in-process multiplexer
// server (through a pipe, or over loopback TCP); it records where it was
// asked to go and the last server session's error.
class ServerOutbound final : public ProxyAdapter {
 public:
  ServerOutbound() = default;
  ServerOutbound(transport::mux::ServerOptions o, bool tcp) : opts(o), tcp(tcp) {}
  std::string Addr() const override { return "127.0.0.1:1"; }
  Error Close() override { return {}; }
  Task<constant::DialResult> DialContext(ContextPtr, MetadataPtr m) override {
    // Counted before the connection is made, so a dial that fails counts as well.
    ++dials;
    // This is the address the multiplexer asks for, not the destination of a stream inside it;
    // that one arrives at EchoHandler.
    lastDest.Store(m->RemoteAddress());
    if (tcp) {
      auto [l, lerr] = net::ListenTcp(boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
      if (lerr) co_return constant::DialResult{nullptr, lerr};
      // The port is read before AcceptOne is spawned, because that task closes the listener on
      // another strand. The socket already listens at this point, so the dial below need not wait
      // for the task to run.
      std::uint16_t port = l->LocalAddr().Port();
      rt::Spawn(rt::NewStrand(), AcceptOne(l, opts, serverErr), "test.mux.server");
      co_return co_await DialLoopback(port);
    }
    // One end goes back to the multiplexer as its connection, and the session serves the other.
    auto [a, b] = deadline::Pipe();
    rt::Spawn(rt::NewStrand(), ServeOne(b, opts, serverErr), "test.mux.server");
    co_return constant::DialResult{a, {}};
  }
  bool IsL3Protocol(const constant::Metadata&) const override { return false; }
  // The odd error text is a marker: a test that sees it knows the call was passed on to the
  // wrapped outbound.
  Task<constant::ListenPacketResult> ListenPacketContext(ContextPtr, MetadataPtr) override {
    co_return constant::ListenPacketResult{nullptr, Error::New("wrapped udp")};
  }
  // Says smux is false so that the wrapper's change to true can be seen.
  errors::Result<std::string> AsJSON() const override {
    return {R"({"name":"s","type":"Socks5","udp":true,"smux":false})", {}};
  }
  std::string Name() const override { return "s"; }
  constant::ProxyInfo ProxyInfo() const override { return {}; }
  bool SupportUDP() const override { return true; }
  bool SupportUOT() const override { return false; }
  AdapterType Type() const override { return AdapterType::Socks5; }
  constant::ProxyPtr Unwrap(const constant::Metadata&, bool) override { return nullptr; }
  outbound::DialOptions DialOptions() const override { return {}; }
  Task<Error> ResolveUDP(ContextPtr, MetadataPtr) override { co_return Error{}; }

  transport::mux::ServerOptions opts;
  bool tcp = false;
  std::atomic<int> dials{0};
  SharedText lastDest;  // the multiplexer may dial from several strands at once
  // Held by pointer because the sessions are spawned and may still write to it after this outbound
  // is destroyed.
  std::shared_ptr<SharedText> serverErr = std::make_shared<SharedText>();
};

MetadataPtr To(const std::string& hostport) {
  auto m = std::make_shared<constant::Metadata>();
  m->NetWork = constant::NetWork::TCP;
  (void)m->SetRemoteAddress(hostport);
  return m;
}

// Reads a single byte at a time so that it never takes bytes past the newline, which belong to the
// echo. A read error comes back as text and so fails the comparison with the expected address.
Task<std::string> ReadLine(net::ConnPtr c) {
  std::string out;
  std::array<std::byte, 1> b;
  for (;;) {
    IoResult r = co_await c->Read(b);
    if (r.err()) co_return "error: " + r.err().Text();
    char ch = static_cast<char>(b[0]);
    if (ch == '\n') co_return out;
    out += ch;
  }
}

Task<bool> EchoThroughMux(ProxyAdapterPtr p, std::string dest, std::size_t size) {
  constant::DialResult d = co_await p->DialContext(Context::Background(), To(dest));
  if (d.err()) co_return false;
  std::string line = co_await ReadLine(d.value());
  // The server writes back the address it was given, so a stream that arrived with another
  // stream's destination is caught before any data is sent.
  if (line != dest) co_return false;
  std::string body(size, 'm');
  IoResult w = co_await d.value()->Write(B(body));
  if (w.err()) co_return false;
  std::string got;
  std::vector<std::byte> buf(4096);
  while (got.size() < size) {
    IoResult r = co_await d.value()->Read(buf);
    // The bytes are added before the error is checked, because a read may bring the last data
    // together with the end of the stream. An early end leaves got short, and the comparison below
    // fails.
    got.append(reinterpret_cast<const char*>(buf.data()), r.value());
    if (r.err()) break;
  }
  d.value()->Close();
  co_return got == body;
}

Task<void> CountEcho(ProxyAdapterPtr p, int i, std::shared_ptr<std::atomic<int>> ok, std::shared_ptr<queue::WaitGroup> wg) {
  // Address and size both depend on i, so no two streams look alike: stream 0 sends 1 byte to
  // host0.test:1000, and stream 99 sends 99 * 701 + 1 = 69,400 bytes to host99.test:1099.
  bool good = co_await EchoThroughMux(p, "host" + std::to_string(i) + ".test:" + std::to_string(1000 + i),
                                      static_cast<std::size_t>(i) * 701 + 1);
  if (good) ++*ok;
  // Reached for good and bad echoes alike, as EchoThroughMux reports failure by value. Without it
  // Hundred would wait for ever.
  wg->Done();
}

Task<int> Hundred(ProxyAdapterPtr p) {
  auto ok = std::make_shared<std::atomic<int>>(0);
  auto wg = std::make_shared<queue::WaitGroup>();
  for (int i = 0; i < 100; ++i) {
    // Added before the spawn; otherwise a quick stream could call Done first, or the wait could
    // see zero while streams are still to come.
    wg->Add(1);
    rt::Spawn(rt::NewStrand(), CountEcho(p, i, ok, wg), "test.echo");
  }
  co_await wg->AsyncWait();
  co_return ok->load();
}

TEST(SingMux, HundredConcurrentStreamsOverEachProtocol) {
  for (const char* proto : {"smux", "yamux", "h2mux"}) {
    auto server = std::make_shared<ServerOutbound>();
    SingMuxOption o;
    o.Enabled = true;
    o.Protocol = proto;
    o.MaxConnections = 4;
    auto [p, err] = NewSingMux(o, server);
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(RunTask(Hundred(p)), 100) << proto;
    // An upper bound and not an exact number, since up to four connections are allowed and the
    // streams start concurrently.
    EXPECT_LE(server->dials.load(), 4) << proto;
    // The wrapped outbound is always asked for this fixed address, by which a server knows that a
    // multiplexed connection follows.
    EXPECT_EQ(server->lastDest.Load(), "sp.mux.sing-box.arpa:444");
    EXPECT_FALSE(p->Close());
  }
}

// Returns how many streams opened, so a failure gives the index it stopped at. Reading the address
// line before going on means each stream is accepted before the next is placed, which makes the
// placement predictable.
Task<int> OpenHeld(ProxyAdapterPtr p, int n, std::vector<net::ConnPtr>* held) {
  for (int i = 0; i < n; ++i) {
    constant::DialResult d = co_await p->DialContext(Context::Background(), To("held.test:80"));
    if (d.err()) co_return i;
    std::string line = co_await ReadLine(d.value());
    held->push_back(d.value());
  }
  co_return n;
}

TEST(SingMux, PlacementFollowsTheSettings) {
  // The stream cap of 4 puts streams one to four on the first connection and the fifth on a
  // second. In the last case six streams are more than two connections with two streams each, but
  // the cap of 2 makes the rest share.
  struct Case {
    const char* name;
    int maxConnections, minStreams, maxStreams, streams, wantConnections;
  } cases[] = {
      // Nothing set: a stream that starts while others are open gets its own.
      {"defaults", 0, 0, 0, 3, 3},
      {"max-connections 1", 1, 0, 0, 5, 1},
      {"max-streams 4, five streams", 0, 0, 4, 5, 2},
      {"max-connections 2 min-streams 2", 2, 2, 0, 6, 2},
  };
  for (const auto& c : cases) {
    auto server = std::make_shared<ServerOutbound>();
    SingMuxOption o;
    o.Enabled = true;
    o.Protocol = "yamux";
    o.MaxConnections = c.maxConnections;
    o.MinStreams = c.minStreams;
    o.MaxStreams = c.maxStreams;
    auto [p, err] = NewSingMux(o, server);
    ASSERT_FALSE(err);
    std::vector<net::ConnPtr> held;
    // The streams stay open in held while the dials are counted; closing them early would let
    // later streams reuse a connection that had become idle.
    EXPECT_EQ(RunTask(OpenHeld(p, c.streams, &held)), c.streams) << c.name;
    EXPECT_EQ(server->dials.load(), c.wantConnections) << c.name;
    for (auto& h : held) h->Close();
    EXPECT_FALSE(p->Close());
  }
}

TEST(SingMux, WrapperFaceAndRefusals) {
  auto server = std::make_shared<ServerOutbound>();
  SingMuxOption o;
  o.Enabled = true;
  auto [p, err] = NewSingMux(o, server);
  ASSERT_FALSE(err);
  EXPECT_TRUE(p->ProxyInfo().SMUX);
  EXPECT_EQ(p->Name(), "s");
  auto [js, jsErr] = p->AsJSON();
  ASSERT_FALSE(jsErr);
  auto j = nlohmann::json::parse(js);
  EXPECT_EQ(j["smux"], true);
  EXPECT_EQ(j["type"], "Socks5");

  // A refused stream reports the server's reason at the first read.
  constant::DialResult d = RunTask(p->DialContext(Context::Background(), To("refused.test:1")));
  // The dial succeeds even though the server refuses, because the answer is read only with the
  // first data.
  ASSERT_FALSE(d.err());
  std::array<std::byte, 4> buf;
  EXPECT_EQ(RunTask(d.value()->Read(buf)).err().Text(), "remote error: not here");
  EXPECT_FALSE(p->Close());

  // Units are case sensitive: "100 Mbps" is accepted for the upload, so the error names the
  // download speed "100 mbps".
  struct Bad {
    SingMuxOption opt;
    std::string err;
  } bad[] = {
      {Opt(true, "nope"), "unknown protocol: nope"},
      {Brutal("", "100"), "brutal: invalid upload speed"},
      {Brutal("100 Mbps", "100 mbps"), "brutal: invalid download speed"},
  };
  for (const auto& b : bad) EXPECT_EQ(NewSingMux(b.opt, server).err().Text(), b.err);

  // With OnlyTcp, UDP goes round the multiplexer to the wrapped outbound, as its marker error
  // shows.
  o.OnlyTcp = true;
  auto [tcpOnly, e2] = NewSingMux(o, server);
  ASSERT_FALSE(e2);
  EXPECT_TRUE(tcpOnly->SupportUDP());
  EXPECT_EQ(RunTask(tcpOnly->ListenPacketContext(Context::Background(), To("u.test:53"))).err().Text(), "wrapped udp");
}

// Padded sessions of each protocol carry the hundred streams; a server that
// asks for padding refuses a client that does not pad.
TEST(SingMux, PaddedSessionsOfEachProtocol) {
  for (const char* proto : {"smux", "yamux", "h2mux"}) {
    SCOPED_TRACE(proto);
    // The first option makes the server insist on padding. The client pads here, and leaves it out
    // against the second server below.
    auto server = std::make_shared<ServerOutbound>(transport::mux::ServerOptions{true, {}}, false);
    auto [p, err] = NewSingMux(Opt(true, proto, true), server);
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(RunTask(Hundred(p)), 100);
    EXPECT_FALSE(p->Close());

    auto strict = std::make_shared<ServerOutbound>(transport::mux::ServerOptions{true, {}}, false);
    auto [plain, perr] = NewSingMux(Opt(true, proto), strict);
    ASSERT_FALSE(perr);
    constant::DialResult d = RunTask(plain->DialContext(Context::Background(), To("a.test:1")));
    // The refusal may reach the client during the dial or at the first read, so both are allowed.
    // The read deadline keeps the test from hanging if neither happens.
    if (!d.err()) {
      std::array<std::byte, 4> buf;
      (void)d.value()->SetReadDeadline(Clock::now() + std::chrono::seconds(5));
      EXPECT_TRUE(RunTask(d.value()->Read(buf)).err());
    }
    // ServeOne stores this text before it closes the connection.
    EXPECT_EQ(strict->serverErr->Load(), "mux: non-padded connection rejected");
    EXPECT_FALSE(plain->Close());
  }
}

// Subscribes when constructed, so it has to be created before the action whose log lines are
// wanted. Drain takes what is queued and does not wait for more.
struct LogLines {
  log::Subscription sub = log::Subscribe();
  ~LogLines() { log::UnSubscribe(sub); }
  std::vector<std::string> Drain() {
    std::vector<std::string> out;
    while (auto e = sub.TryReceive()) out.push_back(e->Payload);
    return out;
  }
};

// The rate exchange over real sockets: streams flow whatever the outcome,
// all on one connection; where the kernel lacks Brutal, or the server does
// not offer it, the client says so and keeps the system's congestion
// control.
TEST(SingMux, BrutalExchangeAndItsFallback) {
  const std::string off = "[Mux] TCP Brutal is off for this connection, the system's congestion control stays: ";
  // When both sides want Brutal the outcome depends on the machine: with the congestion control in
  // the kernel no warning may appear, without it the server's failure to set it must be reported.
  struct Case {
    const char* name;
    bool serverBrutal;
    std::string wantWarning;  // empty: Brutal is on (a kernel that has it)
  } cases[] = {
      {"server without Brutal", false, off + "remote error: brutal is not enabled by the server"},
      {"both with Brutal", true,
       testsupport::KernelHasCongestionControl("brutal") ? "" : off + "remote error: enable TCP Brutal: brutal: set TCP_CONGESTION: "},
  };
  for (const auto& c : cases) {
    // Each protocol; the padded one shows the exchange inside padding.
    for (const char* proto : {"smux", "yamux", "h2mux"}) {
      bool padding = std::string(proto) == "yamux";
      SCOPED_TRACE(std::string(c.name) + " " + proto + (padding ? " padded" : ""));
      transport::mux::ServerOptions so;
      so.padding = padding;
      so.brutal = {c.serverBrutal, 10'000'000, 10'000'000};
      // Real TCP is used in place of the pipe, because congestion control is set on a socket.
      auto server = std::make_shared<ServerOutbound>(so, true);
      LogLines logs;
      SingMuxOption o = Brutal("100", "100");
      o.Protocol = proto;
      o.Padding = padding;
      auto [p, err] = NewSingMux(o, server);
      ASSERT_FALSE(err) << err.Text();
      std::vector<net::ConnPtr> held;
      EXPECT_EQ(RunTask(OpenHeld(p, 5, &held)), 5);
      // No connection limit is set, and under those defaults each held stream would get its own
      // connection, as the placement test shows. With Brutal on, all five must share one, since
      // the rate is set per connection.
      EXPECT_EQ(server->dials.load(), 1);
      EXPECT_TRUE(RunTask(EchoThroughMux(p, "after.test:9", 100000)));
      bool warned = false;
      // The warning is matched by its start, because the system's own error text may follow it.
      // When Brutal is expected to work the wanted text is empty and no line counts.
      for (const auto& l : logs.Drain()) warned |= !c.wantWarning.empty() && l.rfind(c.wantWarning, 0) == 0;
      EXPECT_EQ(warned, !c.wantWarning.empty());
      for (auto& h : held) h->Close();
      EXPECT_FALSE(p->Close());
    }
  }
}

// Each failure comes back as a text that differs from the message, so the caller needs a single
// comparison. The buffer of 70,000 bytes is larger than the largest datagram, and the deadline
// turns a lost one into an error.
Task<std::string> RoundTrip(net::PacketConnPtr pc, std::string msg, net::Addr to) {
  IoResult w = co_await pc->WriteTo(std::as_bytes(std::span(msg)), to);
  if (w.err()) co_return "write: " + w.err().Text();
  std::vector<std::byte> buf(70000);
  (void)pc->SetReadDeadline(Clock::now() + std::chrono::seconds(5));
  net::PacketReadResult r = co_await pc->ReadFrom(buf);
  if (r.err) co_return "read: " + r.err.Text();
  if (r.addr.String() != to.String()) co_return "from " + r.addr.String();
  co_return std::string(reinterpret_cast<const char*>(buf.data()), r.n);
}

MetadataPtr Udp(const std::string& hostport) {
  auto m = To(hostport);
  m->NetWork = constant::NetWork::UDP;
  return m;
}

// UDP rides a stream of its own in the packet-address form, with or without
// padding: each datagram names its address, so one association reaches
// several; datagrams keep their bounds up to 65,535 bytes.
TEST(SingMux, UdpAssociationsCarryEachDatagramsAddress) {
  for (bool padding : {false, true}) {
    for (const char* proto : {"smux", "yamux", "h2mux"}) {
      SCOPED_TRACE(std::string(proto) + (padding ? " padded" : ""));
      auto server = std::make_shared<ServerOutbound>(transport::mux::ServerOptions{padding, {}}, false);
      auto [p, err] = NewSingMux(Opt(true, proto, padding), server);
      ASSERT_FALSE(err) << err.Text();
      EXPECT_TRUE(p->SupportUDP());
      EXPECT_TRUE(p->SupportUOT());
      auto l = RunTask(p->ListenPacketContext(Context::Background(), Udp("192.0.2.1:53")));
      ASSERT_FALSE(l.err()) << l.err().Text();
      net::PacketConnPtr pc = l.value();
      // One association is used for two IPv4 addresses and an IPv6 one, other than a single fixed
      // peer. The sizes cover the smallest and largest cases, down to an empty datagram.
      struct Datagram {
        std::size_t size;
        std::string to;
      } grams[] = {{1, "192.0.2.1:53"}, {1400, "192.0.2.1:53"}, {65535, "[2001:db8::1]:5353"}, {0, "198.51.100.7:9"}};
      for (const auto& g : grams) {
        // The fill letter follows the size, so a late echo of another datagram would not match: 1
        // gives 'b', 1400 gives 'w' and 65,535 gives 'p'.
        std::string msg = std::string(g.size, static_cast<char>('a' + g.size % 26));
        auto to = Udp(g.to)->UDPAddr();
        // Must hold before the address is dereferenced on the next line, hence ASSERT.
        ASSERT_TRUE(to);
        EXPECT_EQ(RunTask(RoundTrip(pc, msg, *to)), msg) << g.size << " to " << g.to;
      }
      // One byte more than a 16-bit length can state. The write itself has to fail, as a length
      // cut to 16 bits would read as 0.
      std::string big(65536, 'x');
      EXPECT_EQ(RunTask(pc->WriteTo(std::as_bytes(std::span(big)), *Udp("192.0.2.1:53")->UDPAddr())).err().Text(),
                "packet too large");
      pc->Close();
      EXPECT_FALSE(p->Close());
    }
  }
}

}  // namespace
}  // namespace ostrel::outbound
