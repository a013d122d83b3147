/*
 * Runs DNS queries through the service chain (hosts table, enhancer, resolver) and through the
 * server that exposes it on UDP and TCP. The DnsChainTest cases call the service directly, with a
 * scripted upstream that counts what reaches it; the DnsServerTest cases start the server with
 * ReCreateServer or ApplyDNS and probe it with dig or raw sockets. The hosts table, the active
 * enhancer and the running server are process-wide, so the fixtures reset them in TearDown, and a
 * test that installs further slots has to empty them itself.
 */
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <set>
#include <thread>

#include "core/kernel/common/tests/run_task.hpp"
#include "core/kernel/component/resolver/host.hpp"
#include "core/kernel/dns/dns.hpp"
#include "core/kernel/dns/tests/fake_dns.hpp"
#include "core/kernel/dns/tests/runtime_env.hpp"
#include "core/kernel/dns/tests/upstream_util.hpp"
#include "core/kernel/log/log.hpp"
#include "core/kernel/tunnel/front.hpp"
#include "core/kernel/tunnel/tunnel.hpp"
#include "testsupport/netns.hpp"

namespace ostrel::dns {
namespace {

using namespace dnstest;
using ostrel::testing::RunTask;
namespace ip = boost::asio::ip;

// Only the address is set and the other fields keep their defaults; the fake server and dnsmasq
// are both reached this way.
NameServer Plain(const std::string& addr) {
  NameServer ns;
  ns.Addr = addr;
  return ns;
}

// Pairs the reply with the label left in the DNS context, which tells which stage answered:
// "fakeip", "host" or "raw" in these tests.
struct Served {
  resolver::MsgResult res;
  std::string type;
};

// The parameters are taken by value so that they live in the coroutine frame and outlast the
// caller's temporaries. The type is read after the await, because the label is set while the query
// is being served.
Task<Served> Serve(ServicePtr s, std::string name, std::uint16_t qtype) {
  dnsmsg::Msg q;
  q.SetQuestion(std::move(name), qtype);
  auto ctx = constant::DNSContext::New(Context::Background());
  resolver::MsgResult r = co_await s->ServeMsgWith(ctx, q);
  co_return Served{std::move(r), ctx->Type()};
}

// Records without an address give no text: the CNAME plus A answer for alias.test comes out as one
// entry.
std::vector<std::string> AnswerTexts(const dnsmsg::Msg& m) {
  std::vector<std::string> out;
  for (const auto& i : MsgToIP(m)) out.push_back(i.to_string());
  return out;
}

// EXPECT is used because ASSERT expands to a bare return, which does not compile in a function
// that returns a value. A bad range is therefore recorded as a failure and the function still goes
// on.
fakeip::PoolPtr Pool(const char* range) {
  auto [p, perr] = constant::ParsePrefix(range);
  EXPECT_FALSE(perr);
  auto [pool, err] = fakeip::Pool::New(p, 1000, false);
  EXPECT_FALSE(err);
  return pool;
}

// Holds the upstream, the resolvers built on it and the installed hosts table; each test adds its
// own enhancer and service on top.
class DnsChainTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log::SetLevel(log::LogLevel::SILENT);
    // The script lets a test tell where an answer came from. AAAA gets one fixed address, MX an
    // empty reply, and alias-target.test an address no other name gets. Everything else gets two A
    // records, one of them loopback, to show which addresses the enhancer remembers.
    up = std::make_unique<FakeDnsServer>([](const dnsmsg::Msg& q, bool) -> std::optional<dnsmsg::Msg> {
      const auto& qq = q.question.front();
      if (qq.qtype == dnsmsg::TypeAAAA) return ReplyA(q, {"2001:db8::99"});
      if (qq.qtype == dnsmsg::TypeMX) return ReplyA(q, {});
      if (qq.name == "alias-target.test.") return ReplyA(q, {"198.51.100.77"}, 120);
      return ReplyA(q, {"198.51.100.10", "127.0.0.1"}, 300);
    });
    Config cfg;
    // The fake server has to exist first, since its address goes into the configuration.
    cfg.Main = {Plain(up->Addr())};
    set = NewResolver(cfg);
    trie::DomainTrie<resolver::HostValue> t;
    // An ASSERT in here returns from the lambda only, so a bad entry marks the test as failed but
    // SetUp carries on with the next one.
    auto add = [&](const char* name, std::vector<std::string> texts) {
      auto [v, err] = resolver::NewHostValue(texts);
      ASSERT_FALSE(err) << name;
      ASSERT_FALSE(t.Insert(name, v));
    };
    // Keys have no trailing dot although queries do. Address texts make an entry with addresses,
    // while a name, as for alias.test, makes an alias.
    add("two.test", {"10.0.0.1", "10.0.0.2"});
    add("six.test", {"2001:db8::6"});
    add("alias.test", {"alias-target.test"});
    // The trie is moved into the shared table, so every entry must be added before this line.
    resolver::KernelHosts.Store(std::make_shared<const resolver::Hosts>(std::move(t)));
  }
  // Both slots are process-wide: left in place, they would feed this test's hosts and enhancer to
  // the next one.
  void TearDown() override {
    resolver::KernelHosts.Store(nullptr);
    resolver::ActiveEnhancer.Store(nullptr);
  }

  std::unique_ptr<FakeDnsServer> up;
  ResolversPtr set;
};

TEST_F(DnsChainTest, FakeIPAnswersFromTheRangeAndTheSkipListGetsRealAnswers) {
  auto skipper = std::make_shared<fakeip::Skipper>();
  // The skip list names real.test without the dot and still matches the query for "real.test."
  // below.
  skipper->Host = {std::make_shared<Names>(std::set<std::string>{"real.test"})};
  auto enh = NewEnhancer(false, DNSMode::FakeIP, Pool("198.18.0.1/16"), nullptr, skipper, 0, false);
  auto svc = NewService(set, enh);

  auto fake = RunTask(Serve(svc, "app.test.", dnsmsg::TypeA));
  ASSERT_FALSE(fake.res.err());
  EXPECT_EQ(fake.type, "fakeip");
  ASSERT_EQ(fake.res.value().answer.size(), 1u);
  // The enhancer was created with a TTL of 0, yet the record carries 1: zero is raised to one
  // second.
  EXPECT_EQ(fake.res.value().answer[0].ttl, 1u);
  EXPECT_EQ(AnswerTexts(fake.res.value()), std::vector<std::string>{"198.18.0.4"});
  EXPECT_TRUE(fake.res.value().authoritative && fake.res.value().recursionAvailable && fake.res.value().response);
  // No query went upstream: the fake answer is made locally.
  EXPECT_EQ(up->Queries(), 0);

  // MX has no fake form and goes upstream, which raises the count to 1. The three types in the
  // loop get an empty success without a query, so the count stays at 1. An HTTPS or SVCB record
  // could carry address hints that lead a client around the fake address.
  auto mx = RunTask(Serve(svc, "app.test.", dnsmsg::TypeMX));
  EXPECT_EQ(mx.type, "raw");
  EXPECT_EQ(up->Queries(), 1);
  for (auto t : {dnsmsg::TypeAAAA, dnsmsg::TypeHTTPS, dnsmsg::TypeSVCB}) {
    auto empty = RunTask(Serve(svc, "app.test.", t));
    ASSERT_FALSE(empty.res.err());
    EXPECT_TRUE(empty.res.value().answer.empty());
    EXPECT_EQ(empty.res.value().rcode, dnsmsg::RcodeSuccess);
  }
  EXPECT_EQ(up->Queries(), 1);

  auto real = RunTask(Serve(svc, "real.test.", dnsmsg::TypeA));
  ASSERT_FALSE(real.res.err());
  EXPECT_EQ(real.type, "raw");
  EXPECT_EQ(AnswerTexts(real.res.value()), (std::vector<std::string>{"198.51.100.10", "127.0.0.1"}));
  EXPECT_EQ(enh->FindHostByIP(ip::make_address("198.51.100.10")), std::make_pair(std::string("real.test"), true));
  EXPECT_FALSE(enh->FindHostByIP(ip::make_address("127.0.0.1")).second);  // not global unicast

  EXPECT_TRUE(enh->IsFakeIP(ip::make_address("198.18.0.4")));
  EXPECT_FALSE(enh->IsFakeIP(ip::make_address("198.18.0.1")));    // the gateway
  EXPECT_FALSE(enh->IsFakeIP(ip::make_address("198.18.255.255")));
  EXPECT_TRUE(enh->IsFakeBroadcastIP(ip::make_address("198.18.255.255")));
  EXPECT_TRUE(enh->IsExistFakeIP(ip::make_address("198.18.0.4")));
  EXPECT_FALSE(enh->IsExistFakeIP(ip::make_address("198.18.0.5")));
}

TEST_F(DnsChainTest, AConnectionToAFakeIPIsRoutedByItsName) {
  auto enh = NewEnhancer(false, DNSMode::FakeIP, Pool("198.18.0.1/16"), nullptr, nullptr, 1, false);
  auto svc = NewService(set, enh);
  // The tunnel is given no enhancer; its hooks look in this slot, so the store has to come before
  // preHandleMetadata.
  resolver::ActiveEnhancer.Store(enh);
  auto answer = RunTask(Serve(svc, "Video.Example.test.", dnsmsg::TypeA));
  ASSERT_EQ(AnswerTexts(answer.res.value()).size(), 1u);
  const auto fakeAddr = ip::make_address(AnswerTexts(answer.res.value())[0]);

  auto t = std::make_shared<tunnel::Tunnel>(tunnel::Options{nullptr, std::chrono::seconds(60), false});
  t->SetHooks(tunnel::FrontHooks());
  constant::Metadata m;
  m.NetWork = constant::NetWork::TCP;
  m.Type = constant::Type::HTTP;
  m.DstIP = fakeAddr;
  m.DstPort = 443;
  ASSERT_FALSE(t->preHandleMetadata(m));
  // The fake address is traded for the name it was given to, lower-cased and without the final
  // dot. DstIP is emptied, so what follows works from the name instead of an address that exists
  // nowhere.
  EXPECT_EQ(m.Host, "video.example.test");
  EXPECT_FALSE(m.DstIP.has_value());
  EXPECT_EQ(m.DNSMode, constant::DNSMode::FakeIP);

  // A fake address nobody was given is refused, not dialled.
  constant::Metadata lost;
  lost.NetWork = constant::NetWork::TCP;
  lost.DstIP = ip::make_address("198.18.3.3");
  Error e = t->preHandleMetadata(lost);
  EXPECT_EQ(e.Text(), "fake DNS record 198.18.3.3 missing");
}

TEST_F(DnsChainTest, RedirHostMapsRecentAnswers) {
  // Mapping mode needs no pool, hence the null pointer. Real answers pass through and are
  // remembered, and no address counts as fake.
  auto enh = NewEnhancer(true, DNSMode::Mapping, nullptr, nullptr, nullptr, 0, false);
  auto svc = NewService(set, enh);
  EXPECT_TRUE(enh->MappingEnabled());
  EXPECT_FALSE(enh->IsFakeIP(ip::make_address("198.51.100.10")));
  auto r = RunTask(Serve(svc, "mapped.test.", dnsmsg::TypeA));
  ASSERT_FALSE(r.res.err());
  EXPECT_EQ(enh->FindHostByIP(ip::make_address("198.51.100.10")).first, "mapped.test");
  // With IPv6 on, the first argument, AAAA queries reach the upstream and their answers are mapped
  // like A answers.
  auto r6 = RunTask(Serve(svc, "six-up.test.", dnsmsg::TypeAAAA));
  EXPECT_EQ(enh->FindHostByIP(ip::make_address("2001:db8::99")).first, "six-up.test");

  // A new enhancer takes the mappings over.
  auto next = NewEnhancer(true, DNSMode::Mapping, nullptr, nullptr, nullptr, 0, false);
  // The new enhancer has served nothing, so the name found below can only have come from the old
  // one.
  next->PatchFrom(*enh);
  EXPECT_EQ(next->FindHostByIP(ip::make_address("198.51.100.10")).first, "mapped.test");
}

TEST_F(DnsChainTest, HostsTable) {
  // The last argument turns the hosts table on; the tests above pass false and leave it unused.
  auto enh = NewEnhancer(true, DNSMode::Mapping, nullptr, nullptr, nullptr, 0, true);
  auto svc = NewService(set, enh);

  auto two = RunTask(Serve(svc, "two.test.", dnsmsg::TypeA));
  ASSERT_FALSE(two.res.err());
  EXPECT_EQ(two.type, "host");
  EXPECT_EQ(AnswerTexts(two.res.value()), (std::vector<std::string>{"10.0.0.1", "10.0.0.2"}));
  // Answers from the hosts table carry a fixed TTL of 10 seconds, unlike the 300 and 120 of the
  // fake upstream.
  for (const auto& rr : two.res.value().answer) EXPECT_EQ(rr.ttl, 10u);
  EXPECT_EQ(enh->FindHostByIP(ip::make_address("10.0.0.2")).first, "two.test");
  // A listed name without an IPv6 address gives an empty success and does not fall through: the
  // upstream would have returned 2001:db8::99.
  auto two6 = RunTask(Serve(svc, "two.test.", dnsmsg::TypeAAAA));
  EXPECT_TRUE(two6.res.value().answer.empty());
  EXPECT_EQ(two6.res.value().rcode, dnsmsg::RcodeSuccess);

  // Asked for the CNAME itself, the table answers with the alias target, with the final dot added
  // for the wire.
  auto cname = RunTask(Serve(svc, "alias.test.", dnsmsg::TypeCNAME));
  ASSERT_EQ(cname.res.value().answer.size(), 1u);
  EXPECT_EQ(cname.res.value().answer[0].As<dnsmsg::CNAME>()->target, "alias-target.test.");

  auto viaAlias = RunTask(Serve(svc, "alias.test.", dnsmsg::TypeA));
  ASSERT_FALSE(viaAlias.res.err());
  ASSERT_EQ(viaAlias.res.value().answer.size(), 2u);
  EXPECT_EQ(viaAlias.res.value().answer[0].type, dnsmsg::TypeCNAME);
  EXPECT_EQ(viaAlias.res.value().answer[0].name, "alias.test.");
  EXPECT_EQ(viaAlias.res.value().question[0].name, "alias.test.");
  EXPECT_EQ(AnswerTexts(viaAlias.res.value()), std::vector<std::string>{"198.51.100.77"});
}

TEST_F(DnsChainTest, IPv6OffGivesEmptyAAAAWithoutUpstreamButHostsStillAnswer) {
  // The first argument false turns IPv6 off, and the last one true turns the hosts table on. The
  // hosts stage comes before the IPv6 filter, so six.test is answered while elsewhere.test gets an
  // empty reply.
  auto enh = NewEnhancer(false, DNSMode::Normal, nullptr, nullptr, nullptr, 0, true);
  auto svc = NewService(set, enh);
  EXPECT_FALSE(enh->MappingEnabled());
  auto none = RunTask(Serve(svc, "elsewhere.test.", dnsmsg::TypeAAAA));
  ASSERT_FALSE(none.res.err());
  EXPECT_TRUE(none.res.value().answer.empty());
  EXPECT_EQ(up->Queries(), 0);
  auto six = RunTask(Serve(svc, "six.test.", dnsmsg::TypeAAAA));
  EXPECT_EQ(AnswerTexts(six.res.value()), std::vector<std::string>{"2001:db8::6"});
  EXPECT_FALSE(enh->FindHostByIP(ip::make_address("2001:db8::6")).second);  // normal mode keeps no mapping
}

TEST(DnsService, RequestsWithoutQuestionAndResolverErrors) {
  Config cfg;
  cfg.Main = {RCode("refused")};
  auto svc = NewService(NewResolver(cfg), NewEnhancer(true, DNSMode::Normal, nullptr, nullptr, nullptr, 0, false));
  auto noQ = RunTask(svc->ServeMsg(Context::Background(), dnsmsg::Msg{}));
  // Here the failure is an error, not a message. It is the server that turns it into SERVFAIL, as
  // the end of the bad input test shows.
  EXPECT_EQ(noQ.err().Text(), "at least one question is required");
  auto refused = RunTask(Serve(svc, "r.test.", dnsmsg::TypeA));
  ASSERT_FALSE(refused.res.err());  // a fixed answer is an answer
  EXPECT_EQ(refused.res.value().rcode, dnsmsg::RcodeRefused);
}

// --- the server ------------------------------------------------------------

std::string Dig(int port, const std::string& args) {
  // A single try of three seconds bounds the wait when nothing answers. The error stream is merged
  // in, so a missing status shows up as text in the output and not as a hang.
  return testsupport::Shell("dig @127.0.0.1 -p " + std::to_string(port) + " +tries=1 +time=3 " + args + " 2>&1");
}

// Tests the one server of the process. A failed ASSERT in SetUp keeps the test body from running,
// so a machine without the tools reports which one is missing.
class DnsServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log::SetLevel(log::LogLevel::SILENT);
    ASSERT_TRUE(HaveProgram("dig")) << "dig (dnsutils) is needed";
    ASSERT_TRUE(HaveProgram("dnsmasq")) << "dnsmasq is needed";
  }
  // Stops the server and frees its port even when a test left early through a failed ASSERT.
  void TearDown() override { ReCreateServer("", nullptr); }
};

TEST_F(DnsServerTest, DigIsAnsweredThroughDnsmasq) {
  Dnsmasq upstream;
  ASSERT_TRUE(upstream.Ready());
  Config cfg;
  cfg.Main = {Plain(upstream.Addr())};
  // Both dig and dnsmasq are independent programs, so messages are checked against other
  // implementations of the format and not just against this codec.
  auto svc = NewService(NewResolver(cfg), NewEnhancer(true, DNSMode::Normal, nullptr, nullptr, nullptr, 0, false));
  const int port = FreePort();
  const std::string listen = "127.0.0.1:" + std::to_string(port);
  ReCreateServer(listen, svc);
  ASSERT_TRUE(ServerUdpAddr().IsValid());
  ASSERT_TRUE(ServerTcpAddr().IsValid());
  EXPECT_EQ(Dig(port, "example.test +short"), "10.1.2.3\n");
  EXPECT_EQ(Dig(port, "www.example.test +tcp +short"), "10.1.2.3\n");
  // A refusal by a real upstream counts as a failure and comes out as SERVFAIL, whereas the fixed
  // RCode("refused") answer in the test above is handed through unchanged.
  EXPECT_NE(Dig(port, "unknown.invalid").find("status: SERVFAIL"), std::string::npos);  // dnsmasq refuses

  // The same address again: the sockets stay, the new chain answers.
  const net::Addr before = ServerUdpAddr();
  Config other;
  other.Main = {RCode("name_error")};
  // The upstream knew example.test, so NXDOMAIN shows that the new service is in use behind the
  // unchanged address. A null enhancer is accepted.
  ReCreateServer(listen, NewService(NewResolver(other), nullptr));
  EXPECT_EQ(ServerUdpAddr().String(), before.String());
  EXPECT_NE(Dig(port, "example.test").find("status: NXDOMAIN"), std::string::npos);

  // Port 0, no port, no service: the server is off.
  for (const char* off : {"127.0.0.1:0", "127.0.0.1", ""}) {
    // The service is valid in each round, so it is the address alone that turns the server off.
    ReCreateServer(off, svc);
    EXPECT_FALSE(ServerUdpAddr().IsValid()) << off;
  }
  // The server is already off at this point; this shows that a good address without a service does
  // not start it.
  ReCreateServer(listen, nullptr);
  EXPECT_FALSE(ServerUdpAddr().IsValid());
}

// A port past 65535 keeps the server off instead of wrapping to another.
TEST_F(DnsServerTest, PortsPastTheRangeKeepTheServerOff) {
  Config cfg;
  cfg.Main = {RCode("success")};
  auto svc = NewService(NewResolver(cfg), nullptr);
  const int port = FreePort();
  // Each number fails in its own way. The first two would become the free port itself if cut to 32
  // or 16 bits: with port 40000, the second is 105536, and 105536 - 65536 = 40000. The last one
  // does not fit in 64 bits.
  for (const std::string& p : {std::to_string((std::uint64_t{1} << 32) + port),
                               std::to_string((std::uint64_t{1} << 16) + port), std::string("70000"),
                               std::string("-1"), std::string("99999999999999999999999")}) {
    ReCreateServer("127.0.0.1:" + p, svc);
    EXPECT_FALSE(ServerUdpAddr().IsValid()) << p;
    EXPECT_FALSE(ServerTcpAddr().IsValid()) << p;
  }
  // The counter-check: the same port written plainly does start the server, so it was the number
  // that kept it off above.
  ReCreateServer("127.0.0.1:" + std::to_string(port), svc);
  EXPECT_EQ(ServerUdpAddr().String(), "127.0.0.1:" + std::to_string(port));
}

TEST_F(DnsServerTest, FakeIPThroughTheServer) {
  Config cfg;
  // The resolver can only fail here, so a good answer for app.test must come from the pool. The MX
  // query does reach the resolver and shows its SERVFAIL.
  cfg.Main = {RCode("server_failure")};
  auto enh = NewEnhancer(false, DNSMode::FakeIP, Pool("198.18.0.1/16"), nullptr, nullptr, 0, false);
  const int port = FreePort();
  ReCreateServer("127.0.0.1:" + std::to_string(port), NewService(NewResolver(cfg), enh));
  std::string out = Dig(port, "app.test +noall +answer");
  // The text depends on dig's own column layout, tabs included.
  EXPECT_NE(out.find("app.test.\t\t1\tIN\tA\t198.18.0.4"), std::string::npos) << out;
  EXPECT_NE(Dig(port, "app.test MX").find("status: SERVFAIL"), std::string::npos);
}

TEST_F(DnsServerTest, BadInputGivesNoCrashAndNoHang) {
  Config cfg;
  cfg.Main = {RCode("success")};
  const int port = FreePort();
  ReCreateServer("127.0.0.1:" + std::to_string(port), NewService(NewResolver(cfg), nullptr));
  using Bytes = std::vector<std::uint8_t>;
  // Builds the 12-byte header with ID 0x1234 and big-endian fields. The high bytes of the two
  // counts are fixed at zero, so qd and an go up to 255.
  auto header = [](std::uint16_t flags, std::uint16_t qd, std::uint16_t an) {
    return Bytes{0x12, 0x34, static_cast<std::uint8_t>(flags >> 8), static_cast<std::uint8_t>(flags), 0,
                 static_cast<std::uint8_t>(qd), 0, static_cast<std::uint8_t>(an), 0, 0, 0, 0};
  };
  // The first argument is a copy, so appending to it leaves the caller's bytes alone.
  auto cat = [](Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  Bytes random(700);
  std::uint32_t x = 12345;
  // A fixed seed gives the same bytes on every run, so a failure can be repeated. Unsigned
  // overflow wraps by definition.
  for (auto& b : random) b = static_cast<std::uint8_t>((x = x * 1103515245 + 12345) >> 16);
  struct Case {
    const char* what;
    Bytes wire;
  };
  // Offsets count from the start of the message, so 12 is the first byte after the header: {0xC0,
  // 12} placed there points to itself, and the loop case returns to its own label "a". The forward
  // pointer aims at 40 in a message of 18 bytes. The oversize case stays below the 65507 bytes a
  // UDP datagram over IPv4 can hold, so sending it succeeds.
  std::vector<Case> cases = {
      {"empty", {}},
      {"short header", {0x12, 0x34, 0x01}},
      {"random bytes", random},
      {"pointer to itself", cat(header(0x0100, 1, 0), {0xC0, 12, 0, 1, 0, 1})},
      {"pointer loop", cat(header(0x0100, 1, 0), {1, 'a', 0xC0, 12, 0, 1, 0, 1})},
      {"forward pointer", cat(header(0x0100, 1, 0), {0xC0, 40, 0, 1, 0, 1})},
      {"label past the end", cat(header(0x0100, 1, 0), {60, 'a', 'b'})},
      {"huge counts", cat(header(0x0100, 255, 255), {0, 0, 1, 0, 1})},
      {"answer instead of query", cat(header(0x8180, 1, 0), {1, 'a', 0, 0, 1, 0, 1})},
      {"oversize", Bytes(65000, 0xC0)},
      {"zero questions", header(0x0100, 0, 0)},
  };
  int sock = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(static_cast<std::uint16_t>(port));
  for (const auto& c : cases) {
    // Only the sending is checked. No reply is read, since the point is what the server does
    // afterwards.
    EXPECT_GE(sendto(sock, c.wire.data(), c.wire.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 0) << c.what;
  }
  close(sock);
  // Over TCP: a length that promises more than comes, then the same table.
  for (const auto& c : cases) {
    int t = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_EQ(connect(t, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    // DNS over TCP puts a two-byte length in front of each message. This one claims 10 bytes more
    // than follow: 3 bytes are announced as 13. The server is still waiting for the rest when the
    // connection closes.
    Bytes framed = {static_cast<std::uint8_t>((c.wire.size() + 10) >> 8), static_cast<std::uint8_t>(c.wire.size() + 10)};
    framed = cat(framed, c.wire);
    // Without MSG_NOSIGNAL, writing to a connection the server has already closed would raise
    // SIGPIPE and end the test process.
    send(t, framed.data(), framed.size(), MSG_NOSIGNAL);
    close(t);
  }
  // Still serving: over UDP and TCP.
  EXPECT_NE(Dig(port, "alive.test").find("status: NOERROR"), std::string::npos);
  EXPECT_NE(Dig(port, "alive.test +tcp").find("status: NOERROR"), std::string::npos);
  // A question-less query over the server gets SERVFAIL.
  int s2 = socket(AF_INET, SOCK_DGRAM, 0);
  timeval tv{3, 0};
  // With the timeout a missing reply makes recv return -1, and the length check fails instead of
  // the test hanging.
  setsockopt(s2, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  Bytes zero = header(0x0100, 0, 0);
  sendto(s2, zero.data(), zero.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  std::uint8_t reply[512];
  ssize_t n = recv(s2, reply, sizeof reply, 0);
  close(s2);
  // A full header must have arrived before byte 3 is read; its low four bits hold the response
  // code.
  ASSERT_GE(n, 12);
  EXPECT_EQ(reply[3] & 0x0F, dnsmsg::RcodeServerFailure);
}

TEST_F(DnsServerTest, ApplyInstallsTheSlotsAndKeepsTheSockets) {
  config::DNS d;
  d.Enable = true;
  d.IPv6 = true;
  d.NameServer = {RCode("success")};
  // The proxy side gets name servers of its own. None are set for direct targets, which is why the
  // main resolver has to fill that slot.
  d.ProxyServerNameserver = {RCode("refused")};
  d.EnhancedMode = DNSMode::FakeIP;
  d.FakeIPTTL = 0;
  auto [pool, err] = NewFakeIPPool(constant::Prefix(ip::make_address("198.18.0.1"), 16), 1000, false);
  ASSERT_FALSE(err);
  EXPECT_EQ(pool->IPNet().String(), "198.18.0.1/16");
  d.FakeIPPool = pool;
  const int port = FreePort();
  d.Listen = "127.0.0.1:" + std::to_string(port);
  ApplyDNS(&d, true, false);
  ASSERT_TRUE(resolver::ConfiguredResolver.Load());
  EXPECT_TRUE(resolver::ConfiguredResolver.Load()->Invalid());
  EXPECT_NE(resolver::ProxyHostResolver.Load(), nullptr);
  EXPECT_NE(resolver::DirectTargetResolver.Load(), nullptr);  // the main resolver stands in
  ASSERT_TRUE(resolver::ActiveDnsService.Load());
  // The slot holds a more general type, so the cast is needed to read the TTL, where the
  // configured 0 has become 1.
  auto enh = std::dynamic_pointer_cast<ResolverEnhancer>(resolver::ActiveEnhancer.Load());
  ASSERT_TRUE(enh);
  EXPECT_EQ(enh->FakeIPTTL(), 1);
  const std::string fake = Dig(port, "app.test +short");
  EXPECT_EQ(fake, "198.18.0.4\n");
  const std::string before = ServerUdpAddr().String();

  // A new configuration with the same address: the sockets stay and the new
  // pool takes over the old mappings.
  auto [pool2, err2] = NewFakeIPPool(constant::Prefix(ip::make_address("198.18.0.1"), 16), 1000, false);
  ASSERT_FALSE(err2);
  d.FakeIPPool = pool2;
  ApplyDNS(&d, true, false);
  EXPECT_EQ(ServerUdpAddr().String(), before);
  // Nothing has been asked since the second apply, so the name must come from the first pool. The
  // dig after it checks the other direction: the name keeps its address.
  EXPECT_EQ(resolver::FindHostByIP(ip::make_address("198.18.0.4")).first, "app.test");
  EXPECT_EQ(Dig(port, "app.test +short"), "198.18.0.4\n");

  // Disabling stops the server and empties the slots. TearDown only does the former, so this also
  // keeps the chain from reaching later tests.
  d.Enable = false;
  ApplyDNS(&d, true, false);
  EXPECT_FALSE(resolver::ConfiguredResolver.Load());
  EXPECT_FALSE(resolver::ActiveEnhancer.Load());
  EXPECT_FALSE(resolver::ActiveDnsService.Load());
  EXPECT_FALSE(ServerUdpAddr().IsValid());
}

// Without LAN access a server asked to listen on every address listens on
// loopback only, and says so once; a named address stands either way.
TEST_F(DnsServerTest, AWildcardListenStaysOnLoopbackWithoutLan) {
  Config cfg;
  cfg.Main = {RCode("success")};
  auto svc = NewService(NewResolver(cfg), nullptr);
  const std::string p = std::to_string(FreePort());
  struct Case {
    std::string listen;
    bool allowLan;
    std::string bound;  // the UDP socket's address
    int notes;          // lines about the narrowing this call logs
  };
  // The order matters, since each case starts from the server the previous one left. The second
  // repeats the first and logs nothing, while the last one uses the same address again and does
  // log, because LAN access and a named address came in between.
  const Case cases[] = {
      {"0.0.0.0:" + p, false, "127.0.0.1:" + p, 1},
      {"0.0.0.0:" + p, false, "127.0.0.1:" + p, 0},  // the same server: no second line
      {":" + p, false, "127.0.0.1:" + p, 1},
      {"[::]:" + p, false, "[::1]:" + p, 1},
      {"0.0.0.0:" + p, true, "0.0.0.0:" + p, 0},
      {"[::]:" + p, true, "[::]:" + p, 0},
      {"127.0.0.1:" + p, false, "127.0.0.1:" + p, 0},
      {"127.0.0.1:" + p, true, "127.0.0.1:" + p, 0},
      {"0.0.0.0:" + p, false, "127.0.0.1:" + p, 1},  // back from LAN access
  };
  // Subscribing before the first call makes sure that its line is not missed.
  auto sub = log::Subscribe();
  for (const auto& k : cases) {
    ReCreateServer(k.listen, svc, k.allowLan);
    EXPECT_EQ(ServerUdpAddr().String(), k.bound) << k.listen << " lan " << k.allowLan;
    EXPECT_EQ(ServerTcpAddr().String(), k.bound) << k.listen << " lan " << k.allowLan;
    const std::string marker = "dns narrowing case done " + k.listen + std::to_string(k.allowLan);
    // Log lines can arrive late. The marker is logged after the call, so once it has come through,
    // the notes of this case have been counted. The subscription receives lines even though the
    // level is SILENT.
    log::Infoln("%s", marker);
    int notes = 0;
    bool seen = false;
    // Waits at most 500 times 5 ms, about 2.5 seconds, for the marker.
    for (int i = 0; i < 500 && !seen; ++i) {
      while (auto e = sub.TryReceive()) {
        if (e->Payload == marker) seen = true;
        if (e->Payload.find("allow-lan is false: the DNS server listens on") != std::string::npos) {
          ++notes;
          // The line quotes the address as it was configured, such as ":5353", next to the one
          // really bound.
          EXPECT_EQ(e->Payload, "[DNS] allow-lan is false: the DNS server listens on " + k.bound + " only, not on " +
                                    k.listen);
        }
      }
      if (!seen) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_TRUE(seen);
    EXPECT_EQ(notes, k.notes) << k.listen << " lan " << k.allowLan;
  }
  log::UnSubscribe(sub);
}

// The LAN switch changed on a running server (updateConfig, PATCH
// /configs) moves a wildcard address between loopback and every address,
// with the same service; a named address stays where it is.
TEST_F(DnsServerTest, TheLanSwitchMovesAWildcardServer) {
  Config cfg;
  cfg.Main = {RCode("name_error")};
  auto svc = NewService(NewResolver(cfg), nullptr);
  const int port = FreePort();
  const std::string p = std::to_string(port);
  ReCreateServer("0.0.0.0:" + p, svc, false);
  ASSERT_EQ(ServerUdpAddr().String(), "127.0.0.1:" + p);
  struct Step {
    bool allowLan;
    std::string bound;
  };
  // The third step repeats the second, to show that setting the switch to the value it already has
  // changes nothing.
  for (const Step& s : {Step{true, "0.0.0.0:" + p}, Step{false, "127.0.0.1:" + p}, Step{false, "127.0.0.1:" + p}}) {
    // Only the flag is passed: the server remembers the configured wildcard address and the
    // service, so it can widen again after having been narrowed.
    SetServerAllowLan(s.allowLan);
    EXPECT_EQ(ServerUdpAddr().String(), s.bound) << s.allowLan;
    EXPECT_EQ(ServerTcpAddr().String(), s.bound) << s.allowLan;
    // The sockets of the server that stepped aside close on their own
    // threads; a query they take meanwhile is lost, as a client retries.
    bool answered = false;
    // Up to five tries of at most three seconds each.
    for (int i = 0; i < 5 && !answered; ++i)
      answered = Dig(port, "name.test").find("status: NXDOMAIN") != std::string::npos;
    EXPECT_TRUE(answered) << "the service stays";
  }
  // Moving the switch from on to off leaves a named address alone, as it was never narrowed.
  ReCreateServer("127.0.0.1:" + p, svc, true);
  SetServerAllowLan(false);
  EXPECT_EQ(ServerUdpAddr().String(), "127.0.0.1:" + p);
  ReCreateServer("", nullptr);
  SetServerAllowLan(true);
  EXPECT_FALSE(ServerUdpAddr().IsValid()) << "no server: nothing starts";
}

// What an apply checks before it switches: the form of the address, and
// that it can be listened on, where the running server's own port counts as
// free.
TEST_F(DnsServerTest, ListenChecksBeforeTheSwitch) {
  Config cfg;
  cfg.Main = {RCode("success")};
  auto svc = NewService(NewResolver(cfg), nullptr);
  const std::string own = std::to_string(FreePort());
  const int takenPort = FreePort();
  const std::string taken = std::to_string(takenPort);
  // Occupies the port for TCP on loopback only. UDP on it stays free, so the expected errors name
  // the TCP listener.
  const int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(takenPort));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(holder, 1), 0);
  ReCreateServer("127.0.0.1:" + own, svc, true);
  ASSERT_TRUE(ServerUdpAddr().IsValid());
  struct Case {
    std::string listen;
    bool allowLan;
    std::string error;
  };
  const Case cases[] = {
      {"", false, ""},
      {"127.0.0.1:0", false, ""},
      {"127.0.0.1:" + own, true, ""},
      {"0.0.0.0:" + own, true, ""},  // the running server steps aside
      {"[::1]:" + own, false, ""},
      {"127.0.0.1:70000", false, "Start DNS server error: invalid port 70000"},
      {"dns.example:53", false, "Start DNS server error: invalid listen host dns.example"},
      {"127.0.0.1:" + taken, false,
       "Start DNS server(TCP) error: listen tcp 127.0.0.1:" + taken + ": bind: address already in use"},
      {"0.0.0.0:" + taken, false,
       "Start DNS server(TCP) error: listen tcp 127.0.0.1:" + taken + ": bind: address already in use"},
  };
  // All checks run before anything is restarted, so each one sees the server that holds the port
  // in own.
  for (const auto& k : cases) EXPECT_EQ(CheckServerListen(k.listen, k.allowLan).Text(), k.error) << k.listen;
  // Then the check is held against reality: an address it passed must really start. The two forms
  // that mean "off" are left out.
  for (const auto& k : cases)
    if (k.error.empty() && !k.listen.empty() && k.listen != "127.0.0.1:0") {
      ReCreateServer(k.listen, svc, k.allowLan);
      EXPECT_TRUE(ServerUdpAddr().IsValid()) << k.listen << " passed the check but did not start";
    }
  ::close(holder);
}

TEST(DnsServerAccess, PeerTable) {
  struct Case {
    const char* peer;
    const char* local;
    bool allowLan;
    bool want;
  };
  for (auto c : {Case{"127.0.0.1", "0.0.0.0", false, true}, Case{"::1", "::", false, true},
                 Case{"::ffff:127.0.0.1", "0.0.0.0", false, true}, Case{"192.168.1.2", "0.0.0.0", false, false},
                 Case{"192.168.1.2", "0.0.0.0", true, true}, Case{"192.168.1.2", "127.0.0.1", true, false},
                 Case{"192.168.1.2", "192.168.1.5", false, false}, Case{"192.168.1.5", "192.168.1.5", false, true},
                 Case{"192.168.1.2", "192.168.1.5", true, true}}) {
    EXPECT_EQ(PeerAllowed(ip::make_address(c.peer), ip::make_address(c.local), c.allowLan), c.want)
        << c.peer << " -> " << c.local << " lan " << c.allowLan;
  }
}

// In a network namespace of its own (a private address on its loopback
// device), a server on all addresses answers a non-loopback peer only when
// LAN access is allowed.
TEST_F(DnsServerTest, NotAnOpenResolver) {
  std::string result;
  // unshare moves just the calling thread into the new namespace, so the rest of the process keeps
  // its network. A socket belongs to the namespace of the thread that opens it, so ReCreateServer
  // has to open its sockets on this thread.
  std::thread inNs([&] {
    // This needs privileges. Failures are written into the result string and show up in the
    // comparison at the end, since an ASSERT would leave the lambda only.
    if (unshare(CLONE_NEWNET) != 0) {
      result = "unshare failed";
      return;
    }
    if (std::system("ip link set lo up && ip addr add 10.99.0.1/32 dev lo") != 0) {
      result = "ip failed";
      return;
    }
    Config cfg;
    cfg.Main = {RCode("success")};
    auto svc = NewService(NewResolver(cfg), nullptr);
    const std::string listen = "0.0.0.0:5353";
    auto dig = [](const char* src, bool tcp) {
      return testsupport::Shell(std::string("dig @10.99.0.1 -p 5353 -b ") + src + " +tries=1 +time=1 " + (tcp ? "+tcp " : "") +
                 "probe.test 2>&1");
    };
    auto answered = [](const std::string& out) { return out.find("status: NOERROR") != std::string::npos; };
    ReCreateServer(listen, svc, false);
    result += answered(dig("10.99.0.1", false)) ? "lan-udp-answered " : "lan-udp-refused ";
    result += answered(dig("10.99.0.1", true)) ? "lan-tcp-answered " : "lan-tcp-refused ";
    result += answered(testsupport::Shell("dig @127.0.0.1 -p 5353 +tries=1 +time=1 probe.test 2>&1")) ? "lo-answered " : "lo-refused ";
    ReCreateServer(listen, svc, true);  // same address: only the switch changes
    result += answered(dig("10.99.0.1", false)) ? "lan-allowed" : "lan-still-refused";
    // Stops the server while its namespace and thread still exist.
    ReCreateServer("", nullptr);
  });
  // The string is shared without a lock; joining first makes it ready to be read here.
  inNs.join();
  EXPECT_EQ(result, "lan-udp-refused lan-tcp-refused lo-answered lan-allowed");
}

}  // namespace
}  // namespace ostrel::dns
