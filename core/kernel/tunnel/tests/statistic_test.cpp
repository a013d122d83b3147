/*
 * Checks how traffic is counted and open connections are listed. A tracker wraps an outbound
 * connection, registers itself with a manager, adds each transfer to its own record and, when told
 * to, to the manager's totals, and leaves the list on Close. Most tests put a scripted connection
 * below the tracker and compare both sets of counters; others use real sockets to check that
 * relays which bypass the tracker's reads still count exactly. The rest cover the speed ticker,
 * the JSON text and the return of freed memory. A manager must outlive its open trackers.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cctype>
#include <cstring>
#include <functional>
#include <regex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

#include <future>
#include <thread>

#include "core/kernel/common/net/copy.hpp"
#include "core/kernel/common/net/relay.hpp"
#include "core/kernel/common/net/packet/packet.hpp"
#include "core/kernel/common/tests/net_test_util.hpp"
#include "core/kernel/common/tests/run_task.hpp"
#include "core/kernel/common/runtime/runtime.hpp"
#include "core/kernel/tunnel/statistic/manager.hpp"
#include "core/kernel/tunnel/statistic/memory.hpp"
#include "core/kernel/tunnel/statistic/tracker.hpp"
#include "core/kernel/tunnel/tests/fakes.hpp"
#include "core/kernel/tunnel/tunnel.hpp"
#include "core/kernel/component/proxydialer/proxydialer.hpp"

namespace ostrel::statistic {
namespace {

using constant::Metadata;
using constant::MetadataPtr;
using ostrel::testing::RunTask;
using ostrel::testing::ScriptConn;
using tunnel::testing::ChainConn;
using tunnel::testing::FakeRule;

// A view into the string, which must stay alive until the write using it has finished.
std::span<const std::byte> Bytes(const std::string& s) { return {reinterpret_cast<const std::byte*>(s.data()), s.size()}; }

MetadataPtr NewMetadata() {
  auto m = std::make_shared<Metadata>();
  m->Host = "example.com";
  m->DstPort = 443;
  return m;
}

// Builds the usual stack below a tracker: a ChainConn over a scripted connection. Pass your own
// lower connection to inspect what was written to it. The fixed remote text is what trackers
// should copy into the metadata.
std::shared_ptr<ChainConn> Outbound(std::vector<std::string> chain, std::shared_ptr<ScriptConn> below = nullptr) {
  if (!below) below = std::make_shared<ScriptConn>();
  return std::make_shared<ChainConn>(below, std::move(chain), "93.184.216.34:443");
}

// Writes part of a buffer, then fails.
class ShortWriteConn final : public ScriptConn {
 public:
  Task<Error> WriteBuffer(buf::Buffer b) override {
    // Keeps at most 400 bytes yet reports only an error, so the caller cannot tell from the result
    // how much went out.
    written += std::string(reinterpret_cast<const char*>(b.Bytes().data()), std::min<std::size_t>(400, b.Len()));
    co_return Error::New("broken pipe");
  }
};

// The coroutine owns both the buffer and a share of the tracker, so neither can vanish while the
// read is suspended.
Task<IoResult> ReadVia(std::shared_ptr<TcpTracker> t, std::size_t n) {
  std::vector<std::byte> b(n);
  co_return co_await t->Read(b);
}
// Takes the string by value: Bytes() only points into it, and the copy in the coroutine's frame
// lasts until the write is done.
Task<IoResult> WriteVia(std::shared_ptr<TcpTracker> t, std::string s) { co_return co_await t->Write(Bytes(s)); }
Task<Error> WriteBufferVia(std::shared_ptr<TcpTracker> t, std::size_t n) {
  buf::Buffer b = buf::NewSize(n);
  std::string fill(n, 'x');
  (void)b.Write(Bytes(fill));
  co_return co_await t->WriteBuffer(std::move(b));
}

// Connections that proxy dialers and multiplexers open for themselves are
// listed by the process tunnel's manager while open, and their bytes stay
// out of its totals.
TEST(ManagerTest, ProxyDialerConnectionsAreListedOutsideTheTotals) {
  Manager& manager = tunnel::Default()->StatisticManager();
  auto m = NewMetadata();
  m->Host = "inner.test";
  // This manager belongs to the process and may already hold bytes from elsewhere, so the test
  // compares with a starting value instead of zero.
  const Traffic before = manager.Total();
  constant::ConnPtr tracked = proxydialer::TrackStream(Outbound({"proxy-a"}), m);
  auto listed = [&] {
    bool found = false;
    manager.Range([&](const TrackerPtr& t) {
      // Returning false ends the walk, so it stops at the first hit. The host name is unlike the
      // one NewMetadata() gives, so other tests' connections are not taken for this one.
      found = found || t->Info()->Metadata->Host == "inner.test";
      return !found;
    });
    return found;
  };
  EXPECT_TRUE(listed());
  ASSERT_FALSE(RunTask(tracked->Write(Bytes("hello"))).err());
  EXPECT_EQ(manager.Total().Up, before.Up);
  tracked->Close();
  EXPECT_FALSE(listed());
}

TEST(ManagerTest, DirectTrafficOnlyCountsInAllTraffic) {
  // The last argument names the outbound. Uploads of 100 by DIRECT and 10 by proxy-a make 110 in
  // all but only 10 proxied.
  Manager m;
  m.PushUploaded(100, "DIRECT");
  m.PushDownloaded(200, "DIRECT");
  m.PushUploaded(10, "proxy-a");
  m.PushDownloaded(20, "proxy-a");
  EXPECT_EQ(m.Total().Up, 110);
  EXPECT_EQ(m.Total().Down, 220);
  EXPECT_EQ(m.TotalTraffic(true).Up, 10);
  EXPECT_EQ(m.TotalTraffic(true).Down, 20);
  EXPECT_EQ(m.TotalTraffic(false).Up, 110);
}

TEST(ManagerTest, TickMakesTheLastSecondTheSpeed) {
  Manager m;
  m.PushDownloaded(5000, "p");
  EXPECT_EQ(m.Now().Down, 0) << "nothing completed a second yet";
  // Ticks are called by hand here, so the result does not depend on time: bytes pushed since the
  // last tick become the speed, and a tick with nothing new brings it back to 0.
  m.Tick();
  EXPECT_EQ(m.Now().Down, 5000);
  EXPECT_EQ(m.NowTraffic(true).Down, 5000);
  m.Tick();
  EXPECT_EQ(m.Now().Down, 0);
  EXPECT_EQ(m.Total().Down, 5000) << "totals are not the ticker's";
}

// The running kernel's speed ticks every second also while the blocking
// pool is busy (large file reads, lookups): the memory trim it starts after
// a tick must not hold the next tick back.
TEST(ManagerTest, TheTickerKeepsTicksWhileTheBlockingPoolIsBusy) {
  // The process-wide manager, because the test needs one whose ticker is already running; it never
  // calls Tick() itself.
  Manager& m = DefaultManager();
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // Shared: the posted jobs that start after the test has ended still count.
  auto held = std::make_shared<std::atomic<int>>(0);
  // Every blocking thread waits until the end of the test, and then some.
  for (int i = 0; i < 64; ++i) {
    // Both captures are by value, so a job that starts after the test has returned still has a
    // valid future and counter. If the test stops early, destroying the promise makes the future
    // ready and the jobs end.
    asio::post(rt::BlockingPool(), [released, held] {
      ++*held;
      released.wait();
    });
  }
  auto waitUntil = [](auto pred) {
    // At most 400 sleeps of 10 ms, about 4 seconds, which leaves room for several one-second
    // ticks.
    for (int i = 0; i < 400 && !pred(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return pred();
  };
  ASSERT_TRUE(waitUntil([&] { return held->load() > 0; }));
  // Each round's bytes show as the speed of a later second, round after
  // round, though no trim can run meanwhile.
  bool allSeen = true;
  for (int round = 0; round < 3 && allSeen; ++round) {
    // Each round pushes a different amount, so the speed left from the round before cannot pass
    // for this one.
    const std::int64_t n = 1000003 + round;
    m.PushDownloadedTo(n, true);
    allSeen = waitUntil([&] { return m.NowTraffic(true).Down == n; });
    EXPECT_TRUE(allSeen) << "round " << round << ": the speed reads " << m.NowTraffic(true).Down;
  }
  // Only now may the blocked jobs finish; released earlier, they would let a trim run and the
  // rounds would prove nothing.
  release.set_value();
}

TEST(ManagerTest, ResetZeroesCountersButNotLiveRecords) {
  Manager m;
  // The 300 stands for bytes sent before tracking began. They enter the record and the manager at
  // once, which gives the reset something to clear.
  auto t = NewTCPTracker(Outbound({"p"}), &m, NewMetadata(), nullptr, 300, 0, true);
  m.Tick();
  ASSERT_EQ(m.Now().Up, 300);
  m.ResetStatistic();
  EXPECT_EQ(m.Now().Up, 0);
  EXPECT_EQ(m.Total().Up, 0);
  EXPECT_EQ(m.TotalTraffic(true).Up, 0);
  // The reset touches the manager's counters only; the connection's own record and its place in
  // the list stay.
  EXPECT_EQ(t->Info()->UploadTotal.load(), 300);
  EXPECT_EQ(m.Snapshot().Connections.size(), 1u);
  t->Close();
}

// A removed entry of the list outlives its removal until no reader can see
// it; what it held must not: the connection that left (and the outbound it
// keeps alive) is let go with the last other owner.
TEST(ManagerTest, AConnectionThatLeftIsNotKeptByTheList) {
  Manager m;
  auto out = Outbound({"p"});
  std::weak_ptr<ChainConn> seen = out;
  // Moved in, so the test keeps no owner of its own and the weak pointer can tell when the last
  // one is gone.
  auto t = NewTCPTracker(std::move(out), &m, NewMetadata(), nullptr, 0, 0, true);
  ASSERT_NE(m.Get(t->ID()), nullptr);
  // Copied out, because the tracker no longer exists when the id is looked up below.
  const std::string id = t->ID();
  // Close takes it off the list, and the reset drops the test's own reference. If the list still
  // held the tracker, the connection would not expire.
  t->Close();
  t.reset();
  EXPECT_TRUE(seen.expired());
  EXPECT_EQ(m.Get(id), nullptr);
  EXPECT_EQ(m.Snapshot().Connections.size(), 0u);
}

TEST(ManagerTest, EmptySnapshotHasNullConnections) {
  Manager m;
  m.PushUploaded(7, "DIRECT");
  auto j = m.Snapshot().AsJSON();
  // Compares the whole text, so the order of the keys and null instead of an empty array are both
  // fixed by this test.
  EXPECT_EQ(j.dump(), R"({"downloadTotal":0,"uploadTotal":7,"connections":null,"memory":0})");
}

TEST(ManagerTest, MemoryReadsTheResidentSet) {
  Manager m;
  EXPECT_EQ(m.Snapshot().Memory, 0u) << "nothing read yet";
  std::uint64_t rss = m.Memory();
  EXPECT_GT(rss, 0u);
  // The snapshot repeats the last value that Memory() read; it was 0 above because nothing had
  // been read yet.
  EXPECT_EQ(m.Snapshot().Memory, rss);
  auto [st, err] = GetMemoryInfo(::getpid());
  EXPECT_FALSE(err);
  EXPECT_GT(st.RSS, 0u);
  // No process has a negative id, so reading its memory must give an error, not zero.
  EXPECT_TRUE(GetMemoryInfo(-5).err());
  EXPECT_EQ(st.AsJSON().begin().key(), "rss");
}

// Memory freed by a burst goes back once; with nothing new freed, nothing
// is done again.
TEST(ManagerTest, FreedMemoryIsReturnedOnceAfterABurst) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's allocator keeps freed memory by its own rules";
#endif
  // Clears away earlier leftovers, so that the first result below reflects this test's burst
  // alone.
  ReturnFreeMemory(1 << 20);  // whatever earlier tests left
  // Every other block stays, so the freed ones cannot simply shrink the
  // heap's top as they are freed: the allocator keeps them.
  std::vector<std::unique_ptr<char[]>> burst, kept;
  // 4096 blocks of 16 KiB make 64 MiB, far above the 8 MiB threshold passed below.
  for (int i = 0; i < 4096; ++i) {
    burst.emplace_back(new char[16384]);
    // Writing to the block makes its pages resident; untouched pages would leave little to give
    // back.
    std::memset(burst.back().get(), 1, 16384);
    kept.emplace_back(new char[64]);
  }
  burst.clear();
  EXPECT_TRUE(ReturnFreeMemory(8 << 20));
  // Nothing has been freed since the call above, so a second trim has to report that it did
  // nothing.
  EXPECT_FALSE(ReturnFreeMemory(8 << 20));
}

// A second burst over the memory the first one left free touches its pages
// again: they go back again, though the allocator's free count is the same;
// and memory still in use at the last trim goes back once it is let go.
TEST(ManagerTest, EachBurstIsReturned) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's allocator keeps freed memory by its own rules";
#endif
  ReturnFreeMemory(1 << 20);
  std::vector<std::unique_ptr<char[]>> kept;
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    std::vector<std::unique_ptr<char[]>> burst;
    for (int i = 0; i < 4096; ++i) {
      burst.emplace_back(new char[16384]);
      std::memset(burst.back().get(), 1, 16384);
      // Only the first round needs separators. They stay allocated, so the second burst can fill
      // the gaps between them again.
      if (round == 0) kept.emplace_back(new char[64]);
    }
    burst.clear();
    EXPECT_TRUE(ReturnFreeMemory(8 << 20));
  }
  // Memory let go after a trim that ran while it was in use: the resident
  // set has not grown since, yet the freed memory goes back.
  std::vector<std::unique_ptr<char[]>> live;
  for (int i = 0; i < 4096; ++i) {
    live.emplace_back(new char[16384]);
    std::memset(live.back().get(), 1, 16384);
    kept.emplace_back(new char[64]);
  }
  // Runs while the 64 MiB are still in use. Its result is ignored, since it depends on what the
  // rounds left over; it only sets the starting point for the check after the clear.
  ReturnFreeMemory(1 << 20);
  live.clear();
  EXPECT_TRUE(ReturnFreeMemory(8 << 20));
}

TEST(TrackerTest, RecordHasTheClientKeysInOrder) {
  Manager m;
  auto rule = std::make_shared<FakeRule>(constant::RuleType::DomainSuffix, "example.com", "p",
                                         [](Metadata&, const constant::RuleMatchHelper&) { return true; });
  // Kept in a variable because the tracker writes the remote destination into this same object,
  // which is checked below.
  auto meta = NewMetadata();
  auto t = NewTCPTracker(Outbound({"p", "group"}), &m, meta, rule.get(), 0, 0, true);
  auto j = t->Info()->AsJSON();
  std::vector<std::string> keys;
  // The JSON object keeps insertion order, so this compares the order of the keys as well as their
  // names.
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "metadata", "upload", "download", "start", "chains",
                                            "providerChains", "rule", "rulePayload"}));
  // A random UUID: the third group starts with 4 for the version, and the fourth with 8, 9, a or b
  // for the variant.
  EXPECT_TRUE(std::regex_match(j["id"].get<std::string>(),
                               std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
  // The fraction of a second is optional and may not end in zero: ".25" passes and ".250" does
  // not.
  EXPECT_TRUE(std::regex_match(j["start"].get<std::string>(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d*[1-9])?(Z|[+-]\d\d:\d\d))")))
      << j["start"];
  EXPECT_EQ(j["chains"], nlohmann::ordered_json({"p", "group"}));
  EXPECT_EQ(j["rule"], "DomainSuffix");
  EXPECT_EQ(j["rulePayload"], "example.com");
  EXPECT_EQ(j["metadata"]["remoteDestination"], "93.184.216.34:443");
  EXPECT_EQ(meta->RemoteDst, "93.184.216.34:443");
  EXPECT_EQ(t->ID(), j["id"]);
  t->Close();
}

// The record's text written directly must be the tree's dump byte for byte,
// also for texts the library escapes or repairs.
TEST(TrackerTest, RecordTextIsTheDumpOfTheRecord) {
  // Each case changes an otherwise empty record, so a mismatch points to the fields that its fill
  // function sets.
  struct Case {
    const char* what;
    std::function<void(Metadata&, TrackerInfo&)> fill;
  };
  const Case cases[] = {
      {"empty record", [](Metadata&, TrackerInfo&) {}},
      {"full metadata",
       [](Metadata& m, TrackerInfo& i) {
         m.NetWork = constant::NetWork::UDP;
         m.Type = constant::Type::SOCKS5;
         m.SrcIP = boost::asio::ip::make_address("192.168.1.2");
         m.DstIP = boost::asio::ip::make_address("2001:db8::1");
         m.InIP = boost::asio::ip::make_address("127.0.0.1");
         m.SrcGeoIP = {"CN", "PRIVATE"};
         m.DstGeoIP = {"US"};
         m.SrcIPASN = "AS1";
         m.DstIPASN = "AS13335 Cloudflare";
         m.SrcPort = 65535;
         m.DstPort = 53;
         m.InPort = 7890;
         m.InName = "mixed";
         m.InUser = "user";
         m.DNSMode = constant::DNSMode::FakeIP;
         // The largest 32-bit value, which a signed conversion on the way would turn into -1.
         m.Uid = 4294967295u;
         m.Process = "curl";
         m.ProcessPath = "/usr/bin/curl";
         m.SpecialProxy = "p";
         m.SpecialRules = "sub";
         m.RemoteDst = "1.2.3.4:53";
         m.DSCP = 46;
         m.SniffHost = "sniffed.test";
         i.Chain.Names = {"DIRECT", "group"};
         i.ProviderChain.Names = {"provider"};
         i.Rule = "Match";
         // Too large for 32 bits, and the next line is negative, so the writer has to handle the
         // full signed 64-bit range.
         i.UploadTotal = 1234567890123;
         i.DownloadTotal = -1;
       }},
      {"escapes and control characters",
       [](Metadata& m, TrackerInfo& i) {
         m.Host = "quote\" back\\slash\ttab\nline\x01\x1f\x7f/";
         // The length of 10 is given because the string holds a NUL byte; without it the text
         // would end after "nul".
         m.Process = std::string("nul\0inside", 10);
         i.RulePayload = "a\"b";
       }},
      {"one GEO code to escape among plain texts",
       [](Metadata& m, TrackerInfo&) {
         m.Host = "plain.example";
         // Plain and escaped codes sit in one list, so a shortcut for plain text must be decided
         // for every element, not just the first.
         m.SrcGeoIP = {"CN", "tab\there"};
         m.DstGeoIP = {"US"};
       }},
      {"addresses at the ends of their texts",
       [](Metadata& m, TrackerInfo&) {
         m.SrcIP = boost::asio::ip::make_address("0.0.0.0");
         m.DstIP = boost::asio::ip::make_address("255.255.255.255");
         // A link-local address with a scope id, whose text has a part after the address itself.
         m.InIP = boost::asio::ip::make_address("fe80::1%1");
         m.SrcPort = 0;
       }},
      {"mapped and two-digit addresses",
       [](Metadata& m, TrackerInfo&) {
         // An IPv4 address mapped into IPv6, with numbers of one, two and three digits. It must be
         // written as the library writes it, prefix included.
         m.SrcIP = boost::asio::ip::make_address("::ffff:10.0.100.9");
         m.DstIP = boost::asio::ip::make_address("10.99.1.20");
         m.InIP = boost::asio::ip::make_address("ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff");
       }},
      {"UTF-8 and invalid bytes",
       [](Metadata& m, TrackerInfo& i) {
         // The literal is split because a hex escape takes every hex digit that follows: without
         // the break, the 'c' of "cher" would become part of \xbc.
         m.Host = "b\xc3\xbc" "cher.example";
         m.ProcessPath = "/opt/\xe6\xb5\x8b\xe8\xaf\x95/app";
         m.InUser = "bad\xff\xfe end";
         // Two bytes of a three-byte character, so the text ends in the middle of a sequence; the
         // "broken" name below ends after one byte of two.
         m.SniffHost = "cut\xe6\xb5";
         i.Chain.Names = {"\xf0\x9f\x9a\x80 fast", "broken\xc3"};
       }},
  };
  for (const Case& c : cases) {
    TrackerInfo info;
    auto m = std::make_shared<Metadata>();
    // The record shares this object, so what the fill function sets on it appears in both texts.
    info.Metadata = m;
    info.UUID = utils::NewIDV4();
    info.Start = std::chrono::system_clock::now();
    c.fill(*m, info);
    std::string direct;
    info.AppendJSON(direct);
    // The replace handler is needed for the invalid bytes: with the default one, dump throws on
    // text that is not UTF-8.
    EXPECT_EQ(direct, info.AsJSON().dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace))
        << c.what;
    std::string meta;
    m->AppendJSON(meta);
    EXPECT_EQ(meta, m->AsJSON().dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace))
        << c.what;
  }
  TrackerInfo bare;
  std::string text;
  bare.AppendJSON(text);
  EXPECT_EQ(text, bare.AsJSON().dump()) << "no metadata";
}

TEST(TrackerTest, EarlyDataCountsAtOnce) {
  Manager m;
  // The 120 are bytes already uploaded when the tracker is made. No read or write follows, so all
  // three counters must get them from the constructor.
  auto t = NewTCPTracker(Outbound({"p"}), &m, NewMetadata(), nullptr, 120, 0, true);
  EXPECT_EQ(t->Info()->UploadTotal.load(), 120);
  EXPECT_EQ(m.Total().Up, 120);
  EXPECT_EQ(m.TotalTraffic(true).Up, 120);
  t->Close();
}

TEST(TrackerTest, ReadsAndWritesCountForRecordAndManager) {
  struct Case {
    std::string hop;
    bool push;
    std::int64_t wantAll, wantProxy;
  };
  // Five bytes go each way. DIRECT raises only the overall totals, "p" the proxied ones as well,
  // and with push off the manager counts nothing while the record still shows 5.
  for (const Case& c : {Case{"DIRECT", true, 5, 0}, Case{"p", true, 5, 5}, Case{"p", false, 0, 0}}) {
    SCOPED_TRACE(c.hop + (c.push ? " counted" : " not counted"));
    Manager m;
    auto below = std::make_shared<ScriptConn>(std::vector<std::string>{"hello"});
    auto t = NewTCPTracker(Outbound({c.hop}, below), &m, NewMetadata(), nullptr, 0, 0, c.push);
    IoResult r = RunTask(ReadVia(t, 100));
    EXPECT_EQ(r.value(), 5u);
    r = RunTask(WriteVia(t, "world"));
    EXPECT_EQ(below->written, "world");
    EXPECT_EQ(t->Info()->DownloadTotal.load(), 5);
    EXPECT_EQ(t->Info()->UploadTotal.load(), 5);
    EXPECT_EQ(m.Total().Down, c.wantAll);
    EXPECT_EQ(m.Total().Up, c.wantAll);
    EXPECT_EQ(m.TotalTraffic(true).Down, c.wantProxy);
    EXPECT_EQ(m.Snapshot().Connections.size(), 1u) << "listed whether counted or not";
    t->Close();
  }
}

TEST(TrackerTest, WriteBufferCountsTheWholeBufferOnFailure) {
  Manager m;
  auto below = std::make_shared<ShortWriteConn>();
  auto t = NewTCPTracker(Outbound({"p"}, below), &m, NewMetadata(), nullptr, 0, 0, true);
  // The buffer is handed over whole and the error does not say how much of it went out, so all
  // 1000 bytes count although only 400 reached the connection.
  Error e = RunTask(WriteBufferVia(t, 1000));
  EXPECT_TRUE(e);
  EXPECT_EQ(below->written.size(), 400u);
  EXPECT_EQ(t->Info()->UploadTotal.load(), 1000);
  EXPECT_EQ(m.Total().Up, 1000);
  t->Close();
}

TEST(TrackerTest, UnwrappedCountFunctionsCountLikeReadsAndWrites) {
  Manager m;
  auto below = std::make_shared<ScriptConn>();
  auto out = Outbound({"p"}, below);
  auto t = NewTCPTracker(out, &m, NewMetadata(), nullptr, 0, 0, true);
  CountedConn r = t->UnwrapReader();
  CountedConn w = t->UnwrapWriter();
  // Unwrapping takes off the tracker alone and gives the ChainConn below it, with one counter for
  // the caller to run.
  EXPECT_EQ(r.Conn, out);
  ASSERT_EQ(r.Counters.size(), 1u);
  // Calling the counters by hand does what a relay does after moving bytes past the tracker: the
  // read side adds to download and the write side to upload.
  r.Counters[0](70);
  w.Counters[0](30);
  EXPECT_EQ(t->Info()->DownloadTotal.load(), 70);
  EXPECT_EQ(t->Info()->UploadTotal.load(), 30);
  EXPECT_EQ(m.Total().Down, 70);
  EXPECT_EQ(m.Total().Up, 30);
  t->Close();
}

// A DIRECT relay between two plain sockets splices below the tracker; the
// tracker and the manager still count every byte, and each way ends on its
// own (half-close).
Task<void> SplicedRelayCounts(Manager* m, std::shared_ptr<TcpTracker>* out) {
  using namespace std::chrono_literals;
  // Two socket pairs make the path: in.client is the user, the relay joins in.server to the
  // tracker over far.client, and far.server is the destination.
  ostrel::testing::Pair in = co_await ostrel::testing::MakePair();
  ostrel::testing::Pair far = co_await ostrel::testing::MakePair();
  // Starts with 7 bytes already uploaded, so the final count also shows that relayed bytes are
  // added to the early data and do not replace it.
  auto t = NewTCPTracker(std::make_shared<ChainConn>(far.client, std::vector<std::string>{"DIRECT"}), m,
                         NewMetadata(), nullptr, 7, 0, true);
  *out = t;
  auto relay = asio::co_spawn(in.server->GetExecutor(), net::Relay(in.server, t), asio::use_future);
  const std::string up(3 << 20, 'u'), down(5 << 20, 'd');
  // Reads alongside the rest. The 5 MiB reply may not fit in the socket buffers, and its write
  // could stall if nobody were reading.
  auto reader = asio::co_spawn(in.client->GetExecutor(), ostrel::testing::ReadAll(in.client), asio::use_future);
  EXPECT_FALSE((co_await in.client->Write(Bytes(up))).err());
  (void)net::FindCapability<net::HalfCloser>(in.client.get())->CloseWrite();
  auto gotUp = co_await ostrel::testing::ReadAll(far.server);
  EXPECT_EQ(gotUp.data.size(), up.size());
  EXPECT_TRUE(gotUp.data == up);
  // The client has finished sending and the destination has read it all, but the reply is still to
  // come, so the relay has to be running.
  EXPECT_EQ(relay.wait_for(0s), std::future_status::timeout) << "the relay ended with one way open";
  EXPECT_FALSE((co_await far.server->Write(Bytes(down))).err());
  (void)net::FindCapability<net::HalfCloser>(far.server.get())->CloseWrite();
  while (reader.wait_for(0s) != std::future_status::ready) co_await rt::Sleep(2ms);
  auto gotDown = reader.get();
  EXPECT_TRUE(gotDown.data == down) << gotDown.data.size();
  while (relay.wait_for(0s) != std::future_status::ready) co_await rt::Sleep(2ms);
  in.client->Close();
  far.server->Close();
}

TEST(TrackerTest, SplicedRelayIsCountedInFull) {
  Manager m;
  std::shared_ptr<TcpTracker> t;
  RunTask(SplicedRelayCounts(&m, &t));
  ASSERT_TRUE(t);
  // 7 early bytes plus 3 MiB make 3145735. The 5 MiB reply gives 5242880 with nothing added.
  EXPECT_EQ(t->Info()->UploadTotal.load(), 7 + (3 << 20));
  EXPECT_EQ(t->Info()->DownloadTotal.load(), 5 << 20);
  EXPECT_EQ(m.Total().Up, 7 + (3 << 20));
  EXPECT_EQ(m.Total().Down, 5 << 20);
  // The relay closed the tracker, which left the manager.
  EXPECT_EQ(m.Get(t->ID()), nullptr);
}

TEST(TrackerTest, CloseLeavesTheManagerAndClosesTheConnection) {
  Manager m;
  auto below = std::make_shared<ScriptConn>();
  auto t = NewTCPTracker(Outbound({"p"}, below), &m, NewMetadata(), nullptr, 0, 0, true);
  TrackerPtr found = m.Get(t->ID());
  ASSERT_EQ(found, t);
  EXPECT_EQ(t->ID(), t->Info()->UUID.String());
  // Only the id's own text finds it, not another spelling of the same UUID.
  std::string upper = t->ID(), bare = t->ID();
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::erase(bare, '-');
  // An id made of digits alone has no letters to raise; it would equal the original and rightly be
  // found, so the check is skipped.
  if (upper != t->ID()) {
    EXPECT_EQ(m.Get(upper), nullptr);
  }
  for (const std::string& other : {bare, "{" + t->ID() + "}", "urn:uuid:" + t->ID(), std::string(), std::string("x")})
    EXPECT_EQ(m.Get(other), nullptr) << other;
  // Closing by id, as the control interface does.
  found->Close();
  EXPECT_TRUE(below->closed);
  EXPECT_EQ(m.Get(t->ID()), nullptr);
  EXPECT_EQ(m.Snapshot().Connections.size(), 0u);
}

TEST(TrackerTest, RequestHookSeesTheCompleteRecordBeforeItIsListed) {
  Manager m;
  // Starts as true so that the test also fails if the hook is never called.
  bool listedInHook = true;
  std::string ruleInHook;
  std::vector<std::string> chainInHook;
  SetRequestHook([&](const TrackerPtr& t) {
    listedInHook = m.Get(t->ID()) != nullptr;
    ruleInHook = t->Info()->Rule;
    chainInHook = t->Info()->Chain.Names;
  });
  auto rule = std::make_shared<FakeRule>(constant::RuleType::MATCH, "", "p",
                                         [](Metadata&, const constant::RuleMatchHelper&) { return true; });
  auto t = NewTCPTracker(Outbound({"p"}), &m, NewMetadata(), rule.get(), 0, 0, true);
  // The hook holds references to this test's locals, so it has to be removed before they go out of
  // scope.
  SetRequestHook(nullptr);
  EXPECT_FALSE(listedInHook);
  EXPECT_EQ(ruleInHook, "Match");
  EXPECT_EQ(chainInHook, std::vector<std::string>{"p"});
  EXPECT_NE(m.Get(t->ID()), nullptr);
  t->Close();
}

// Closing after the write gives the copy its end of stream; without it the copy would wait for
// more.
Task<void> WriteAndClose(net::ConnPtr c, std::string p) {
  co_await c->Write(Bytes(p));
  c->Close();
}

Task<IoResult> CopyThrough(net::ConnPtr dst, net::ConnPtr src) { co_return co_await net::Copy(dst, src); }

TEST(TrackerTest, RelayCopyThroughTheTrackerCountsExactly) {
  // A socket below the tracker: the copier reads through the tracker's read
  // waiter, so the counts must still be exact.
  Manager m;
  auto pair = RunTask(ostrel::testing::MakePair());
  auto t = NewTCPTracker(std::make_shared<ChainConn>(pair.client, std::vector<std::string>{"p"}), &m, NewMetadata(),
                         nullptr, 0, 0, true);
  auto sink = std::make_shared<ScriptConn>();
  std::string payload(100000, 'z');
  // The writer needs a thread of its own so that it runs at the same time as the copy: 100000
  // bytes may not fit in the socket buffers, and then neither side could finish alone.
  auto writer = std::thread([&] { RunTask(pair.server->GetExecutor(), WriteAndClose(pair.server, payload)); });
  IoResult r = RunTask(pair.client->GetExecutor(), CopyThrough(sink, t));
  // Joined before the checks, as the thread uses the test's locals by reference.
  writer.join();
  EXPECT_FALSE(r.err()) << r.err().Text();
  EXPECT_EQ(sink->written.size(), payload.size());
  EXPECT_EQ(t->Info()->DownloadTotal.load(), 100000);
  EXPECT_EQ(m.Total().Down, 100000);
  t->Close();
}

Task<void> UdpRoundTrip(std::shared_ptr<UdpTracker> t, net::Addr to, std::shared_ptr<net::UdpConn> peer) {
  co_await t->WriteTo(Bytes("ping!"), to);
  std::byte b[64];
  auto got = co_await peer->ReadFrom(b);
  // Sends the 5 bytes back to where they came from, and 12 more follow, so the tracker should
  // count 5 up and 17 down.
  co_await peer->WriteTo(std::span(b, got.n), got.addr);
  co_await peer->WriteTo(Bytes("second reply"), got.addr);
  // The two replies are read in different ways, first through the read waiter and then into a
  // plain buffer, and both must count.
  auto first = co_await t->WaitReadFrom();
  EXPECT_EQ(first.data.size(), 5u);
  // Gives the datagram's storage back, so first.data must not be used after this.
  first.put();
  auto second = co_await t->ReadFrom(b);
  EXPECT_EQ(second.n, 12u);
}

TEST(TrackerTest, UdpTrackerCountsDatagrams) {
  Manager m;
  auto ex = rt::NewStrand();
  auto lo = boost::asio::ip::udp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0);
  auto [mine, e1] = net::ListenUdp(ex, lo);
  auto [peer, e2] = net::ListenUdp(ex, lo);
  ASSERT_FALSE(e1);
  ASSERT_FALSE(e2);
  auto pc = std::make_shared<tunnel::testing::ChainPacketConn>(mine, "DIRECT");
  auto meta = NewMetadata();
  auto t = NewUDPTracker(pc, &m, meta, nullptr, 0, 0, true);
  // The tracker copies the packet connection's remote destination into the shared metadata as soon
  // as it is made.
  EXPECT_EQ(meta->RemoteDst, "udp-remote");
  // Runs on the strand on which both sockets were opened, so their operations do not overlap.
  RunTask(ex, UdpRoundTrip(t, peer->LocalAddr(), peer));
  EXPECT_EQ(t->Info()->UploadTotal.load(), 5);
  EXPECT_EQ(t->Info()->DownloadTotal.load(), 17);
  EXPECT_EQ(m.Total().Down, 17);
  EXPECT_EQ(m.TotalTraffic(true).Down, 0) << "DIRECT is not proxied traffic";
  t->Close();
  EXPECT_EQ(m.Get(t->ID()), nullptr);
  peer->Close();
}

}  // namespace
}  // namespace ostrel::statistic
