/*
 * Tests the DNS clients: plain UDP and TCP, fixed response codes, the wrappers that block record
 * types or add a client subnet, and the client that follows the system's servers. A local
 * FakeDnsServer plays the upstream where real exchanges are needed and counts queries per
 * transport, while Echo sits beneath the wrappers to show what they let through. RunTask runs each
 * exchange to its end, so the checks after it see the finished result.
 */
#include <gtest/gtest.h>

#include "core/kernel/common/tests/run_task.hpp"
#include "core/kernel/dns/client/client.hpp"
#include "core/kernel/dns/resolver/resolver.hpp"
#include "core/kernel/dns/tests/fake_dns.hpp"
#include "core/kernel/dns/tests/runtime_env.hpp"
#include "core/kernel/dns/tests/samples.hpp"
#include "core/kernel/dns/tests/upstream_util.hpp"

namespace ostrel::dns {
namespace {

using namespace dnstest;
using ostrel::testing::RunTask;
namespace ip = boost::asio::ip;

dnsmsg::Msg TypedQuery(const std::string& name, std::uint16_t type) {
  dnsmsg::Msg q;
  q.SetQuestion(name, type);
  return q;
}


// Records what reached it and answers with the request marked as a reply.
class Echo final : public Client {
 public:
  std::string Address() override { return "echo://"; }
  // Adds an A and an AAAA answer plus an AAAA in the additional section whatever was asked, so a
  // test can see which records a wrapper removes from each section.
  Task<MsgResult> ExchangeContext(ContextPtr, dnsmsg::Msg m) override {
    ++calls;
    last = m;
    dnsmsg::Msg r = m;
    r.response = true;
    r.answer.push_back(dnsmsg::samples::Rec(m.question[0].name, dnsmsg::TypeA, 5, dnsmsg::A{}));
    r.answer.push_back(dnsmsg::samples::Rec(m.question[0].name, dnsmsg::TypeAAAA, 5, dnsmsg::AAAA{}));
    r.additional.push_back(dnsmsg::samples::Rec(m.question[0].name, dnsmsg::TypeAAAA, 5, dnsmsg::AAAA{}));
    co_return MsgResult{r, {}};
  }
  void ResetConnection() override {}
  int calls = 0;
  dnsmsg::Msg last;
};

TEST(DnsPlainClient, TruncatedUdpRetriesOverTcpOnce) {
  FakeDnsServer up([](const dnsmsg::Msg& q, bool tcp) {
    dnsmsg::Msg r = ReplyA(q, {tcp ? "192.0.2.2" : "192.0.2.1"});
    r.truncated = true;  // even over TCP: that reply is returned as it is
    return r;
  });
  auto c = One(Server("", up.Addr()));
  ASSERT_TRUE(c);
  EXPECT_EQ(c->Address(), "udp://" + up.Addr());
  auto res = RunTask(c->ExchangeContext(Context::Background(), TypedQuery("big.test.", dnsmsg::TypeA)));
  ASSERT_FALSE(res.err()) << res.err().Text();
  EXPECT_EQ(MsgToIP(res.value())[0].to_string(), "192.0.2.2");
  EXPECT_EQ(up.UdpQueries(), 1);
  EXPECT_EQ(up.TcpQueries(), 1);

  // A client set to TCP starts there: the TCP count goes from 1 to 2 while the UDP count stays at
  // 1.
  auto tcp = One(Server("tcp", up.Addr()));
  EXPECT_EQ(tcp->Address(), "tcp://" + up.Addr());
  auto viaTcp = RunTask(tcp->ExchangeContext(Context::Background(), TypedQuery("big.test.", dnsmsg::TypeA)));
  ASSERT_FALSE(viaTcp.err());
  EXPECT_TRUE(viaTcp.value().truncated);
  EXPECT_EQ(up.TcpQueries(), 2);
  EXPECT_EQ(up.UdpQueries(), 1);
}

// Here size alone has to cause the switch to TCP, as the UDP reply carries no truncated flag.
// Three answers instead of 400 prove that the TCP reply was used.
TEST(DnsPlainClient, UdpAnswerAboveTheReadLimitGoesOverTcp) {
  FakeDnsServer up([](const dnsmsg::Msg& q, bool tcp) {
    std::vector<std::string> many;
    // The remainder keeps the last octet between 1 and 250: i = 249 gives 250, i = 250 starts
    // again at 1.
    for (int i = 0; i < (tcp ? 3 : 400); ++i) many.push_back("192.0.2." + std::to_string(i % 250 + 1));
    return ReplyA(q, many);  // over UDP: about 6400 bytes, no truncated flag
  });
  auto c = One(Server("udp", up.Addr()));
  auto t0 = Clock::now();
  auto res = RunTask(c->ExchangeContext(Context::Background(), TypedQuery("huge.test.", dnsmsg::TypeA)));
  ASSERT_FALSE(res.err()) << res.err().Text();
  EXPECT_EQ(res.value().answer.size(), 3u);
  EXPECT_EQ(up.TcpQueries(), 1);
  // The time bound shows that the client moved on to TCP quickly instead of waiting for a UDP
  // reply it could use.
  EXPECT_LT(Clock::now() - t0, std::chrono::seconds(4));
}

// Covers four ways to get no usable answer: a reply with the wrong id, a context that runs out,
// one cancelled beforehand, and a refused connection.
TEST(DnsPlainClient, ForgedAndLateAnswersAndContextEnd) {
  FakeDnsServer up([](const dnsmsg::Msg& q, bool) -> std::optional<dnsmsg::Msg> {
    if (q.question[0].name == "silent.test.") return std::nullopt;
    dnsmsg::Msg r = ReplyA(q, {"192.0.2.1"});
    // Flipping the lowest bit guarantees an id that differs from the query's, whatever that id is.
    if (q.question[0].name == "forged.test.") r.id ^= 1;  // not our answer
    return r;
  });
  auto c = One(Server("udp", up.Addr()));
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::milliseconds(300));
  auto t0 = Clock::now();
  auto res = RunTask(c->ExchangeContext(ctx, TypedQuery("forged.test.", dnsmsg::TypeA)));
  // The mismatched reply must be ignored, not returned or reported, so the exchange ends with the
  // 300 ms deadline.
  EXPECT_TRUE(res.err().Is(errors::ContextDeadline())) << res.err().Text();
  EXPECT_LT(Clock::now() - t0, std::chrono::seconds(4));
  cancel();

  auto [ctx2, cancel2] = Context::WithCancel(Context::Background());
  // Cancelled before the exchange starts; with a server that stays silent, only the context can
  // end it.
  cancel2();
  auto done = RunTask(c->ExchangeContext(ctx2, TypedQuery("silent.test.", dnsmsg::TypeA)));
  EXPECT_TRUE(done.err());

  // Nothing is expected to listen on this port, so the dial itself fails and the error must reach
  // the caller.
  auto refused = One(Server("tcp", "127.0.0.1:" + std::to_string(FreePort())));
  auto dial = RunTask(refused->ExchangeContext(Context::Background(), TypedQuery("x.test.", dnsmsg::TypeA)));
  EXPECT_TRUE(dial.err());
}

// Checks the client that answers with a fixed code and needs no server, then the address text of
// the other kinds.
TEST(DnsClients, FixedAnswersAndUnavailableKinds) {
  auto c = One(Server("rcode", "name_error"));
  EXPECT_EQ(c->Address(), "rcode://name_error");
  auto q = TypedQuery("x.test.", dnsmsg::TypeA);
  auto res = RunTask(c->ExchangeContext(Context::Background(), q));
  EXPECT_TRUE(res.value().response);
  EXPECT_EQ(res.value().rcode, dnsmsg::RcodeNameError);
  // Even a fixed answer must carry the query's id, or the asker could not match it.
  EXPECT_EQ(res.value().id, q.id);
  EXPECT_EQ(NewRCodeClient("bogus").err().Text(), "unsupported RCode type: bogus");
  // An unsupported server is left out of the list, so one bad entry yields an empty result here
  // and not a failure.
  EXPECT_TRUE(Transform({Server("rcode", "bogus")}, nullptr).empty());

  // DNS over QUIC is a client of its own now.
  EXPECT_TRUE(One(Server("quic", "example.test:853")));
  // The address names the server once, also when it is a whole URL.
  struct Named {
    const char* net;
    const char* addr;
    const char* address;
  };
  const Named named[] = {
      {"https", "https://doh.pub:443/dns-query", "https://doh.pub:443/dns-query"},
      {"https", "http://10.0.0.1:80/dns-query", "http://10.0.0.1:80/dns-query"},
      {"tls", "dot.pub:853", "tls://dot.pub:853"},
      {"quic", "dns.adguard.com:853", "quic://dns.adguard.com:853"},
      {"dhcp", "eth0", "dhcp://eth0"},
  };
  // Only Address() is called, so no query goes out to the servers named in the table.
  for (const auto& n : named) EXPECT_EQ(One(Server(n.net, n.addr))->Address(), n.address) << n.addr;
}

// Each case pairs one parameter with a query type and says whether that query must be stopped
// before the wrapped client.
TEST(DnsClients, DisabledTypes) {
  struct Case {
    std::map<std::string, std::string> params;
    std::uint16_t qtype;
    bool blocked;
  };
  // The value must be exactly "true": "True" and "false" block nothing. A type can also be given
  // by number, 65 being HTTPS, and a suffix that is not a number is ignored.
  std::vector<Case> cases = {
      {{{"disable-ipv6", "true"}}, dnsmsg::TypeAAAA, true},
      {{{"disable-ipv6", "True"}}, dnsmsg::TypeAAAA, false},
      {{{"disable-ipv4", "true"}}, dnsmsg::TypeA, true},
      {{{"disable-qtype-65", "true"}}, dnsmsg::TypeHTTPS, true},
      {{{"disable-qtype-abc", "true"}}, dnsmsg::TypeHTTPS, false},
      {{{"disable-qtype-65", "false"}}, dnsmsg::TypeHTTPS, false},
  };
  for (auto& c : cases) {
    auto echo = std::make_shared<Echo>();
    ClientPtr w = WarpClientWithDisableTypes(echo, c.params);
    // When no parameter takes effect the same pointer comes back, so an unaffected client gains no
    // extra layer.
    EXPECT_EQ(w != echo, c.blocked) << c.params.begin()->first << "=" << c.params.begin()->second;
    auto q = TypedQuery("t.test.", c.qtype);
    auto r = RunTask(w->ExchangeContext(Context::Background(), q));
    ASSERT_FALSE(r.err());
    // A blocked query is answered with an empty success, not an error, and the wrapped client is
    // never called.
    if (c.blocked) {
      EXPECT_EQ(echo->calls, 0);
      EXPECT_TRUE(r.value().answer.empty());
      EXPECT_EQ(r.value().rcode, dnsmsg::RcodeSuccess);
    } else {
      EXPECT_EQ(echo->calls, 1);
    }
  }
  // Answers lose records of the disabled types in every section.
  auto echo = std::make_shared<Echo>();
  ClientPtr w = WarpClientWithDisableTypes(echo, {{"disable-ipv6", "true"}});
  auto r = RunTask(w->ExchangeContext(Context::Background(), TypedQuery("t.test.", dnsmsg::TypeA)));
  // Echo sent three records; the AAAA answer and the AAAA in the additional section are gone and
  // only the A record is left.
  ASSERT_EQ(r.value().answer.size(), 1u);
  EXPECT_EQ(r.value().answer[0].type, dnsmsg::TypeA);
  EXPECT_TRUE(r.value().additional.empty());
}

TEST(DnsClients, ClientSubnet) {
  // Returns the client subnet of a message, or nothing when the OPT record, the option or a
  // decodable value is missing.
  auto subnetOf = [](const dnsmsg::Msg& m) {
    const dnsmsg::RR* opt = m.Opt();
    if (!opt || !opt->As<dnsmsg::OPT>()) return std::optional<dnsmsg::ClientSubnet>();
    const auto* o = opt->As<dnsmsg::OPT>()->Find(dnsmsg::EdnsClientSubnet);
    if (!o) return std::optional<dnsmsg::ClientSubnet>();
    auto [cs, err] = dnsmsg::ClientSubnet::Decode(*o);
    if (err) return std::optional<dnsmsg::ClientSubnet>();
    return std::optional<dnsmsg::ClientSubnet>(cs);
  };
  {
    auto echo = std::make_shared<Echo>();
    // A bare address counts as a full-length prefix, here 128 bits for IPv6.
    ClientPtr w = WarpClientWithEdns0Subnet(echo, {{"ecs", "2001:db8::1"}});
    ASSERT_NE(w, echo);
    auto q = TypedQuery("e.test.", dnsmsg::TypeA);
    (void)RunTask(w->ExchangeContext(Context::Background(), q));
    auto cs = subnetOf(echo->last);
    ASSERT_TRUE(cs);
    EXPECT_EQ(cs->sourcePrefix, 128);
    EXPECT_EQ(cs->address.to_string(), "2001:db8::1");
    EXPECT_EQ(q.Opt(), nullptr);  // the caller's message is untouched
  }
  {
    auto echo = std::make_shared<Echo>();
    // An unreadable value and a missing one both return the client itself, unwrapped.
    EXPECT_EQ(WarpClientWithEdns0Subnet(echo, {{"ecs", "not-an-address"}}), echo);
    EXPECT_EQ(WarpClientWithEdns0Subnet(echo, {}), echo);
  }
  // An existing subnet stays unless overriding is asked for; the option goes
  // into the OPT record that is there, even when another record follows it.
  for (bool override_ : {false, true}) {
    auto echo = std::make_shared<Echo>();
    std::map<std::string, std::string> params{{"ecs", "198.51.100.0/24"}};
    if (override_) params["ecs-override"] = "true";
    ClientPtr w = WarpClientWithEdns0Subnet(echo, params);
    auto q = TypedQuery("e.test.", dnsmsg::TypeA);
    q.additional.push_back(dnsmsg::samples::OptRecord(1232, {dnsmsg::samples::Subnet("192.0.2.0", 24)}));
    q.additional.push_back(dnsmsg::samples::Rec("e.test.", dnsmsg::TypeA, 1, dnsmsg::A{}));
    (void)RunTask(w->ExchangeContext(Context::Background(), q));
    auto cs = subnetOf(echo->last);
    ASSERT_TRUE(cs);
    EXPECT_EQ(cs->address.to_string(), override_ ? "198.51.100.0" : "192.0.2.0");
    int opts = 0;
    for (const auto& rr : echo->last.additional) opts += rr.type == dnsmsg::TypeOPT;
    // A second OPT record would make the message invalid, so the option has to go into the
    // existing one in both rounds.
    EXPECT_EQ(opts, 1);
  }
  dnsmsg::Msg fresh = TypedQuery("f.test.", dnsmsg::TypeA);
  // With overriding off the subnet is still set, because the message has none yet. The OPT record
  // is created on the way and owned by the root name.
  EXPECT_TRUE(SetEdns0Subnet(fresh, 24, ip::make_address("203.0.113.7"), false));
  ASSERT_NE(fresh.Opt(), nullptr);
  EXPECT_EQ(fresh.Opt()->name, ".");
  std::vector<std::uint8_t> wire;
  ASSERT_FALSE(fresh.Pack(wire));
  dnsmsg::Msg back;
  ASSERT_FALSE(back.Unpack(wire));
  EXPECT_EQ(subnetOf(back)->address.to_string(), "203.0.113.0");  // cut to the prefix on the wire
}

// Walks one client through a changing server list, an emptied list and a read error, then checks a
// second client that has fall-back servers.
TEST(DnsSystemClient, FollowsTheMachinesServers) {
  FakeDnsServer up([](const dnsmsg::Msg& q, bool) { return ReplyA(q, {"192.0.2.9"}); });
  std::vector<std::string> servers = {"127.0.0.1"};
  Error readErr;
  // The reader captures servers and readErr by reference, so later assignments in the test show up
  // at the next refresh. Both are declared before the client and therefore outlive it.
  auto sc = std::make_shared<SystemClient>(std::vector<ClientPtr>{}, [&]() -> errors::Result<std::vector<std::string>> {
    if (readErr) return readErr;
    return {servers, {}};
  });
  auto [list, err] = sc->getDnsClients();
  ASSERT_EQ(list.size(), 1u);
  // The list holds bare addresses; port 53 and the UDP scheme are added when the clients are made.
  EXPECT_EQ(sc->Address(), "system(udp://127.0.0.1:53)");

  // Gone from the list: no longer asked after the first refresh without it,
  // dropped at the 14th.
  servers = {"127.0.0.2"};
  // Makes the next getDnsClients read the list again at once, so the test need not wait for a
  // refresh to fall due.
  sc->ExpireForTest();
  auto after = sc->getDnsClients().value();
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0]->Address(), "udp://127.0.0.2:53");
  servers = {};
  // Twenty refreshes go past the 14th, so by the end both servers must be gone.
  for (int i = 0; i < 20; ++i) {
    sc->ExpireForTest();
    (void)sc->getDnsClients();
  }
  EXPECT_TRUE(sc->getDnsClients().value().empty());

  // Without servers: the fall-backs, or the read error.
  readErr = Error::New("no adapters");
  sc->ExpireForTest();
  auto [none, e2] = sc->getDnsClients();
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(e2.Text(), "no adapters");
  // The read error also reaches a caller that merely sends a query, so the reason for the failure
  // is not lost.
  auto failed = RunTask(sc->ExchangeContext(Context::Background(), TypedQuery("x.test.", dnsmsg::TypeA)));
  EXPECT_EQ(failed.err().Text(), "no adapters");

  // With a reader that always fails, the query must go to the fall-back server, and the address
  // text says that the defaults are in use.
  auto fallback = Transform({Server("", up.Addr())}, nullptr);
  auto withDefault = std::make_shared<SystemClient>(fallback, []() -> errors::Result<std::vector<std::string>> {
    return Error::New("down");
  });
  EXPECT_EQ(withDefault->Address(), "system[defaultNS](udp://" + up.Addr() + ")");
  auto ok = RunTask(withDefault->ExchangeContext(Context::Background(), TypedQuery("x.test.", dnsmsg::TypeA)));
  ASSERT_FALSE(ok.err()) << ok.err().Text();
  EXPECT_EQ(MsgToIP(ok.value())[0].to_string(), "192.0.2.9");
}

TEST(DnsSystemClient, ResolvConf) {
  auto [out, err] = ParseResolvConf("# comment\nnameserver 10.0.0.1\nnameserver fec0::1\nsearch x\nnameserver 10.0.0.1\n"
                                    "nameserver fe80::1%eth0\nnameserver bogus\n");
  EXPECT_EQ(out, (std::vector<std::string>{"10.0.0.1", "fe80::1%eth0"}));
}

// Parameters and the proxy name both count in the comparison. b is reset to a in between, so that
// each difference is tested alone.
TEST(DnsClients, NameServerEqual) {
  NameServer a = Server("", "1.1.1.1:53", {{"ecs", "1.2.3.0/24"}});
  NameServer b = a;
  EXPECT_TRUE(NameServerEqual(a, b));
  b.Params["x"] = "y";
  EXPECT_FALSE(NameServerEqual(a, b));
  b = a;
  b.ProxyName = "RULES";
  EXPECT_FALSE(NameServerEqual(a, b));
}

}  // namespace
}  // namespace ostrel::dns
