#include <gtest/gtest.h>

#include <atomic>
#include <nlohmann/json.hpp>

#include "core/kernel/adapter/outbound/singmux.hpp"
#include "core/kernel/common/net/deadline/pipe.hpp"
#include "core/kernel/common/queue/wait_group.hpp"
#include "core/kernel/common/tests/run_task.hpp"
#include "core/kernel/transport/mux/client.hpp"
#include "core/kernel/transport/socks5/socks5.hpp"

namespace ostrel::outbound {
namespace {

SingMuxOption Opt(bool enabled, std::string protocol, bool padding = false) {
  SingMuxOption o;
  o.Enabled = enabled;
  o.Protocol = std::move(protocol);
  o.Padding = padding;
  return o;
}

using testing::RunTask;

std::span<const std::byte> B(std::string_view s) { return std::as_bytes(std::span(s.data(), s.size())); }

// Echoes every stream after writing its destination; "refused.test" is
// refused.
Task<void> EchoHandler(net::ConnPtr st, std::vector<std::uint8_t> dest) {
  std::string where = socks5::AddrString(dest);
  if (where.rfind("refused.test", 0) == 0) {
    co_await mux::RefuseStream(*st, "not here");
    // Ended, not reset: the answer must reach the client first.
    if (auto* hc = dynamic_cast<net::HalfCloser*>(st.get())) hc->CloseWrite();
    co_return;
  }
  co_await mux::AcceptStream(*st);
  std::string line = where + "\n";
  co_await st->Write(B(line));
  std::vector<std::byte> buf(4096);
  for (;;) {
    IoResult r = co_await st->Read(buf);
    if (r.value() > 0) {
      IoResult w = co_await st->Write(std::span<const std::byte>(buf.data(), r.value()));
      if (w.err()) break;
    }
    if (r.err()) break;
  }
  if (auto* hc = dynamic_cast<net::HalfCloser*>(st.get())) hc->CloseWrite();
  st->Close();
}

Task<void> ServeOne(net::ConnPtr c) { co_await mux::ServeConn(c, EchoHandler); }

// An outbound whose every connection reaches an in-process multiplexer
// server; it records where it was asked to go.
class ServerOutbound final : public ProxyAdapter {
 public:
  std::string Addr() const override { return "127.0.0.1:1"; }
  Error Close() override { return {}; }
  Task<constant::DialResult> DialContext(ContextPtr, MetadataPtr m) override {
    ++dials;
    lastDest = m->RemoteAddress();
    auto [a, b] = deadline::Pipe();
    rt::Spawn(rt::NewStrand(), ServeOne(b), "test.mux.server");
    co_return constant::DialResult{a, {}};
  }
  bool IsL3Protocol(const constant::Metadata&) const override { return false; }
  Task<constant::ListenPacketResult> ListenPacketContext(ContextPtr, MetadataPtr) override {
    co_return constant::ListenPacketResult{nullptr, Error::New("wrapped udp")};
  }
  errors::Result<std::string> MarshalJSON() const override {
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

  std::atomic<int> dials{0};
  std::string lastDest;
};

MetadataPtr To(const std::string& hostport) {
  auto m = std::make_shared<constant::Metadata>();
  m->NetWork = constant::NetWork::TCP;
  m->SetRemoteAddress(hostport);
  return m;
}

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

Task<bool> Echo(ProxyAdapterPtr p, std::string dest, std::size_t size) {
  constant::DialResult d = co_await p->DialContext(Context::Background(), To(dest));
  if (d.err()) co_return false;
  std::string line = co_await ReadLine(d.value());
  if (line != dest) co_return false;
  std::string body(size, 'm');
  IoResult w = co_await d.value()->Write(B(body));
  if (w.err()) co_return false;
  std::string got;
  std::vector<std::byte> buf(4096);
  while (got.size() < size) {
    IoResult r = co_await d.value()->Read(buf);
    got.append(reinterpret_cast<const char*>(buf.data()), r.value());
    if (r.err()) break;
  }
  d.value()->Close();
  co_return got == body;
}

Task<void> CountEcho(ProxyAdapterPtr p, int i, std::shared_ptr<std::atomic<int>> ok, std::shared_ptr<queue::WaitGroup> wg) {
  bool good = co_await Echo(p, "host" + std::to_string(i) + ".test:" + std::to_string(1000 + i),
                            static_cast<std::size_t>(i) * 701 + 1);
  if (good) ++*ok;
  wg->Done();
}

Task<int> Hundred(ProxyAdapterPtr p) {
  auto ok = std::make_shared<std::atomic<int>>(0);
  auto wg = std::make_shared<queue::WaitGroup>();
  for (int i = 0; i < 100; ++i) {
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
    EXPECT_LE(server->dials.load(), 4) << proto;
    EXPECT_EQ(server->lastDest, "sp.mux.sing-box.arpa:444");
    p->Close();
  }
}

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
    EXPECT_EQ(RunTask(OpenHeld(p, c.streams, &held)), c.streams) << c.name;
    EXPECT_EQ(server->dials.load(), c.wantConnections) << c.name;
    for (auto& h : held) h->Close();
    p->Close();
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
  auto [js, jsErr] = p->MarshalJSON();
  ASSERT_FALSE(jsErr);
  auto j = nlohmann::json::parse(js);
  EXPECT_EQ(j["smux"], true);
  EXPECT_EQ(j["type"], "Socks5");

  // A refused stream reports the server's reason at the first read.
  constant::DialResult d = RunTask(p->DialContext(Context::Background(), To("refused.test:1")));
  ASSERT_FALSE(d.err());
  std::array<std::byte, 4> buf;
  EXPECT_EQ(RunTask(d.value()->Read(buf)).err().Text(), "remote error: not here");
  p->Close();

  struct Bad {
    SingMuxOption opt;
    std::string err;
  } bad[] = {
      {Opt(true, "nope"), "unknown protocol: nope"},
      {Opt(true, "smux", true), "smux: padding is not available yet"},
  };
  for (const auto& b : bad) EXPECT_EQ(NewSingMux(b.opt, server).err().Text(), b.err);

  o.OnlyTcp = true;
  auto [tcpOnly, e2] = NewSingMux(o, server);
  ASSERT_FALSE(e2);
  EXPECT_TRUE(tcpOnly->SupportUDP());
  EXPECT_EQ(RunTask(tcpOnly->ListenPacketContext(Context::Background(), To("u.test:53"))).err().Text(), "wrapped udp");
}

}  // namespace
}  // namespace ostrel::outbound
