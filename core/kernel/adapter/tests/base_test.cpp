/*
 * Checks what outbounds share: the dial options made from a BaseOption, SOCKS address bytes,
 * connection wrapping, closing with the last owner, UDP resolving and the stream dial path. Tasks
 * run to their end through RunTask, so a test reads results and counters straight after the call.
 * Small doubles stand in for the far side: CountingOutbound counts closes, ScriptDialer hands out
 * in-memory streams and ToyStream plays the protocol on top of them. Tests that replace or record
 * something process-wide, such as the resolver or the log, hold a local object for as long as they
 * need it.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/kernel/adapter/outbound/base.hpp"
#include "core/kernel/adapter/outbound/direct.hpp"
#include "core/kernel/adapter/outbound/reject.hpp"
#include "core/kernel/adapter/outbound/stream.hpp"
#include "core/kernel/common/net/wrappers.hpp"
#include "core/kernel/common/tests/net_test_util.hpp"
#include "core/kernel/component/resolver/resolver.hpp"
#include "core/kernel/component/tests/fake_resolver.hpp"
#include "core/kernel/log/tests/recorder.hpp"
#include "core/kernel/adapter/tests/outbound_util.hpp"
#include "core/kernel/adapter/tests/peers.hpp"

namespace ostrel::outbound {
namespace {

using testing::RunTask;

// Which field of the dialer's option record one option sets.
std::string WhatItSets(const dialer::Option& o) {
  // The option is applied to a fresh record and the first field found away from its default is
  // named. An option that set two fields would show only the first, and one that sets none of the
  // fields looked at gives "?".
  dialer::Options r;
  o(r);
  if (!r.interfaceName.empty()) return "interface:" + r.interfaceName;
  if (r.routingMark != 0) return "mark:" + std::to_string(r.routingMark);
  if (r.network != 0) return "network:" + std::to_string(r.network);
  if (r.prefer != 0) return "prefer:" + std::to_string(r.prefer);
  if (r.tfo) return "tfo";
  if (r.mpTcp) return "mptcp";
  return "?";
}

// The order of the list is part of the check, as whole vectors are compared. One Prefer value ends
// up in one of two fields: IPv6Prefer gives prefer 6 and leaves both families open, while IPv4Only
// and IPv6Only give network 4 and 6. An empty BaseOption must give no options at all.
TEST(Base, DialOptionsInOrder) {
  struct Case {
    BaseOption opt;
    std::vector<std::string> want;
  };
  BaseOption a;
  a.Interface = "eth0";
  a.Prefer = constant::DNSPrefer::IPv6Prefer;
  a.TFO = true;
  BaseOption b;
  b.RoutingMark = 9;
  b.Prefer = constant::DNSPrefer::IPv4Only;
  b.MPTCP = true;
  BaseOption c;
  c.Prefer = constant::DNSPrefer::IPv6Only;
  Case cases[] = {
      {a, {"interface:eth0", "prefer:6", "tfo"}},
      {b, {"mark:9", "network:4", "mptcp"}},
      {c, {"network:6"}},
      {BaseOption{}, {}},
  };
  for (const auto& k : cases) {
    auto base = NewBase(k.opt);
    std::vector<std::string> got;
    for (const auto& o : base->DialOptions()) got.push_back(WhatItSets(o));
    EXPECT_EQ(got, k.want);
    // The record DIRECT dials with is the one the list makes.
    dialer::Options list = dialer::applyOptions(base->DialOptions());
    dialer::Options direct = base->DialOption();
    // Compared field by field, so that a failure names the field. The last four have no branch in
    // WhatItSets, so a difference in them shows up only here.
    EXPECT_EQ(direct.interfaceName, list.interfaceName);
    EXPECT_EQ(direct.routingMark, list.routingMark);
    EXPECT_EQ(direct.network, list.network);
    EXPECT_EQ(direct.prefer, list.prefer);
    EXPECT_EQ(direct.tfo, list.tfo);
    EXPECT_EQ(direct.mpTcp, list.mpTcp);
    EXPECT_EQ(direct.fallbackBind, list.fallbackBind);
    EXPECT_EQ(direct.addrReuse, list.addrReuse);
    EXPECT_EQ(direct.resolver, list.resolver);
    EXPECT_EQ(direct.netDialer, list.netDialer);
  }
}

TEST(Base, DefaultsAndJSON) {
  BaseOption o;
  o.Name = "n";
  o.Addr = "example.com:443";
  o.Type = constant::AdapterType::Socks5;
  o.ProviderName = "p";
  o.XUDP = true;
  auto b = NewBase(o);
  auto [js, jsErr] = b->AsJSON();
  ASSERT_FALSE(jsErr);
  auto j = nlohmann::json::parse(js);
  // Exactly type and id: the name, address and provider set above must not leak into this JSON
  // form.
  ASSERT_EQ(j.size(), 2u);
  EXPECT_EQ(j["type"], "Socks5");
  // The text form of a UUID: 32 hex digits and 4 hyphens make 36 characters.
  EXPECT_EQ(j["id"].get<std::string>().size(), 36u);
  EXPECT_EQ(js.find("\"id\""), 1u);  // sorted keys
  auto info = b->ProxyInfo();
  EXPECT_TRUE(info.XUDP);
  EXPECT_EQ(info.ProviderName, "p");
  EXPECT_EQ(info.DialerProxy, "");
  // The base speaks no protocol of its own, so an outbound that overrides neither call answers
  // with an error instead of an empty connection.
  auto d = RunTask(b->DialContext(Context::Background(), testing::Dest("a.b:1")));
  EXPECT_EQ(d.err().Text(), "no support");
  auto l = RunTask(b->ListenPacketContext(Context::Background(), testing::Dest("a.b:1", true)));
  EXPECT_EQ(l.err().Text(), "no support");
  // The same options give a new id on each call, so an id tells instances apart, not
  // configurations.
  EXPECT_NE(NewBase(o)->Id(), b->Id());
}

// The expected layout is a type byte, the address, then the port with its high byte first: 443 is
// 0x01BB and comes out as 01 BB. A host is type 3 with a length byte before the name, so "a.b"
// becomes 03 03 61 2E 62.
TEST(Base, SerializesSocksAddr) {
  auto hex = [](const std::vector<std::uint8_t>& v) {
    std::string s;
    // Room for two hex digits, the space and the terminating zero.
    char buf[4];
    for (auto x : v) {
      std::snprintf(buf, sizeof buf, "%02X ", x);
      s += buf;
    }
    // Drops the trailing space; the test for empty is needed because pop_back on an empty string
    // is undefined.
    if (!s.empty()) s.pop_back();
    return s;
  };
  constant::Metadata m;
  m.Host = "a.b";
  m.DstPort = 443;
  EXPECT_EQ(hex(serializesSocksAddr(m)), "03 03 61 2E 62 01 BB");
  constant::Metadata v4;
  v4.DstIP = asio::ip::make_address("1.2.3.4");
  v4.DstPort = 80;
  EXPECT_EQ(hex(serializesSocksAddr(v4)), "01 01 02 03 04 00 50");
  // With neither host nor IP the result is still well formed: a host of length 0 and port 0.
  constant::Metadata none;
  EXPECT_EQ(hex(serializesSocksAddr(none)), "03 00 00 00");
  constant::Metadata v6;
  // An IPv4-mapped address stays IPv6 and isn't shortened to four bytes: 1 type byte, 16 address
  // bytes and 2 port bytes make 19.
  v6.DstIP = asio::ip::make_address("::ffff:1.2.3.4");
  v6.DstPort = 1;
  EXPECT_EQ(serializesSocksAddr(v6).size(), 19u);
  EXPECT_EQ(serializesSocksAddr(v6)[0], 4);
  constant::Metadata longHost;
  // The length must fit in one byte, so 255 is the longest host. One character more gives an empty
  // result, not a cut or wrapped length.
  longHost.Host = std::string(256, 'a');
  EXPECT_TRUE(serializesSocksAddr(longHost).empty());
}

TEST(Base, RemoteDestination) {
  // A direct connection reports the peer's IP.
  testing::HttpServer server;
  auto direct = NewDirect();
  auto d = RunTask(direct->DialContext(Context::Background(),
                                       testing::Dest("127.0.0.1:" + std::to_string(server.Port()))));
  ASSERT_FALSE(d.err()) << d.err().Text();
  auto* c = net::FindCapability<constant::Connection>(d.value().get());
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->RemoteDestination(), "127.0.0.1");
  EXPECT_EQ(c->Chains().Names, std::vector<std::string>{"DIRECT"});
  d.value()->Close();

  // Without a remote address the outbound's server host stands in.
  BaseOption o;
  o.Name = "x";
  o.Addr = "proxy.example:1080";
  auto base = NewBase(o);
  // The no-op connection has no remote address to report, so the host part of Addr is used and its
  // port, 1080, is dropped.
  auto wrapped = NewConn(NewNopConn(), *base);
  EXPECT_EQ(wrapped->RemoteDestination(), "proxy.example");
}

TEST(Base, PacketConnsHaveDistinctLocalAddrs) {
  BaseOption o;
  o.Name = "out";
  auto base = NewBase(o);
  auto a = NewPacketConn(NewNopPacketConn(), base);
  auto b = NewPacketConn(NewNopPacketConn(), base);
  EXPECT_EQ(a->LocalAddr().Network(), "out");
  // Both wrap the same kind of no-op connection and share a raw address, yet their text forms
  // differ. Code that keys on the text can therefore keep two packet connections of one outbound
  // apart.
  EXPECT_NE(a->LocalAddr().String(), b->LocalAddr().String());
  EXPECT_EQ(a->LocalAddr().RawAddr(), b->LocalAddr().RawAddr());
  EXPECT_EQ(a->RemoteDestination(), "");
}

// An outbound that counts its closes; each fails with err when it is set.
class CountingOutbound final : public Base {
 public:
  // In the initializer the inner err is the parameter, which hides the member of the same name.
  explicit CountingOutbound(BaseOption o, Error err = {}) : Base(std::move(o)), err(std::move(err)) {}
  Error Close() override {
    ++closes;
    return err;
  }
  Task<constant::DialResult> DialContext(ContextPtr, MetadataPtr) override {
    co_return constant::DialResult{NewConn(NewNopConn(), *this), {}};
  }
  Error err;
  int closes = 0;
};

struct CloseCase {
  const char* what;
  Error err;
};
// Both AutoClose tests walk this list, so the failing and the clean close are held to the same
// rules whether the close is explicit or comes from the last owner.
const std::vector<CloseCase>& CloseCases() {
  static const std::vector<CloseCase> cases = {{"a close without error", {}},
                                               {"a close that fails", Error::New("device busy")}};
  return cases;
}

// An explicit Close hands its caller the error, the same one every time;
// the caller has it, so nothing is logged.
TEST(AutoClose, ClosesOnceAndEveryCloseReturnsItsError) {
  log::testing::Recorder rec;
  for (const auto& c : CloseCases()) {
    SCOPED_TRACE(c.what);
    BaseOption o;
    o.Name = "c";
    auto inner = std::make_shared<CountingOutbound>(o, c.err);
    auto ac = NewAutoCloseProxyAdapter(inner);
    EXPECT_EQ(ac->Close().Text(), c.err.Text());
    EXPECT_EQ(ac->Close().Text(), c.err.Text());
    // The second Close got its result from the wrapper: the inner outbound was reached once.
    // Dropping the wrapper afterwards must not close it again either.
    EXPECT_EQ(inner->closes, 1);
    ac.reset();
    EXPECT_EQ(inner->closes, 1);
  }
  EXPECT_TRUE(rec.Warnings().empty());
}

// The close of the last owner has no caller: its error is logged once, at
// warning level, with the outbound's name.
TEST(AutoClose, ConnectionKeepsTheOutboundOpenAndItsCloseErrorIsLogged) {
  log::testing::Recorder rec;
  for (const auto& c : CloseCases()) {
    SCOPED_TRACE(c.what);
    BaseOption o;
    o.Name = "c";
    auto inner = std::make_shared<CountingOutbound>(o, c.err);
    auto ac = NewAutoCloseProxyAdapter(inner);
    auto r = RunTask(ac->DialContext(Context::Background(), testing::Dest("a.b:1")));
    ASSERT_FALSE(r.err());
    ac.reset();  // the configuration is gone
    EXPECT_EQ(inner->closes, 0);
    // The connection is released, not closed. Letting go of the last reference closes the outbound
    // within this statement, which is why the count can be read on the next line.
    r.value().reset();  // and now its last connection
    EXPECT_EQ(inner->closes, 1);
    std::vector<std::string> want;
    if (c.err) want.push_back("Closing outdated proxy [c] failed: device busy");
    EXPECT_EQ(rec.Warnings(), want);
  }
}

TEST(Base, ResolveUDPAddr) {
  // Ports are parsed as 16 bits, so 70000 is over the limit of 65535. The second address has no
  // port at all and must fail as well.
  auto bad = RunTask(resolveUDPAddr(Context::Background(), "udp", "127.0.0.1:70000", constant::DNSPrefer{}));
  EXPECT_EQ(bad.err().Text(), "strconv.ParseUint: parsing \"70000\": value out of range");
  auto split = RunTask(resolveUDPAddr(Context::Background(), "udp", "127.0.0.1", constant::DNSPrefer{}));
  EXPECT_TRUE(split.err());
  auto ok = RunTask(resolveUDPAddr(Context::Background(), "udp", "127.0.0.1:53", constant::DNSPrefer{}));
  ASSERT_FALSE(ok.err()) << ok.err().Text();
  EXPECT_EQ(ok.value().String(), "127.0.0.1:53");
}

TEST(Base, ResolveUDPFillsTheDestination) {
  // The names are answered here: the test asks no name service outside.
  resolver::OsResolver.Store(std::make_shared<ostrel::testing::FakeResolver>(
      std::map<std::string, std::vector<resolver::IPAddr>>{{"localhost", {asio::ip::make_address("127.0.0.1")}}}));
  // The resolver is global to the process. The destructor clears it even when an ASSERT leaves the
  // test early, so later tests don't get the fake answers.
  struct Restore {
    ~Restore() { resolver::OsResolver.Store(nullptr); }
  } restore;
  auto b = NewBase(BaseOption{});
  auto m = testing::Dest("localhost:53", true);
  ASSERT_FALSE(RunTask(b->ResolveUDP(Context::Background(), m)));
  ASSERT_TRUE(m->DstIP.has_value());
  EXPECT_TRUE(m->DstIP->is_loopback());
  // This name isn't in the fake's table. The check looks only at how the text starts, as the
  // resolver's own reason follows the prefix.
  auto bad = testing::Dest("no-such-host.invalid:53", true);
  Error e = RunTask(b->ResolveUDP(Context::Background(), bad));
  EXPECT_EQ(e.Text().rfind("can't resolve ip: ", 0), 0u) << e.Text();
}

// Hands out one scripted stream per dial, or the given error.
class ScriptDialer final : public constant::Dialer {
 public:
  Task<constant::DialResult> DialContext(ContextPtr, std::string network, std::string address) override {
    // Recorded before the failure check, so failed dials are seen too.
    dialed.push_back(network + " " + address);
    if (fail) co_return constant::DialResult{nullptr, fail};
    last = std::make_shared<ostrel::testing::ScriptConn>();
    co_return constant::DialResult{last, {}};
  }
  Task<constant::ListenPacketResult> ListenPacket(ContextPtr, std::string, std::string, constant::AddrPort) override {
    co_return constant::ListenPacketResult{nullptr, Error::New("no packets")};
  }
  Error fail;
  std::vector<std::string> dialed;
  // Shared with the caller of the dial, so a test can still inspect the stream after the outbound
  // has let go of it. Stays null when the dial fails.
  std::shared_ptr<ostrel::testing::ScriptConn> last;
};

// A protocol whose handshake writes the destination, or fails.
class ToyStream final : public StreamOutbound {
 public:
  ToyStream(BaseOption b, const BasicOption& o) : StreamOutbound(std::move(b), o) {}
  Task<StreamResult> StreamConnContext(ContextPtr, net::ConnPtr c, const constant::Metadata& m) override {
    // Returns without closing c: after a failed handshake the stream is left to StreamOutbound,
    // and the test below checks that it gets closed.
    if (handshakeErr) co_return StreamResult{nullptr, handshakeErr};
    std::string dest = m.RemoteAddress();
    co_await c->Write(std::as_bytes(std::span(dest)));
    co_return StreamResult{net::NewRefConn(c, nullptr), {}};
  }
  Error handshakeErr;
};

// A dial error is wrapped with the server's address, while a handshake error reaches the caller
// unchanged.
TEST(StreamOutbound, DialsRunsTheHandshakeAndClosesOnFailure) {
  struct Case {
    const char* name;
    Error dialErr, handshakeErr;
    std::string wantErr;  // empty: the dial succeeds
  } cases[] = {
      {"ok", {}, {}, ""},
      {"dial fails", Error::New("refused"), {}, "10.0.0.1:80 connect error: refused"},
      {"handshake fails", {}, Error::New("bad reply"), "bad reply"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = std::make_shared<ScriptDialer>();
    d->fail = c.dialErr;
    BasicOption o;
    // The dialer given here is the one used, although DialerProxy names a proxy that doesn't exist
    // in this test; the name only has to show up in ProxyInfo.
    o.DialerForAPI = d;
    o.DialerProxy = "hop";
    auto p = std::make_shared<ToyStream>(o.Base("toy", "10.0.0.1:80", AdapterType::Http), o);
    p->handshakeErr = c.handshakeErr;
    EXPECT_EQ(p->ProxyInfo().DialerProxy, "hop");

    constant::DialResult r = RunTask(p->DialContext(Context::Background(), ostrel::testing::Dest("example.com:443")));
    // The stream goes to the proxy server. The real destination, example.com:443, travels inside
    // the handshake and is checked in the written bytes below.
    EXPECT_EQ(d->dialed, std::vector<std::string>{"tcp 10.0.0.1:80"});
    if (!c.wantErr.empty()) {
      EXPECT_EQ(r.value(), nullptr);
      EXPECT_EQ(r.err().Text(), c.wantErr);
      // There is a stream to look at only when the dial itself went through, that is in the
      // handshake case.
      if (d->last) {
        EXPECT_TRUE(d->last->closed);  // no stream left open
      }
      continue;
    }
    ASSERT_FALSE(r.err()) << r.err().Text();
    EXPECT_EQ(d->last->written, "example.com:443");
    EXPECT_FALSE(d->last->closed);
    auto* chain = dynamic_cast<constant::Connection*>(r.value().get());
    ASSERT_NE(chain, nullptr);
    EXPECT_EQ(chain->Chains().Names, std::vector<std::string>{"toy"});
    // Closing the outer connection has to reach the scripted stream through the wrappers around
    // it.
    r.value()->Close();
    EXPECT_TRUE(d->last->closed);
  }
}

}  // namespace
}  // namespace ostrel::outbound
