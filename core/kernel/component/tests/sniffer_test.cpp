// The sniffer dispatcher over real loopback sockets: when it sniffs, what it
// applies, the failure cache, UDP senders, and real clients (curl over TLS
// and HTTP, ngtcp2's QUIC client).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "core/kernel/common/net/bufio_conn.hpp"
#include "core/kernel/common/net/conn_wrapper.hpp"
#include "core/kernel/common/net/relay.hpp"
#include "core/kernel/common/net/socket.hpp"
#include "core/kernel/common/tests/net_test_util.hpp"
#include "core/kernel/common/tests/run_task.hpp"
#include "core/kernel/component/cidr/ipcidr_set.hpp"
#include "core/kernel/component/sniffer/dispatcher.hpp"
#include "core/kernel/component/sniffer/quic.hpp"
#include "core/kernel/component/tests/sniffer_util.hpp"
#include "core/kernel/component/trie/domain_trie.hpp"
#include "testsupport/ports.hpp"
#include "core/kernel/log/log.hpp"
#include "testsupport/wait.hpp"

// Passed to posix_spawn so that children get the test's environment. It has to be declared at
// global scope, as inside the namespace it would name a different variable.
extern char** environ;

namespace ostrel::sniffer {
namespace {

using namespace testing;
using constant::Metadata;
using constant::MetadataPtr;
using constant::NetWork;

// Builds a matcher for the skip lists. The prefixes are added first and then merged once. The
// checks are EXPECT because ASSERT returns without a value and can't be used in a function that
// returns one.
constant::IpMatcherPtr Cidrs(std::initializer_list<const char*> prefixes) {
  auto s = std::make_shared<cidr::IpCidrSet>();
  for (const char* p : prefixes) EXPECT_FALSE(s->AddIpCidrForString(p));
  EXPECT_FALSE(s->Merge());
  return s;
}

// The starting point for most tests: three readers, bare addresses and mapped names sniffed, no
// skip or force lists. The empty port lists leave the choice to NewSniffer, which gives 443 for
// TLS and 80 for HTTP. Tests change the returned copy before passing it to Make.
Config BaseConfig(bool overrideDest = true) {
  Config c;
  c.Enable = true;
  c.ParsePureIp = true;
  c.ForceDnsMapping = true;
  c.Sniffers[Type::TLS] = {overrideDest, {}};
  c.Sniffers[Type::HTTP] = {overrideDest, {}};
  c.Sniffers[Type::QUIC] = {overrideDest, {}};
  return c;
}

// For configurations that must be valid; a test that expects an error calls NewDispatcher itself.
DispatcherPtr Make(const Config& c) {
  NewDispatcherResult r = NewDispatcher(c);
  EXPECT_FALSE(r.err()) << r.err().Text();
  return r.value();
}

std::string Str(const Buf& b) { return std::string(b.begin(), b.end()); }

// The log lines published while it lives.
class LogLines {
 public:
  // Subscribes on construction, so the object must exist before the sniff whose lines are wanted.
  LogLines() : sub_(log::Subscribe()) {}
  ~LogLines() { log::UnSubscribe(sub_); }
  // True when a line of this level with exactly this text was published.
  // Events reach subscribers through the log stream's own thread, so give
  // it time.
  bool Has(log::LogLevel level, const std::string& text) {
    // Up to 500 rounds of 10 ms, about 5 s, before giving up; a match returns at once. Lines stay
    // in seen_, so a later call can still find one that an earlier call read past.
    for (int i = 0; i < 500; ++i) {
      Drain();
      for (const auto& e : seen_)
        if (e.LogLevel == level && e.Payload == text) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

 private:
  // Takes what has arrived and does not wait; the waiting is done in Has.
  void Drain() {
    while (auto e = sub_.TryReceive()) seen_.push_back(*e);
  }
  log::Subscription sub_;
  std::vector<log::Event> seen_;
};

// One TCPSniff over a loopback pair: the client writes `chunks`, the server
// end is sniffed.
struct SniffRun {
  bool found = false;
  bool closed = false;   // the dispatcher closed the server end
  // Set when the dispatcher looked into the buffer. It stays false when the connection was passed
  // by without waiting for data.
  bool peeked = false;
  std::string rest;      // what the server end still reads afterwards
};

// Runs one sniff and reports what it left behind. The Metadata is shared with the caller, who
// reads the applied name from it afterwards. With readRest the server end reads back what the
// client sent; without it, or with nothing sent, one short read tells an open connection from a
// closed one.
Task<SniffRun> RunSniff(DispatcherPtr d, MetadataPtr m, std::vector<std::string> chunks, bool readRest) {
  ostrel::testing::Pair p = co_await ostrel::testing::MakePair();
  net::BufferedConnPtr server = net::NewBufferedConn(p.server);
  std::string all;
  // The chunks are joined and go out in one write; RunSniffSplit is the one that delivers data in
  // two steps.
  for (auto& c : chunks) all += c;
  if (!all.empty()) co_await p.client->Write(B(all));
  SniffRun out;
  out.found = co_await d->TCPSniff(server, m);
  // Taken before the reads below, so that it reflects the dispatcher alone.
  out.peeked = server->Peeked();
  if (readRest && !all.empty()) {
    (void)server->SetReadDeadline(Clock::now() + std::chrono::seconds(5));
    // Reads as many bytes as were sent. If the dispatcher had consumed some, they would be missing
    // from the result and the 5 s deadline would end the wait.
    ostrel::testing::ReadOut r = co_await ostrel::testing::ReadN(server, all.size());
    out.rest = r.data;
    out.closed = r.err.Is(errors::NetClosed());
  } else {
    std::byte b[1];
    (void)server->SetReadDeadline(Clock::now() + std::chrono::milliseconds(50));
    // No data is expected here. A connection that is still open runs into the 50 ms deadline, and
    // one that the dispatcher closed reports NetClosed.
    IoResult r = co_await server->Read(b);
    out.closed = r.err().Is(errors::NetClosed());
  }
  p.client->Close();
  server->Close();
  co_return out;
}

// Counts the reads asked of the connection it wraps.
class ReadCounter final : public net::ConnWrapper<ReadCounter> {
 public:
  // The counter is shared because the buffered connection owns this wrapper while WriteLater
  // watches the number from another task.
  ReadCounter(net::ConnPtr c, std::shared_ptr<std::atomic<int>> reads)
      : ConnWrapper(std::move(c)), reads_(std::move(reads)) {}
  Task<IoResult> Read(std::span<std::byte> p) override {
    // Counted before the read is passed on, so a count of 2 means that the second read has been
    // asked for, not that it has finished.
    ++*reads_;
    return Inner()->Read(p);
  }

 private:
  std::shared_ptr<std::atomic<int>> reads_;
};

// The second part is sent from another task once the dispatcher reads
// again after taking the first, so it has to wait for it.
Task<void> WriteLater(net::ConnPtr c, std::string data, std::shared_ptr<std::atomic<int>> reads) {
  // Waits for the second read, up to 5000 sleeps of 1 ms, and then writes in any case, so a
  // dispatcher that never reads again fails the test instead of hanging it.
  for (int i = 0; i < 5000 && reads->load() < 2; ++i) co_await rt::Sleep(std::chrono::milliseconds(1));
  co_await c->Write(B(data));
}
Task<SniffRun> RunSniffSplit(DispatcherPtr d, MetadataPtr m, std::string first, std::string second) {
  ostrel::testing::Pair p = co_await ostrel::testing::MakePair();
  auto reads = std::make_shared<std::atomic<int>>(0);
  net::BufferedConnPtr server = net::NewBufferedConn(std::make_shared<ReadCounter>(p.server, reads));
  co_await p.client->Write(B(first));
  // Started before the sniff, since TCPSniff below does not return until it has the rest or gives
  // up. The task gets its own copy of the data and shares the counter.
  rt::Spawn(co_await asio::this_coro::executor, WriteLater(p.client, second, reads), "test late write");
  SniffRun out;
  out.found = co_await d->TCPSniff(server, m);
  (void)server->SetReadDeadline(Clock::now() + std::chrono::seconds(5));
  // Asks for both parts together, which shows that the wait for more data left the stream complete
  // and in order.
  ostrel::testing::ReadOut r = co_await ostrel::testing::ReadN(server, first.size() + second.size());
  out.rest = r.data;
  p.client->Close();
  server->Close();
  co_return out;
}

const std::string kHelloA = Str(Record(ClientHello({.sni = "a.example.com"})));

TEST(NewDispatcher, BuildsReadersWithDefaultPorts) {
  // An empty configuration selects the default port of each type: 443 is covered, 8443 is not.
  NewSnifferResult tls = NewSniffer(Type::TLS, {});
  ASSERT_FALSE(tls.err());
  EXPECT_TRUE(tls.value()->SupportPort(443));
  EXPECT_FALSE(tls.value()->SupportPort(8443));
  NewSnifferResult http = NewSniffer(Type::HTTP, {});
  EXPECT_TRUE(http.value()->SupportPort(80));
  EXPECT_FALSE(http.value()->SupportPort(8080));
  // A configured list replaces the default instead of adding to it, so 443 is no longer covered.
  NewSnifferResult quic = NewSniffer(Type::QUIC, {false, PortsOf({8443})});
  EXPECT_TRUE(quic.value()->SupportPort(8443));
  EXPECT_FALSE(quic.value()->SupportPort(443));
  // UDPSniff needs a reader that can follow several packets, so the QUIC reader must offer this
  // interface behind the common pointer.
  EXPECT_NE(dynamic_cast<constant::sniffer::MultiPacketSniffer*>(quic.value().get()), nullptr);
  EXPECT_TRUE(NewSniffer(Type(static_cast<std::int32_t>(9)), {}).err().Is(ErrUnsupported()));

  DispatcherPtr d = Make(BaseConfig());
  EXPECT_TRUE(d->Enable());
  EXPECT_EQ(d->SnifferCount(), 3u);
}

TEST(NewDispatcher, UnknownTypeGivesAnEmptyDispatcher) {
  Config c = BaseConfig();
  // Type 7 is no known reader. The three good entries in the same configuration don't save it: the
  // result is an error and a dispatcher with no readers.
  c.Sniffers[static_cast<Type::E>(7)] = {};
  NewDispatcherResult r = NewDispatcher(c);
  EXPECT_TRUE(r.err().Is(ErrUnsupported()));
  // The value is set even next to the error, so a caller can go on with a dispatcher that is
  // switched off.
  ASSERT_TRUE(r.value());
  EXPECT_FALSE(r.value()->Enable());
  EXPECT_EQ(r.value()->SnifferCount(), 0u);
}

TEST(Dispatcher, ShouldOverride) {
  // One skip list per direction and one force list, with ranges that do not touch the default
  // addresses, so a row has to edit the Metadata to hit one.
  Config c = BaseConfig();
  c.SkipDstAddress = {Cidrs({"10.9.0.0/16"})};
  c.SkipSrcAddress = {Cidrs({"192.168.7.0/24"})};
  c.ForceDomain = {Domains({"+.forced.com"})};
  DispatcherPtr d = Make(c);
  struct Case {
    const char* name;
    std::function<void(Metadata&)> edit;
    bool want;
  };
  const std::vector<Case> cases = {
      {"pure ip", [](Metadata&) {}, true},
      {"skip dst wins", [](Metadata& m) { m.DstIP = boost::asio::ip::make_address("10.9.1.1"); }, false},
      {"skip dst wins over force",
       [](Metadata& m) {
         m.DstIP = boost::asio::ip::make_address("10.9.1.1");
         m.Host = "x.forced.com";
       },
       false},
      {"skip src", [](Metadata& m) { m.SrcIP = boost::asio::ip::make_address("192.168.7.7"); }, false},
      {"named, normal", [](Metadata& m) { m.Host = "plain.org"; }, false},
      {"named, mapped",
       [](Metadata& m) {
         m.Host = "plain.org";
         m.DNSMode = constant::DNSMode::Mapping;
       },
       true},
      {"named, fake-ip",
       [](Metadata& m) {
         m.Host = "plain.org";
         m.DNSMode = constant::DNSMode::FakeIP;
       },
       false},
      {"forced", [](Metadata& m) { m.Host = "www.forced.com"; }, true},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.name);
    // Built anew for each row, so an edit does not reach the next one.
    MetadataPtr m = PureIPMetadata(NetWork::TCP, "203.0.113.1", 443);
    cs.edit(*m);
    EXPECT_EQ(d->shouldOverride(*m), cs.want);
  }
  Config off = BaseConfig();
  // With both switches off, neither a bare address nor a mapped name is a reason to sniff.
  off.ParsePureIp = false;
  off.ForceDnsMapping = false;
  DispatcherPtr d2 = Make(off);
  MetadataPtr m = PureIPMetadata(NetWork::TCP, "203.0.113.1", 443);
  EXPECT_FALSE(d2->shouldOverride(*m));
  m->Host = "plain.org";
  m->DNSMode = constant::DNSMode::Mapping;
  EXPECT_FALSE(d2->shouldOverride(*m));
}

TEST(Dispatcher, DomainCanReplace) {
  Config c = BaseConfig();
  // This pattern covers skip.me itself as well as the names below it; the table checks both.
  c.SkipDomain = {Domains({"+.skip.me"})};
  DispatcherPtr d = Make(c);
  // A label may have 63 characters at most, so these two lie on either side of the limit.
  const std::string label63(63, 'a'), label64(64, 'a');
  const std::vector<std::pair<std::string, bool>> cases = {
      {"a.example.com", true},
      {"a.example.com.", true},
      {"_srv.x-y.org", true},
      {"localhost", true},
      {label63 + ".com", true},
      {".", false},
      {"", false},
      {"bad name.com", false},
      {"-a.com", false},
      {"a-.com", false},
      {"a..com", false},
      {label64 + ".com", false},
      {"123", false},
      {"1.2.3.4", false},
      {"www.skip.me", false},
      {"skip.me", false},
      {std::string(254, 'a'), false},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(d->domainCanReplace(name), want) << name;
}

TEST(Dispatcher, ReplaceDomainWithAndWithoutOverride) {
  MetadataPtr m = PureIPMetadata(NetWork::TCP, "203.0.113.1", 443);
  m->DNSMode = constant::DNSMode::Mapping;
  // Without override the name is only noted in SniffHost, and Host and DstIP stay. The DNS mode
  // goes back to Normal in either case.
  Dispatcher::replaceDomain(*m, "a.example.com", false);
  EXPECT_EQ(m->SniffHost, "a.example.com");
  EXPECT_TRUE(m->Host.empty());
  EXPECT_TRUE(m->DstIP.has_value());
  EXPECT_EQ(m->DNSMode, constant::DNSMode::Normal);
  // With override the name becomes the destination and the address is dropped, so the two can't
  // disagree later on.
  Dispatcher::replaceDomain(*m, "b.example.com", true);
  EXPECT_EQ(m->Host, "b.example.com");
  EXPECT_FALSE(m->DstIP.has_value());
}

TEST(Dispatcher, FailureCountStopsAtSix) {
  DispatcherPtr d = Make(BaseConfig());
  // An IPv4 address in its IPv6-mapped form. The key unmaps it, so both spellings share one entry;
  // a true IPv6 address gets brackets to keep its colons apart from the port's.
  MetadataPtr m = PureIPMetadata(NetWork::TCP, "::ffff:203.0.113.1", 443);
  EXPECT_EQ(Dispatcher::Key(*m), "203.0.113.1:443");
  MetadataPtr v6 = PureIPMetadata(NetWork::TCP, "2001:db8::1", 443);
  EXPECT_EQ(Dispatcher::Key(*v6), "[2001:db8::1]:443");
  // Nine failures are reported but the count stops at 6, the value at which
  // SilentClientIsClosedAndSoonSkipped sees sniffing skipped.
  for (int i = 0; i < 9; ++i) d->cacheSniffFailed(*m);
  EXPECT_EQ(d->FailureCount(*m), 6);
  MetadataPtr plain = PureIPMetadata(NetWork::TCP, "203.0.113.1", 443);
  EXPECT_EQ(d->FailureCount(*plain), 6);  // the mapped form shares the entry
}

struct TcpSniffCase {
  const char* name;
  bool overrideDest;
};

TEST(TCPSniff, TLSClientHelloOnBareAddress) {
  for (TcpSniffCase c : {TcpSniffCase{"override", true}, TcpSniffCase{"no override", false}}) {
    SCOPED_TRACE(c.name);
    DispatcherPtr d = Make(BaseConfig(c.overrideDest));
    MetadataPtr m = PureIPMetadata(NetWork::TCP, "203.0.113.1", 443);
    // Mapping is set so that the return to Normal can be seen with and without override.
    m->DNSMode = constant::DNSMode::Mapping;
    SniffRun r = ostrel::testing::RunTask(RunSniff(d, m, {kHelloA}, true));
    EXPECT_TRUE(r.found);
    EXPECT_TRUE(r.peeked);
    EXPECT_EQ(r.rest, kHelloA);  // peeked, not consumed
    EXPECT_EQ(m->SniffHost, "a.example.com");
    EXPECT_EQ(m->DNSMode, constant::DNSMode::Normal);
    if (c.overrideDest) {
      EXPECT_EQ(m->Host, "a.example.com");
      EXPECT_FALSE(m->DstIP.has_value());
    } else {
      EXPECT_TRUE(m->Host.empty());
      EXPECT_TRUE(m->DstIP.has_value());
    }
  }
}

TEST(TCPSniff, TLSRecordArrivingInTwoParts) {
  DispatcherPtr d = Make(BaseConfig());
  // The padding makes the record much longer than the 100 bytes sent first. Those bytes already
  // hold the record header, so the TLS reader can say how much it needs and the dispatcher reads
  // on.
  const std::string hello = Str(Record(ClientHello({.sni = "slow.example.com", .padding = 700})));
  MetadataPtr m = PureIPMetadata(NetWork::TCP, "203.0.113.1", 443);
  SniffRun r = ostrel::testing::RunTask(RunSniffSplit(d, m, hello.substr(0, 100), hello.substr(100)));
  EXPECT_TRUE(r.found);
  EXPECT_EQ(m->Host, "slow.example.com");
  EXPECT_EQ(r.rest, hello);
}

TEST(TCPSniff, RecordLargerThanTheBufferFails) {
  DispatcherPtr d = Make(BaseConfig());
  // The record announces more than 5000 bytes, more than the buffer can hold for peeking, so
  // waiting for the rest could not succeed. One failure is counted.
  const std::string hello = Str(Record(ClientHello({.sni = "big.example.com", .padding = 5000})));
  MetadataPtr m = PureIPMetadata(NetWork::TCP, "203.0.113.1", 443);
  SniffRun r = ostrel::testing::RunTask(RunSniff(d, m, {hello}, false));
  EXPECT_FALSE(r.found);
  EXPECT_TRUE(m->SniffHost.empty());
  EXPECT_EQ(d->FailureCount(*m), 1);
}

TEST(TCPSniff, HTTPHostOnlyOnConfiguredPorts) {
  const std::string req = "GET /x HTTP/1.1\r\nHost: web.example.com:8080\r\n\r\n";
  {
    DispatcherPtr d = Make(BaseConfig());  // HTTP on 80 only
    // Port 8080 is in none of the default lists. The valid Host line is not looked at and the
    // failure cache stays untouched; the same request on port 80 is applied.
    MetadataPtr m = PureIPMetadata(NetWork::TCP, "203.0.113.1", 8080);
    EXPECT_FALSE(ostrel::testing::RunTask(RunSniff(d, m, {req}, true)).found);
    EXPECT_EQ(d->FailureCount(*m), 0);  // not covered: nothing tried, nothing counted
    MetadataPtr m80 = PureIPMetadata(NetWork::TCP, "203.0.113.1", 80);
    EXPECT_TRUE(ostrel::testing::RunTask(RunSniff(d, m80, {req}, true)).found);
    EXPECT_EQ(m80->Host, "web.example.com");
  }
  Config c = BaseConfig();
  // With 8080 configured the flow's destination port matches. The 8080 in the Host line plays no
  // part in this choice and is cut from the name.
  c.Sniffers[Type::HTTP].Ports = PortsOf({80, 8080});
  DispatcherPtr d = Make(c);
  MetadataPtr m = PureIPMetadata(NetWork::TCP, "203.0.113.1", 8080);
  SniffRun r = ostrel::testing::RunTask(RunSniff(d, m, {req}, true));
  EXPECT_TRUE(r.found);
  EXPECT_EQ(m->Host, "web.example.com");
  EXPECT_EQ(r.rest, req);
}

TEST(TCPSniff, NamesThatAreNotApplied) {
  Config c = BaseConfig();
  c.SkipDomain = {Domains({"+.skip.me"})};
  DispatcherPtr d = Make(c);
  // The three names fail at different stages. The reader refuses the address literal, so no name
  // comes out. The other two are read correctly and then rejected by the dispatcher, which logs
  // "Skip sni" for them.
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"address literal", "192.0.2.1"},
      {"space", "bad name.com"},
      {"skip-domain", "www.skip.me"},
  };
  for (const auto& [name, sni] : cases) {
    SCOPED_TRACE(name);
    LogLines logs;
    MetadataPtr m = PureIPMetadata(NetWork::TCP, "203.0.113.1", 443);
    SniffRun r = ostrel::testing::RunTask(RunSniff(d, m, {Str(Record(ClientHello({.sni = sni})))}, true));
    EXPECT_FALSE(r.found);
    // An address literal is not a name at all: the readers failed.
    if (sni != "192.0.2.1") {
      EXPECT_TRUE(logs.Has(log::LogLevel::DEBUG, "[Sniffer] Skip sni[" + sni + "]"));
    }
    EXPECT_TRUE(m->SniffHost.empty());
    // A rejected name must not cost the flow its address, or it would have no destination left.
    EXPECT_TRUE(m->DstIP.has_value());
  }
}

TEST(TCPSniff, SkippedConnectionsAreNotRead) {
  Config c = BaseConfig();
  // The range covers the default destination, so the flow is turned away before any data is
  // awaited.
  c.SkipDstAddress = {Cidrs({"203.0.113.0/24"})};
  DispatcherPtr d = Make(c);
  MetadataPtr m = PureIPMetadata(NetWork::TCP, "203.0.113.1", 443);
  SniffRun r = ostrel::testing::RunTask(RunSniff(d, m, {kHelloA}, true));
  EXPECT_FALSE(r.found);
  EXPECT_FALSE(r.peeked);
  EXPECT_EQ(r.rest, kHelloA);

  DispatcherPtr plain = Make(BaseConfig());
  MetadataPtr named = PureIPMetadata(NetWork::TCP, "203.0.113.1", 443);
  // A flow that has a name needs no sniffing, as its DNS mode is not Mapping and its name is not
  // forced. Port 22 below is not covered by any reader.
  named->Host = "already.named.org";
  EXPECT_FALSE(ostrel::testing::RunTask(RunSniff(plain, named, {kHelloA}, true)).peeked);
  MetadataPtr port = PureIPMetadata(NetWork::TCP, "203.0.113.1", 22);
  EXPECT_FALSE(ostrel::testing::RunTask(RunSniff(plain, port, {kHelloA}, true)).peeked);
}

TEST(TCPSniff, SilentClientIsClosedAndSoonSkipped) {
  DispatcherPtr d = Make(BaseConfig());
  MetadataPtr m = PureIPMetadata(NetWork::TCP, "203.0.113.5", 443);
  // The failure count goes 2, 4, 6 over the three rounds, which reaches the limit exactly and sets
  // up the skip tested after the loop.
  for (int i = 1; i <= 3; ++i) {
    SCOPED_TRACE(i);
    LogLines logs;
    // The cache goes by destination address and port, so copies of the Metadata share one entry
    // and the count grows from round to round.
    MetadataPtr mi = std::make_shared<Metadata>(*m);
    // No chunks means the client stays silent. The dispatcher runs into its own deadline and
    // closes the server end.
    SniffRun r = ostrel::testing::RunTask(RunSniff(d, mi, {}, false));
    EXPECT_FALSE(r.found);
    EXPECT_TRUE(r.closed);
    EXPECT_EQ(d->FailureCount(*m), 2 * i);
    EXPECT_TRUE(logs.Has(log::LogLevel::ERROR,
                         "[Sniffer] [203.0.113.5] [tls] may not have any sent data, Consider adding skip"));
    EXPECT_TRUE(logs.Has(log::LogLevel::DEBUG,
                         "[Sniffer] All sniffing sniff failed with from [192.168.1.2:50000] to [203.0.113.5:443]"));
  }
  LogLines logs;
  // Six failures: passed through at once, no peek and no close.
  MetadataPtr mi = std::make_shared<Metadata>(*m);
  // The client now sends a good hello, but the entry already stands at 6, so it is passed on
  // unread with its bytes intact.
  SniffRun r = ostrel::testing::RunTask(RunSniff(d, mi, {kHelloA}, true));
  EXPECT_FALSE(r.found);
  EXPECT_FALSE(r.peeked);
  EXPECT_EQ(r.rest, kHelloA);
  EXPECT_TRUE(logs.Has(log::LogLevel::DEBUG, "[Sniffer] Skip sniffing[203.0.113.5:443] due to multiple failures"));
}

TEST(TCPSniff, ForceDomainIgnoresTheFailureCache) {
  Config c = BaseConfig();
  c.ForceDomain = {Domains({"+.forced.com"})};
  DispatcherPtr d = Make(c);
  MetadataPtr m = PureIPMetadata(NetWork::TCP, "203.0.113.6", 443);
  m->Host = "www.forced.com";
  // Brings the entry to its limit of 6, at which a flow that is not forced would be skipped.
  for (int i = 0; i < 8; ++i) d->cacheSniffFailed(*m);
  // A failed sniff of a forced name is not counted.
  MetadataPtr bad = std::make_shared<Metadata>(*m);
  EXPECT_FALSE(ostrel::testing::RunTask(RunSniff(d, bad, {"not tls at all"}, true)).found);
  EXPECT_EQ(d->FailureCount(*m), 6);
  // And a good one is applied, which clears the entry.
  MetadataPtr good = std::make_shared<Metadata>(*m);
  // Success both gets past the full entry and removes it, so the count read next is 0.
  EXPECT_TRUE(ostrel::testing::RunTask(RunSniff(d, good, {kHelloA}, true)).found);
  EXPECT_EQ(good->Host, "a.example.com");
  EXPECT_EQ(d->FailureCount(*m), 0);
}

TEST(UDPSniff, QuicPortGetsTheWrappingSender) {
  DispatcherPtr d = Make(BaseConfig());
  auto inner = std::make_shared<RecordingSender>();
  MetadataPtr m = PureIPMetadata(NetWork::UDP, "203.0.113.1", 443);
  auto pkt = std::make_shared<FakePacket>(Rfc9001ClientInitial(), m);
  // UDPSniff only chooses the sender. The name is read when packets go through Send and applied in
  // DoSniff.
  constant::PacketSenderPtr s = d->UDPSniff(pkt, inner);
  ASSERT_NE(s, inner);
  s->Send(pkt);
  // The flow's own Metadata. DoSniff writes the name here, drops the address because override is
  // on, and leaves the packet's Metadata as it was.
  auto flow = std::make_shared<Metadata>(*m);
  EXPECT_FALSE(ostrel::testing::RunTask(s->DoSniff(flow)));
  EXPECT_EQ(flow->Host, "example.com");
  EXPECT_EQ(flow->SniffHost, "example.com");
  EXPECT_FALSE(flow->DstIP.has_value());
  EXPECT_EQ(inner->sniffs, 1);
  ASSERT_EQ(inner->sent.size(), 1u);

  MetadataPtr other = PureIPMetadata(NetWork::UDP, "203.0.113.1", 53);
  EXPECT_EQ(d->UDPSniff(std::make_shared<FakePacket>(Rfc9001ClientInitial(), other), inner), inner);
  Config noQuic = BaseConfig();
  noQuic.Sniffers.erase(Type::QUIC);
  EXPECT_EQ(Make(noQuic)->UDPSniff(pkt, inner), inner);
  Config skip = BaseConfig();
  skip.SkipSrcAddress = {Cidrs({"192.168.1.0/24"})};
  EXPECT_EQ(Make(skip)->UDPSniff(pkt, inner), inner);
}

TEST(UDPSniff, SkipDomainAppliesToQuicNames) {
  Config c = BaseConfig();
  c.SkipDomain = {Domains({"example.com"})};
  DispatcherPtr d = Make(c);
  auto inner = std::make_shared<RecordingSender>();
  MetadataPtr m = PureIPMetadata(NetWork::UDP, "203.0.113.1", 443);
  auto pkt = std::make_shared<FakePacket>(Rfc9001ClientInitial(), m);
  constant::PacketSenderPtr s = d->UDPSniff(pkt, inner);
  s->Send(pkt);
  auto flow = std::make_shared<Metadata>(*m);
  // A skipped name is not an error: DoSniff succeeds and the flow keeps its address and gains no
  // name.
  EXPECT_FALSE(ostrel::testing::RunTask(s->DoSniff(flow)));
  EXPECT_TRUE(flow->SniffHost.empty());
  EXPECT_TRUE(flow->DstIP.has_value());
}

// --- real clients -----------------------------------------------------------

bool HaveTool(const char* path) { return ::access(path, X_OK) == 0; }

// With CI set a missing tool is a failure, so these tests can't drop out there unnoticed;
// elsewhere the test is skipped. Both branches return from the calling function, so the macro
// belongs directly in a test body. package must be a string literal, as it is joined to the
// message at compile time.
#define REQUIRE_TOOL(path, package)                                                       \
  do {                                                                                    \
    if (!HaveTool(path)) {                                                                \
      if (std::getenv("CI")) FAIL() << path << " is missing: install the Debian package " package; \
      GTEST_SKIP() << path << " is not installed";                                        \
    }                                                                                     \
  } while (0)

// A child process started by the test and stopped by it.
class Child {
 public:
  // argv is taken by value because posix_spawn wants writable, null-terminated strings, and the
  // pointers in args must stay valid until it returns. The first entry has to be a path, since
  // posix_spawn does not search PATH.
  explicit Child(std::vector<std::string> argv) {
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // Standard output and error go to /dev/null, so the child can't clutter the test log.
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    // On failure pid_ is -1, so Running is false and Stop does nothing.
    if (posix_spawn(&pid_, args[0], &fa, nullptr, args.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
  }
  ~Child() { Stop(); }
  // Sends SIGTERM and waits until the child has ended, so no zombie is left and its files and port
  // are free afterwards. Clearing pid_ lets the destructor run after an explicit Stop without
  // signalling a process that has since been given the same id.
  void Stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int st;
    ::waitpid(pid_, &st, 0);
    pid_ = -1;
  }
  // True from a successful spawn until Stop; it does not ask the system whether the child has
  // ended by itself.
  bool Running() const { return pid_ > 0; }
  pid_t Pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

struct CmdResult {
  int exit = -1;
  std::string out;
};
// Runs the command through the shell and blocks until it ends. Standard error is merged into out
// so that a failed check can print it. exit stays -1 when the shell could not be started and is -1
// when it was ended by a signal.
CmdResult RunCmd(const std::string& cmd) {
  CmdResult r;
  FILE* f = ::popen((cmd + " 2>&1").c_str(), "r");
  if (!f) return r;
  std::array<char, 4096> buf;
  std::size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), f)) > 0) r.out.append(buf.data(), n);
  // The exit status is available only after the output has been read to its end and the pipe is
  // closed.
  int st = ::pclose(f);
  r.exit = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

// A port that was free a moment ago (closed at once, unlike a kernel
// listener, whose close completes on its strand).
std::uint16_t FreePort() { return static_cast<std::uint16_t>(testsupport::FreePort()); }

// An inbound for the tests: every accepted connection is sniffed as if it
// had been captured on its way to 198.51.100.7:<port> (no name known), then
// handed to `serve`. Its tasks share the state, so they may outlive it.
struct SniffingInbound {
  using Serve = Task<void> (*)(net::BufferedConnPtr, std::uint16_t upstream);
  struct State {
    DispatcherPtr d;
    std::uint16_t capturedPort;
    // A plain function pointer: it can't carry captures, so nothing it uses can expire before the
    // connection tasks end.
    Serve serve;
    std::uint16_t upstream;
    // Guards seen and found, which the connection tasks fill and the test thread reads.
    std::mutex mu;
    std::vector<Metadata> seen;
    std::vector<bool> found;
  };

  SniffingInbound(DispatcherPtr d, std::uint16_t capturedPort, Serve serve, std::uint16_t upstream)
      : st(std::make_shared<State>()) {
    st->d = std::move(d);
    st->capturedPort = capturedPort;
    st->serve = serve;
    st->upstream = upstream;
    // Port 0 lets the kernel pick a free one; Port() then tells the test where to connect.
    auto [l, err] = net::ListenTcp(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    EXPECT_FALSE(err);
    ln = l;
    // The task gets its own references to the listener and the state and never touches the inbound
    // object itself.
    rt::Spawn(rt::NewStrand(), Accept(ln, st), "test sniff accept");
  }
  // Closing the listener makes the pending accept fail, and that is what ends the accept loop.
  ~SniffingInbound() { ln->Close(); }
  std::uint16_t Port() const { return ln->LocalAddr().Port(); }

  // Stands in for a captured connection: the Metadata names a destination the client never asked
  // for, and the captured port decides which reader applies. The order matters: the outcome is
  // stored before serve runs, so by the time the client has its answer the test can find the entry
  // in seen.
  static Task<void> Handle(std::shared_ptr<State> st, net::ConnPtr raw) {
    auto c = net::NewBufferedConn(raw);
    auto m = std::make_shared<Metadata>();
    m->NetWork = NetWork::TCP;
    m->Type = constant::Type::TUN;
    m->SrcIP = raw->RemoteAddr().IpAddr();
    m->SrcPort = raw->RemoteAddr().Port();
    m->DstIP = asio::ip::make_address("198.51.100.7");
    m->DstPort = st->capturedPort;
    bool found = co_await st->d->TCPSniff(c, m);
    {
      // The lock ends with this block, before the next co_await, because a mutex must not be held
      // while the coroutine is suspended.
      std::lock_guard lk(st->mu);
      st->seen.push_back(*m);
      st->found.push_back(found);
    }
    co_await st->serve(c, st->upstream);
  }
  static Task<void> Accept(net::ListenerPtr ln, std::shared_ptr<State> st) {
    for (;;) {
      net::AcceptResult a = co_await ln->Accept();
      if (a.err()) co_return;
      // Each connection runs as its own task, so one that waits in the sniffer does not hold up
      // the next accept.
      rt::Spawn(a.value()->GetExecutor(), Handle(st, a.value()), "test sniff conn");
    }
  }

  std::shared_ptr<State> st;
  net::ListenerPtr ln;
};

// Relays the (sniffed, unconsumed) bytes to the real server.
Task<void> RelayTo(net::BufferedConnPtr c, std::uint16_t port) {
  net::DialResult up = co_await net::DialTcp(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  // Without an upstream the client is closed right away, so curl fails at once instead of waiting
  // for its time limit.
  if (up.err()) {
    c->Close();
    co_return;
  }
  // The relay reads through the buffered connection, so the bytes that the sniffer peeked go out
  // first.
  co_await net::Relay(c, up.value());
}

// Answers the request itself with its request line, read from the bytes the
// sniffer peeked.
Task<void> AnswerHttp(net::BufferedConnPtr c, std::uint16_t) {
  std::string head;
  // Ends after the blank line, at 8192 bytes or when a read fails. The size test comes first
  // because size() - 4 would wrap around on a shorter string.
  while (head.size() < 8192 && (head.size() < 4 || head.compare(head.size() - 4, 4, "\r\n\r\n") != 0)) {
    net::ByteResult b = co_await c->ReadByte();
    if (b.err()) break;
    head.push_back(static_cast<char>(b.value()));
  }
  // Everything before the first carriage return is the request line, which goes back as the body.
  // With no carriage return the whole head is returned.
  std::string body = head.substr(0, head.find('\r'));
  std::string resp = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                     "\r\nConnection: close\r\n\r\n" + body;
  co_await c->Write(B(resp));
  c->Close();
}

TEST(RealClients, CurlOverTLSIsRoutedBySNI) {
  REQUIRE_TOOL("/usr/bin/curl", "curl");
  REQUIRE_TOOL("/usr/bin/openssl", "openssl");
  // The process id in the name keeps test runs that happen at the same time apart.
  auto dir = std::filesystem::temp_directory_path() / ("sniffer-tls-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string key = (dir / "key.pem").string(), cert = (dir / "cert.pem").string();
  // The certificate is self-signed and lasts one day, which is why curl is called with -k.
  CmdResult gen = RunCmd("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 "
                         "-subj /CN=secure.sniff.test -keyout " + key + " -out " + cert);
  ASSERT_EQ(gen.exit, 0) << gen.out;

  const std::uint16_t serverPort = FreePort();
  Child server({"/usr/bin/openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(serverPort), "-cert", cert,
                "-key", key, "-www", "-quiet"});
  ASSERT_TRUE(server.Running());
  // An open port shows just that something listens; the curl loop then waits until a whole request
  // over TLS succeeds. A failure after this point therefore concerns the sniffing path and not a
  // server that is still starting.
  const bool up = testsupport::WaitForPort(serverPort, std::chrono::seconds(10), server.Pid()) &&
                  testsupport::WaitUntil(
                      [&] {
                        return RunCmd("curl -sk --max-time 2 -o /dev/null https://127.0.0.1:" +
                                      std::to_string(serverPort) + "/")
                                   .exit == 0;
                      },
                      std::chrono::seconds(10), std::chrono::milliseconds(20));
  ASSERT_TRUE(up) << "openssl s_server did not come up";

  // The inbound listens on a random port but reports 443 as the captured one, so the TLS reader
  // applies with its default port.
  SniffingInbound in(Make(BaseConfig()), 443, &RelayTo, serverPort);
  const std::string port = std::to_string(in.Port());
  // --resolve points the name at the inbound, so curl sends the real name as SNI while connecting
  // to 127.0.0.1. --noproxy keeps a proxy from the environment out of the way.
  CmdResult r = RunCmd("curl -sk --max-time 15 --noproxy '*' --resolve secure.sniff.test:" + port +
                       ":127.0.0.1 https://secure.sniff.test:" + port + "/");
  // The server is stopped and its files are removed before the checks, so a failed check does not
  // leave them behind.
  server.Stop();
  std::filesystem::remove_all(dir);
  EXPECT_EQ(r.exit, 0) << r.out;
  EXPECT_NE(r.out.find("s_server"), std::string::npos) << r.out;  // the handshake went through unchanged
  std::lock_guard lk(in.st->mu);
  // ASSERT guards the uses of index 0 below. The lock is needed because the inbound's tasks may
  // still be running.
  ASSERT_FALSE(in.st->seen.empty());
  EXPECT_TRUE(in.st->found[0]);
  EXPECT_EQ(in.st->seen[0].Host, "secure.sniff.test");
  EXPECT_EQ(in.st->seen[0].SniffHost, "secure.sniff.test");
  EXPECT_FALSE(in.st->seen[0].DstIP.has_value());
}

TEST(RealClients, CurlOverHTTPIsRoutedByHost) {
  REQUIRE_TOOL("/usr/bin/curl", "curl");
  // The captured port 80 selects the HTTP reader. The upstream is 0 because AnswerHttp replies
  // itself and ignores it.
  SniffingInbound in(Make(BaseConfig()), 80, &AnswerHttp, 0);
  const std::string port = std::to_string(in.Port());
  CmdResult r = RunCmd("curl -s --max-time 15 --noproxy '*' --resolve plain.sniff.test:" + port +
                       ":127.0.0.1 http://plain.sniff.test:" + port + "/some/path");
  EXPECT_EQ(r.exit, 0) << r.out;
  // The body repeats the request line as the server end read it, so a match shows that sniffing
  // took nothing from the start of the stream.
  EXPECT_EQ(r.out, "GET /some/path HTTP/1.1");
  std::lock_guard lk(in.st->mu);
  ASSERT_FALSE(in.st->seen.empty());
  EXPECT_TRUE(in.st->found[0]);
  EXPECT_EQ(in.st->seen[0].Host, "plain.sniff.test");
}

// Datagrams of a real QUIC client (ngtcp2's example client) are fed to the
// wrapping sender the dispatcher gives for UDP port 443. Given an address,
// this client names the server "localhost" in its ClientHello (its --sni
// option is not honoured by the GnuTLS build), and only 127.0.0.1 may be
// used here, so that is the name to find.
TEST(RealClients, QuicInitialOfNgtcp2ClientIsRoutedBySNI) {
  REQUIRE_TOOL("/usr/bin/gtlsclient", "ngtcp2-client");
  // The socket is created on this strand and the loop below runs on it too, so the socket is used
  // from one place.
  Strand strand = rt::NewStrand();
  auto [udp, err] = net::ListenUdp(strand, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  ASSERT_FALSE(err) << err.Text();
  const std::string port = std::to_string(udp->LocalAddr().Port());
  // The client sends to the socket above and gets no reply, so just its opening packets are seen.
  Child client({"/usr/bin/gtlsclient", "--quiet", "--timeout=5s", "127.0.0.1", port});
  ASSERT_TRUE(client.Running());

  DispatcherPtr d = Make(BaseConfig());
  auto inner = std::make_shared<RecordingSender>();
  MetadataPtr m = PureIPMetadata(NetWork::UDP, "198.51.100.7", 443);
  constant::PacketSenderPtr sender;
  struct Loop {
    // What the coroutine needs comes in as parameters, which live in its frame. out points at a
    // local of the test, which is valid because RunTask does not return before the loop has ended.
    static Task<void> Run(std::shared_ptr<net::UdpConn> udp, DispatcherPtr d, MetadataPtr m,
                          std::shared_ptr<RecordingSender> inner, constant::PacketSenderPtr* out) {
      // Larger than any UDP payload, so a datagram is never cut.
      std::vector<std::byte> buf(65536);
      // One deadline for the whole loop: it is applied to each read again, but later datagrams do
      // not extend it.
      auto deadline = Clock::now() + std::chrono::seconds(10);
      while (Clock::now() < deadline) {
        (void)udp->SetReadDeadline(deadline);
        net::PacketReadResult r = co_await udp->ReadFrom(buf);
        if (r.err) co_return;
        Buf data(reinterpret_cast<std::uint8_t*>(buf.data()), reinterpret_cast<std::uint8_t*>(buf.data()) + r.n);
        auto pkt = std::make_shared<FakePacket>(std::move(data), m);
        // The first datagram picks the sender and later ones reuse it, so a ClientHello spread
        // over several packets is put together in one place.
        if (!*out) *out = d->UDPSniff(pkt, inner);
        (*out)->Send(pkt);
        auto* q = dynamic_cast<QuicPacketSender*>(out->get());
        // Ends when sniffing is over, with or without a name, or when the dispatcher gave back the
        // plain sender. The checks after the loop tell these cases apart.
        if (!q || q->Closed()) co_return;
      }
    }
  };
  ostrel::testing::RunTask(strand, Loop::Run(udp, d, m, inner, &sender));
  client.Stop();
  udp->Close();
  ASSERT_TRUE(sender);
  auto* q = dynamic_cast<QuicPacketSender*>(sender.get());
  ASSERT_NE(q, nullptr);
  EXPECT_EQ(q->Result(), std::optional<std::string>("localhost"));
  auto flow = std::make_shared<Metadata>(*m);
  // Sniffing is already closed here, so DoSniff has the name at hand and only applies it to the
  // flow.
  EXPECT_FALSE(ostrel::testing::RunTask(q->DoSniff(flow)));
  EXPECT_EQ(flow->Host, "localhost");
  EXPECT_FALSE(flow->DstIP.has_value());
  EXPECT_GE(inner->sent.size(), 1u);
}

}  // namespace
}  // namespace ostrel::sniffer

#undef REQUIRE_TOOL
