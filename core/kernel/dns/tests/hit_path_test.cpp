// Cache hits answered from packed replies must be the very bytes the
// handler chain would send, and stop being served the moment the cache, the
// hosts table or the entry's lifetime says otherwise.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include "core/kernel/common/tests/run_task.hpp"
#include "core/kernel/component/resolver/host.hpp"
#include "core/kernel/component/resolver/hosts/hosts.hpp"
#include "core/kernel/constant/settings.hpp"
#include "core/kernel/dns/dns.hpp"
#include "core/kernel/dns/server/hit_path.hpp"
#include "core/kernel/dns/server/server.hpp"
#include "core/kernel/dns/tests/fake_dns.hpp"
#include "core/kernel/dns/tests/runtime_env.hpp"
#include "core/kernel/dns/tests/samples.hpp"
#include "core/kernel/log/log.hpp"
#include "testsupport/tempdir.hpp"
#include "testsupport/wait.hpp"

namespace ostrel::dns {
namespace {

using namespace dnstest;
using ostrel::testing::RunTask;
using Bytes = std::vector<std::uint8_t>;
using dnsmsg::samples::Rec;


dnsmsg::RR ARec(const std::string& name, const char* ip, std::uint32_t ttl) {
  return Rec(name, dnsmsg::TypeA, ttl, dnsmsg::A{boost::asio::ip::make_address_v4(ip)});
}

// The upstream's answers, by question name.
dnsmsg::Msg Upstream(const dnsmsg::Msg& q) {
  const std::string name = q.question.front().name;
  dnsmsg::Msg r;
  r.SetReply(q);
  r.recursionAvailable = true;
  if (name == "two.test.") {
    r.answer = {ARec(name, "192.0.2.1", 300), ARec(name, "192.0.2.2", 60)};
  } else if (name == "sections.test.") {
    r.authenticatedData = true;
    r.answer = {Rec(name, dnsmsg::TypeCNAME, 500, dnsmsg::CNAME{"target.sections.test."}),
                ARec("target.sections.test.", "192.0.2.3", 90)};
    r.authority = {Rec("sections.test.", dnsmsg::TypeNS, 7200, dnsmsg::NS{"ns.sections.test."}),
                   Rec("sections.test.", dnsmsg::TypeNS, 3600, dnsmsg::NS{"ns2.sections.test."})};
    r.additional = {ARec("ns.sections.test.", "192.0.2.53", 1000)};
    dnsmsg::RR opt;
    opt.name = ".";
    opt.type = dnsmsg::TypeOPT;
    opt.cls = 1232;
    opt.data = dnsmsg::OPT{};
    r.additional.push_back(opt);
  } else if (name == "missing.test.") {
    r.rcode = dnsmsg::RcodeNameError;
    r.authority = {Rec("test.", dnsmsg::TypeSOA, 900,
                       dnsmsg::SOA{"ns.test.", "host.test.", 1, 3600, 600, 86400, 300})};
  } else if (name == "MiXed.test.") {
    r.answer = {ARec("mixed.test.", "192.0.2.4", 120)};
  } else if (name == "many.test.") {
    for (int i = 1; i <= 40; ++i) r.answer.push_back(ARec(name, ("192.0.2." + std::to_string(i)).c_str(), 200));
  } else if (q.question.front().qtype == dnsmsg::TypeMX) {
    r.answer = {Rec(name, dnsmsg::TypeMX, 240, dnsmsg::MX{10, "mail." + name})};
  } else {
    r.answer = {ARec(name, "192.0.2.9", 100)};
  }
  return r;
}

struct Request {
  std::string name;
  std::uint16_t qtype = dnsmsg::TypeA;
  bool rd = true;
  bool cd = false;
  int edns = -1;  // the OPT record's UDP size; none when negative
  std::uint16_t id = 0x4d2;
};

Bytes Wire(const Request& r) {
  dnsmsg::Msg m;
  m.SetQuestion(r.name, r.qtype);
  m.id = r.id;
  m.recursionDesired = r.rd;
  m.checkingDisabled = r.cd;
  if (r.edns >= 0) {
    dnsmsg::RR opt;
    opt.name = ".";
    opt.type = dnsmsg::TypeOPT;
    opt.cls = static_cast<std::uint16_t>(r.edns);
    dnsmsg::OPT o;
    o.options.push_back(dnsmsg::EdnsOption{10, {1, 2, 3, 4, 5, 6, 7, 8}});  // a client cookie
    opt.data = o;
    m.additional.push_back(opt);
  }
  Bytes out;
  EXPECT_FALSE(m.Pack(out));
  return out;
}

// What the server sends for a datagram through the whole chain.
std::optional<Bytes> ChainReply(const ServicePtr& svc, const Bytes& wire) {
  dnsmsg::Msg request;
  if (request.Unpack(wire) || request.response) return std::nullopt;
  std::size_t limit = dnsmsg::MinMsgSize;
  if (const dnsmsg::RR* opt = request.Opt()) limit = std::max<std::size_t>(limit, dnsmsg::OptUdpSize(*opt));
  resolver::MsgResult res = RunTask(svc->ServeMsg(Context::Background(), request));
  if (res.err()) return std::nullopt;
  res.value().compress = true;
  Bytes out;
  if (res.value().Pack(out)) return std::nullopt;
  if (out.size() > limit && (res.value().Truncate(limit) || res.value().Pack(out))) return std::nullopt;
  return out;
}

// The hit path's reply, always on the same runtime thread, as one server
// socket runs it (so that thread's table of replies is the one asked).
std::optional<Bytes> HitReply(const ServicePtr& svc, const Bytes& wire) {
  return RunTask(rt::IoContextAt(0).get_executor(), [](ServicePtr s, Bytes w) -> Task<std::optional<Bytes>> {
    hit::Query q;
    if (!hit::ParseQuery(w, q)) co_return std::nullopt;
    Bytes out;
    if (!s->AnswerCached(q, out)) co_return std::nullopt;
    co_return out;
  }(svc, wire));
}

std::vector<std::uint32_t> Ttls(const Bytes& wire) {
  dnsmsg::Msg m;
  EXPECT_FALSE(m.Unpack(wire));
  std::vector<std::uint32_t> out;
  for (const auto* s : {&m.answer, &m.authority, &m.additional})
    for (const auto& rr : *s) out.push_back(rr.ttl);
  return out;
}

class DnsHitPathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log::SetLevel(log::LogLevel::SILENT);
    up = std::make_unique<FakeDnsServer>([](const dnsmsg::Msg& q, bool) -> std::optional<dnsmsg::Msg> {
      return Upstream(q);
    });
    SetWallClock([this] { return now.load(); });
  }
  void TearDown() override {
    SetWallClock({});
    resolver::KernelHosts.Store(nullptr);
  }

  ServicePtr Build(bool useHosts, std::int64_t cacheSize = 0, const std::string& algorithm = "") {
    Config cfg;
    NameServer ns;
    ns.Addr = up->Addr();
    cfg.Main = {ns};
    cfg.CacheSize = cacheSize;
    cfg.CacheAlgorithm = algorithm;
    set = NewResolver(cfg);
    return NewService(set, NewEnhancer(true, DNSMode::Normal, nullptr, nullptr, nullptr, 0, useHosts));
  }
  void Advance(std::chrono::milliseconds d) { now = now.load() + d; }

  std::unique_ptr<FakeDnsServer> up;
  ResolversPtr set;
  // Whole seconds, as the cache keeps its expiry.
  std::atomic<WallTime> now{WallTime(std::chrono::seconds(1'800'000'000))};
};

TEST_F(DnsHitPathTest, RepliesAreTheChainsBytesWhileTheEntryLives) {
  auto svc = Build(true);
  const std::vector<Request> requests = {
      {"two.test."},
      {"two.test.", dnsmsg::TypeA, false, true, -1, 7},
      {"two.test.", dnsmsg::TypeA, true, false, 1232, 0xffff},
      {"sections.test."},
      {"sections.test.", dnsmsg::TypeA, false, false, 4096},
      {"missing.test."},
      {"MiXed.test."},
      {"mx.test.", dnsmsg::TypeMX},
      {"many.test.", dnsmsg::TypeA, true, false, 4096},
  };
  // Fill the cache through the chain.
  for (const auto& r : requests) ASSERT_TRUE(ChainReply(svc, Wire(r))) << r.name;
  const int asked = up->Queries();

  for (int step : {0, 20, 59}) {
    now = WallTime(std::chrono::seconds(1'800'000'000 + step));
    for (const auto& r : requests) {
      const Bytes wire = Wire(r);
      auto fast = HitReply(svc, wire);
      auto full = ChainReply(svc, wire);
      ASSERT_TRUE(fast) << r.name << " at +" << step << "s";
      ASSERT_TRUE(full);
      EXPECT_EQ(*fast, *full) << r.name << " at +" << step << "s";
    }
  }
  EXPECT_EQ(up->Queries(), asked);

  // The stored lifetimes and the decrement, as the cache keeps them: the
  // smallest TTL of each section becomes the seconds left, the others keep
  // their distance.
  now = WallTime(std::chrono::seconds(1'800'000'020));
  EXPECT_EQ(Ttls(*HitReply(svc, Wire({"two.test."}))), (std::vector<std::uint32_t>{280, 40}));
  EXPECT_EQ(Ttls(*HitReply(svc, Wire({"sections.test."}))), (std::vector<std::uint32_t>{480, 70, 3670, 70, 70}));
  EXPECT_EQ(Ttls(*HitReply(svc, Wire({"missing.test."}))), (std::vector<std::uint32_t>{880}));
}

TEST_F(DnsHitPathTest, LeavesToTheChainWhatOnlyTheChainAnswersRight) {
  auto svc = Build(false);
  for (const char* name : {"two.test.", "many.test."}) ASSERT_TRUE(ChainReply(svc, Wire({name})));

  // Too large for a peer without EDNS: the chain truncates.
  EXPECT_FALSE(HitReply(svc, Wire({"many.test."})));
  // Never asked: a miss.
  EXPECT_FALSE(HitReply(svc, Wire({"other.test."})));
  // Letter case makes another key.
  EXPECT_FALSE(HitReply(svc, Wire({"TWO.test."})));

  // Datagrams the hit path does not read itself.
  Bytes response = Wire({"two.test."});
  response[2] |= 0x80;
  Bytes notify = Wire({"two.test."});
  notify[2] |= dnsmsg::OpcodeNotify << 3;
  Bytes compressed = Wire({"two.test."});
  compressed.resize(dnsmsg::HeaderSize);
  compressed.insert(compressed.end(), {0xC0, 12, 0, 1, 0, 1});
  for (const Bytes& w : {response, notify, compressed}) {
    hit::Query q;
    EXPECT_FALSE(hit::ParseQuery(w, q));
  }

  // Expired: the chain serves it with TTL 1 and refreshes it.
  now = now.load() + std::chrono::seconds(61);
  EXPECT_FALSE(HitReply(svc, Wire({"two.test."})));
  auto stale = ChainReply(svc, Wire({"two.test."}));
  ASSERT_TRUE(stale);
  EXPECT_EQ(Ttls(*stale), (std::vector<std::uint32_t>{1, 1}));

  // The debug log line of a hit is written by the chain.
  now = now.load() - std::chrono::seconds(61);
  ASSERT_TRUE(HitReply(svc, Wire({"two.test."})));
  log::SetLevel(log::LogLevel::DEBUG);
  EXPECT_FALSE(HitReply(svc, Wire({"two.test."})));
  log::SetLevel(log::LogLevel::SILENT);
}

TEST_F(DnsHitPathTest, FollowsTheCacheAsItChanges) {
  auto svc = Build(false);
  ASSERT_TRUE(ChainReply(svc, Wire({"two.test."})));
  auto first = HitReply(svc, Wire({"two.test."}));
  ASSERT_TRUE(first);

  // A new answer stored under the key is what the next hit gives.
  const CachePtr& cache = set->Main->AnswerCache();
  dnsmsg::Msg q;
  q.SetQuestion("two.test.", dnsmsg::TypeA);
  dnsmsg::Msg changed = Upstream(q);
  changed.answer.resize(1);
  PutMsgToCache(*cache, q.question.front(), changed);
  auto second = HitReply(svc, Wire({"two.test."}));
  ASSERT_TRUE(second);
  EXPECT_EQ(Ttls(*second).size(), 1u);
  EXPECT_EQ(*second, *ChainReply(svc, Wire({"two.test."})));

  set->ClearCache();
  EXPECT_FALSE(HitReply(svc, Wire({"two.test."})));
}

// Hits on the hit path count as uses: with room for two answers, the one
// served there stays and the other is evicted.
TEST_F(DnsHitPathTest, HitsKeepTheirPlaceInTheUseOrder) {
  for (const char* algorithm : {"", "arc"}) {
    SCOPED_TRACE(algorithm);
    auto svc = Build(false, 2, algorithm);
    for (const char* name : {"a.test.", "b.test.", "a.test."}) ASSERT_TRUE(ChainReply(svc, Wire({name})));
    ASSERT_TRUE(ChainReply(svc, Wire({"b.test."})));
    // b was used last by the chain; a is used last on the hit path, often.
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(HitReply(svc, Wire({"a.test."})));
    ASSERT_TRUE(ChainReply(svc, Wire({"c.test."})));
    EXPECT_TRUE(HitReply(svc, Wire({"a.test."})));
    EXPECT_FALSE(HitReply(svc, Wire({"b.test."})));
  }
}

TEST(DnsCacheStamp, MovesExceptOnARepeatedHit) {
  for (const char* algorithm : {"", "arc"}) {
    SCOPED_TRACE(algorithm);
    CachePtr c = NewCache(algorithm, 4);
    auto msg = std::make_shared<const dnsmsg::Msg>();
    const WallTime later = WallNow() + std::chrono::hours(1);
    struct Step {
      const char* op;  // "set", "get" or "clear"
      const char* key;
      bool moves;
    };
    const Step steps[] = {{"set", "a", true}, {"get", "a", true},   {"get", "a", false}, {"get", "a", false},
                          {"set", "b", true}, {"get", "a", true},   {"get", "b", true},  {"get", "b", false},
                          {"get", "x", true}, {"get", "b", true},   {"clear", "", true}, {"get", "b", true}};
    for (const Step& s : steps) {
      const std::uint64_t before = c->Stamp();
      if (std::string(s.op) == "set") c->SetWithExpire(s.key, msg, later);
      else if (std::string(s.op) == "get") c->GetStamped(s.key);
      else c->Clear();
      EXPECT_EQ(c->Stamp() != before, s.moves) << s.op << " " << s.key;
    }
    EXPECT_NE(NewCache(algorithm, 4)->Id(), c->Id());
  }
}

TEST_F(DnsHitPathTest, TheHostsTableComesFirst) {
  auto svc = Build(true);
  for (const char* name : {"two.test.", "MiXed.test."}) ASSERT_TRUE(ChainReply(svc, Wire({name})));
  ASSERT_TRUE(HitReply(svc, Wire({"two.test."})));

  auto table = [](std::vector<std::pair<const char*, std::vector<std::string>>> entries) {
    trie::DomainTrie<resolver::HostValue> t;
    for (auto& [name, texts] : entries) {
      auto [v, err] = resolver::NewHostValue(texts);
      EXPECT_FALSE(err);
      EXPECT_FALSE(t.Insert(name, v));
    }
    return std::make_shared<const resolver::Hosts>(std::move(t));
  };
  // An address entry, then an alias: either way the chain answers.
  resolver::KernelHosts.Store(table({{"two.test", {"10.0.0.2"}}}));
  EXPECT_FALSE(HitReply(svc, Wire({"two.test."})));
  resolver::KernelHosts.Store(table({{"two.test", {"elsewhere.test"}}}));
  EXPECT_FALSE(HitReply(svc, Wire({"two.test."})));
  resolver::KernelHosts.Store(table({{"other.test", {"10.0.0.3"}}}));
  EXPECT_TRUE(HitReply(svc, Wire({"two.test."})));
  // Questions the hosts middleware does not look at are not held up by it.
  resolver::KernelHosts.Store(table({{"mx.test", {"10.0.0.4"}}}));
  ASSERT_TRUE(ChainReply(svc, Wire({"mx.test.", dnsmsg::TypeMX})));
  EXPECT_TRUE(HitReply(svc, Wire({"mx.test.", dnsmsg::TypeMX})));

  // The system hosts file, when it is a source.
  testsupport::TempDir dir;
  const std::string path = dir.Path() + "/hosts";
  std::ofstream(path) << "10.0.0.9 mixed.test\n";
  const std::string oldPath = hosts::HostsPath();
  const bool oldUse = constant::ReadSettings().UseSystemHosts;
  constant::EditSettings(&constant::Settings::UseSystemHosts, true);
  EXPECT_TRUE(HitReply(svc, Wire({"MiXed.test."})));  // the default file has no such name
  hosts::SetHostsPath(path);
  EXPECT_FALSE(HitReply(svc, Wire({"MiXed.test."})));
  constant::EditSettings(&constant::Settings::UseSystemHosts, false);
  EXPECT_TRUE(HitReply(svc, Wire({"MiXed.test."})));
  constant::EditSettings(&constant::Settings::UseSystemHosts, oldUse);
  hosts::SetHostsPath(oldPath);
}

// Many threads on the hit path while the cache changes under them: every
// reply carries its query's id and one of the answers stored.
TEST_F(DnsHitPathTest, ConcurrentHitsWhileTheCacheChanges) {
  auto svc = Build(false, 8);
  const char* names[] = {"h1.test.", "h2.test.", "h3.test."};
  for (const char* n : names) ASSERT_TRUE(ChainReply(svc, Wire({n})));
  const CachePtr& cache = set->Main->AnswerCache();

  std::atomic<bool> stop{false};
  std::thread writer([&] {
    dnsmsg::Msg q;
    q.SetQuestion("h1.test.", dnsmsg::TypeA);
    dnsmsg::Msg two = Upstream(q);
    two.answer.push_back(ARec("h1.test.", "192.0.2.10", 100));
    for (int i = 0; !stop; ++i) {
      PutMsgToCache(*cache, q.question.front(), (i % 2) ? two : Upstream(q));
      std::this_thread::yield();
    }
  });
  const unsigned threads = std::max(4u, rt::Threads());
  std::atomic<int> bad{0}, served{0};
  std::vector<std::future<void>> runs;
  for (unsigned t = 0; t < threads; ++t) {
    runs.push_back(asio::co_spawn(
        rt::IoContextAt(t),
        [](ServicePtr s, const char* const* ns, unsigned seed, std::atomic<int>* badOut,
           std::atomic<int>* servedOut) -> Task<void> {
          for (int i = 0; i < 3000; ++i) {
            const char* name = ns[(seed + i) % 3];
            const auto id = static_cast<std::uint16_t>(seed * 7919 + i);
            const Bytes wire = Wire({name, dnsmsg::TypeA, true, false, -1, id});
            hit::Query q;
            Bytes out;
            if (!hit::ParseQuery(wire, q) || !s->AnswerCached(q, out)) continue;
            ++*servedOut;
            dnsmsg::Msg m;
            const bool ok = !m.Unpack(out) && m.id == id && m.question.size() == 1 &&
                            m.question[0].name == name && !m.answer.empty() &&
                            m.answer.size() <= 2 && m.answer[0].name == name;
            if (!ok) ++*badOut;
          }
          co_return;
        }(svc, names, t, &bad, &served),
        asio::use_future));
  }
  for (auto& r : runs) r.get();
  stop = true;
  writer.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_GT(served.load(), 0);
}

// --- through the server --------------------------------------------------------

class DnsHitServerTest : public DnsHitPathTest {
 protected:
  void TearDown() override {
    ReCreateServer("", nullptr);
    DnsHitPathTest::TearDown();
  }
};

int UdpSocket(int timeoutMs) {
  int s = socket(AF_INET, SOCK_DGRAM, 0);
  timeval tv{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
  setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return s;
}

// Bytes waiting in the receive queues of the UDP sockets bound to
// 127.0.0.1:port, as the kernel shows them.
std::size_t UdpBytesQueued(int port) {
  std::ifstream in("/proc/net/udp");
  std::string line;
  std::getline(in, line);
  char want[16];
  std::snprintf(want, sizeof want, "0100007F:%04X", static_cast<unsigned>(port));
  std::size_t total = 0;
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string slot, local, remote, state, queues;
    f >> slot >> local >> remote >> state >> queues;
    if (local == want) total += std::stoul(queues.substr(queues.find(':') + 1), nullptr, 16);
  }
  return total;
}

sockaddr_in To(int port) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(static_cast<std::uint16_t>(port));
  return to;
}

// Bursts from several sockets at once: every query is answered once, with
// its own id, whether it is a hit or goes the full way.
TEST_F(DnsHitServerTest, BurstsAreAnsweredEachWithItsId) {
  SetWallClock({});
  auto svc = Build(true);
  const int port = FreePort();
  ReCreateServer("127.0.0.1:" + std::to_string(port), svc);
  ASSERT_TRUE(ServerUdpAddr().IsValid());
  const sockaddr_in to = To(port);
  std::atomic<int> wrong{0}, missing{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < 6; ++c) {
    clients.emplace_back([&, c] {
      int s = UdpSocket(3000);
      constexpr int kQueries = 600, kWindow = 40;
      std::vector<int> seen(kQueries, 0);
      std::uint8_t buf[4096];
      // Windows of queries in flight, so that no socket buffer overflows.
      for (int first = 0; first < kQueries; first += kWindow) {
        for (int i = first; i < first + kWindow; ++i) {
          // Mostly one cached name, now and then a fresh one.
          const std::string name = (i % 50 == 49) ? "n" + std::to_string(c * 1000 + i) + ".test." : "two.test.";
          const Bytes w =
              Wire({name, dnsmsg::TypeA, true, false, (i % 2) ? 1232 : -1, static_cast<std::uint16_t>(i)});
          sendto(s, w.data(), w.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
        }
        for (int got = 0; got < kWindow; ++got) {
          ssize_t n = recv(s, buf, sizeof buf, 0);
          if (n < 0) break;
          dnsmsg::Msg m;
          if (m.Unpack(Bytes(buf, buf + n)) || m.id >= kQueries || m.answer.empty()) {
            ++wrong;
            continue;
          }
          ++seen[m.id];
        }
      }
      close(s);
      for (int k : seen) {
        if (k == 0) ++missing;
        if (k > 1) ++wrong;
      }
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(missing.load(), 0);
}

// Queries that wait on the upstream are bounded per socket: a flood of
// distinct names toward an upstream that never answers starts no more
// upstream queries than the bound allows while they wait.
TEST_F(DnsHitServerTest, QueriesWaitingUpstreamAreBounded) {
  SetWallClock({});
  // Queries, not datagrams: one unanswered for a second is sent again.
  std::mutex namesMu;
  std::set<std::string> names;
  FakeDnsServer silent([&](const dnsmsg::Msg& q, bool) -> std::optional<dnsmsg::Msg> {
    std::lock_guard lk(namesMu);
    if (!q.question.empty()) names.insert(q.question[0].name);
    return std::nullopt;
  });
  Config cfg;
  NameServer ns;
  ns.Addr = silent.Addr();
  cfg.Main = {ns};
  auto svc = NewService(NewResolver(cfg), NewEnhancer(true, DNSMode::Normal, nullptr, nullptr, nullptr, 0, false));
  const int port = FreePort();
  ReCreateServer("127.0.0.1:" + std::to_string(port), svc);
  ASSERT_TRUE(ServerUdpAddr().IsValid());
  // One client socket: the kernel hands all of it to one server socket.
  const sockaddr_in to = To(port);
  int s = UdpSocket(100);
  int rcv = 4 << 20;
  setsockopt(s, SOL_SOCKET, SO_SNDBUF, &rcv, sizeof rcv);
  constexpr int kFlood = 1500;
  const std::size_t pastBound = UdpQueriesPastBound();
  const std::size_t running = UdpQueriesInProgress();
  for (int i = 0; i < kFlood; ++i) {
    const Bytes w = Wire({"q" + std::to_string(i) + ".test.", dnsmsg::TypeA, true, false, -1, static_cast<std::uint16_t>(i)});
    sendto(s, w.data(), w.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  }
  // The reader has taken what the socket kept of the flood once it waits on
  // a query of its own (the bound is full), or on the socket after emptying
  // it. A full bound lets no query start until one ends, which the silent
  // upstream never lets happen.
  const auto asked = [&] {
    std::lock_guard lk(namesMu);
    return static_cast<int>(names.size());
  };
  EXPECT_TRUE(testsupport::WaitUntil([&] {
    if (UdpQueriesPastBound() > pastBound) return true;
    // In this order: readers all seen waiting after the socket was seen
    // empty have dealt with all they read.
    return UdpBytesQueued(port) == 0 && UdpReadersBusy() == 0;
  }));
  // The queries it started reach the upstream, as many as there are.
  const auto started = [&] {
    const std::size_t now = UdpQueriesInProgress();
    return static_cast<int>(now > running ? now - running : 0) + (UdpQueriesPastBound() > pastBound ? 1 : 0);
  };
  EXPECT_TRUE(testsupport::WaitUntil([&] { return asked() >= started(); })) << asked() << " of " << started();
  close(s);
  EXPECT_GT(asked(), 100);
  // 256 beside the reader and the one it waits on itself.
  EXPECT_LE(asked(), 257);
}

}  // namespace
}  // namespace ostrel::dns
