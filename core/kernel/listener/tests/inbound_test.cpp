/*
 * Checks the inbound helpers that stand between a client's socket and the tunnel: reading SOCKS
 * and HTTP targets into Metadata, finding users by key, opening listeners, filtering peers and
 * building named options. The parsing, user and option tests compare plain results, while the
 * listen tests open real loopback sockets on ports picked by the kernel. The access lists are
 * state shared by the whole process, so each test that sets them ends with testutil::OpenAccess(),
 * which lets later tests start with every peer allowed.
 */
#include <gtest/gtest.h>
#include <sched.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <future>
#include <memory>
#include <thread>

#include "core/kernel/common/sockopt/sockopt.hpp"
#include "core/kernel/common/structure/yaml.hpp"
#include "core/kernel/listener/inbound/access.hpp"
#include "core/kernel/listener/inbound/addition.hpp"
#include "core/kernel/listener/inbound/keyed_users.hpp"
#include "core/kernel/listener/inbound/named.hpp"
#include "core/kernel/listener/tests/listener_test_util.hpp"

namespace ostrel::listener::inbound {
namespace {

using testutil::B;
using testutil::Prefixes;
namespace ip = boost::asio::ip;

// Built from the pointer and length of s, so treat the result as good only while s lives. A
// temporary string passed in a call lasts until that whole call expression ends.
transport::socks5::AddrView V(const std::string& s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

TEST(Metadata, SocksAddresses) {
  struct Case {
    std::string addr;
    std::string host;
    std::string ip;
    std::uint16_t port;
  };
  // Each address is a type byte, the destination and a big-endian port. In the first, type 3 and
  // length 12 cover "example.com." with its dot, and the dot must be gone from Host; "a.." shows
  // that more than one trailing dot is dropped. The type 4 case is an IPv4-mapped IPv6 address
  // that must come out as plain IPv4, with port 1 * 256 + 0xBB = 443. The unknown type 9 leaves
  // everything empty.
  const Case cases[] = {
      {B({3, 12}) + "example.com." + B({0, 80}), "example.com", "", 80},
      {B({3, 3}) + "a.." + B({0, 1}), "a", "", 1},
      {B({4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 0, 0, 1, 1, 0xBB}), "", "10.0.0.1", 443},
      {B({9, 1, 2, 3}), "", "", 0},
      {B({1, 1, 2}), "", "", 0},  // shorter than its type: no destination
  };
  for (const auto& tc : cases) {
    constant::Metadata m;
    parseSocksAddr(V(tc.addr), m);
    EXPECT_EQ(m.Host, tc.host);
    EXPECT_EQ(constant::AddrText(m.DstIP), tc.ip);
    EXPECT_EQ(m.DstPort, tc.port);
  }
}

TEST(Metadata, HTTPAddresses) {
  constant::Metadata a;
  // Without a port in the target, port 80 is filled in.
  parseHTTPAddr("example.com", a);
  EXPECT_EQ(a.Host, "example.com");
  EXPECT_EQ(a.DstPort, 80);
  constant::Metadata b;
  // The brackets keep the colons of the address apart from the one before the port; an IP literal
  // fills DstIP and leaves Host empty.
  parseHTTPAddr("[2001:db8::1]:8443", b);
  EXPECT_EQ(constant::AddrText(b.DstIP), "2001:db8::1");
  EXPECT_EQ(b.DstPort, 8443);
  EXPECT_EQ(b.Host, "");
  constant::Metadata c;
  // A port that is not a number does not discard the host: it is kept, without its trailing dot,
  // and the port stays 0.
  parseHTTPAddr("host.:x", c);
  EXPECT_EQ(c.Host, "host");
  EXPECT_EQ(c.DstPort, 0);
}

TEST(Metadata, BuildersAndAdditions) {
  auto pair = testing::RunTask(testing::MakePair());
  // The additions run in the order given, so a later one can overwrite what an earlier one set.
  auto [conn, m] = NewSocket(V(B({1, 1, 2, 3, 4, 0, 80})), pair.server, constant::Type::SOCKS5,
                             {WithInName("a"), WithInName("b"), WithInUser("u")});
  EXPECT_EQ(m->InName, "b");  // the later one wins
  EXPECT_EQ(m->InUser, "u");
  EXPECT_EQ(m->Type, constant::Type::SOCKS5);
  EXPECT_EQ(constant::AddrText(m->SrcIP), "127.0.0.1");
  EXPECT_EQ(m->InPort, pair.server->LocalAddr().Port());
  // NewSocket leaves the raw source address unset, while NewHTTPS below fills it in from the same
  // connection.
  EXPECT_FALSE(m->RawSrcAddr.IsValid());

  auto [c2, m2] = NewHTTPS("example.com", pair.server, {});
  EXPECT_EQ(m2->Type, constant::Type::HTTPS);
  // The HTTPS type does not change the default: a target without a port still gets 80, not 443.
  EXPECT_EQ(m2->DstPort, 80);
  EXPECT_TRUE(m2->RawSrcAddr.IsValid());

  constant::Metadata host;
  // A source known only by name has no IP to store, but its port is still taken.
  WithSrcAddr(net::Addr::Fqdn("tcp", "peer.example", 1234))(host);
  EXPECT_FALSE(host.SrcIP.has_value());
  EXPECT_EQ(host.SrcPort, 1234);
  constant::Metadata unchanged;
  // An empty address must leave the metadata as it was rather than store zeros that pass for a
  // destination.
  WithDstAddr(net::Addr())(unchanged);
  EXPECT_FALSE(unchanged.Valid());
}

TEST(KeyedUsers, TheLaterOfTwoUsersWithOneKeyWins) {
  using Key = std::array<std::uint8_t, 4>;
  KeyedUsers<Key> users;
  users.Put({1, 2, 3, 4}, "alice");
  users.Put({5, 6, 7, 8}, "bob");
  users.Put({1, 2, 3, 4}, "carol");
  struct Case {
    std::vector<std::uint8_t> key;
    std::optional<std::string> user;
  };
  // Find takes a key of any length, so it must compare the length as well as the bytes: the keys
  // of 3, 5 and 0 bytes have to miss and not be cut or padded to 4.
  const Case cases[] = {
      {{1, 2, 3, 4}, "carol"},
      {{5, 6, 7, 8}, "bob"},
      {{1, 2, 3, 5}, std::nullopt},     // one byte off
      {{1, 2, 3}, std::nullopt},        // a prefix of a key
      {{1, 2, 3, 4, 0}, std::nullopt},  // a key and one more byte
      {{}, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(users.Find(c.key), c.user) << c.key.size();
  users.Clear();
  // Looks for bob, whose key was stored once and never replaced, so a miss can only come from
  // Clear.
  EXPECT_EQ(users.Find(std::vector<std::uint8_t>{5, 6, 7, 8}), std::nullopt);
}

TEST(Listen, PreResolve) {
  // The name localhost becomes a loopback literal that fits the network: IPv4 for tcp, bracketed
  // IPv6 for udp6. Other host names are refused, an empty host passes as it is, and a unix address
  // is not examined at all.
  EXPECT_EQ(preResolve("tcp", "localhost:7890").value(), "127.0.0.1:7890");
  EXPECT_EQ(preResolve("udp6", "localhost:53").value(), "[::1]:53");
  EXPECT_EQ(preResolve("tcp", "example.com:80").err().Text(), "invalid network address: example.com:80");
  EXPECT_EQ(preResolve("tcp", ":7890").value(), ":7890");
  EXPECT_EQ(preResolve("unix", "example.com:80").value(), "example.com:80");
  // The listen call must report the same error as preResolve and hand back no listener.
  auto [l, err] = ListenContext(Context::Background(), "tcp", "example.com:7890");
  EXPECT_EQ(err.Text(), "invalid network address: example.com:7890");
  EXPECT_EQ(l, nullptr);
}

// A client held on one CPU finds every new connection on the same shard,
// the one of its CPU, whatever ports the connections have; on another CPU
// it finds that CPU's shard.
TEST(Listen, ShardedConnectionsGoToTheShardOfTheClientsCpu) {
  auto [l, err] = ListenSharded(Context::Background(), "tcp", "127.0.0.1:0");
  ASSERT_FALSE(err) << err.Text();
  // The ASSERT and GTEST_SKIP macros return from the middle of the test, so closing is left to a
  // destructor that runs on every way out.
  struct CloseAtEnd {
    net::ListenerPtr l;
    ~CloseAtEnd() { l->Close(); }
  } closer{l};
  // The cast gives null for a listener that is not sharded; with fewer than two shards there is
  // nothing to tell apart.
  auto* sharded = dynamic_cast<net::ShardedListener*>(l.get());
  if (!sharded || sharded->Shards() < 2) GTEST_SKIP() << "one io thread: one shard";
  const std::size_t shards = sharded->Shards();
  cpu_set_t allowed;
  // Pinning to a CPU outside the allowed set would fail, so the candidates come from the current
  // mask, at most four of them.
  ASSERT_EQ(::sched_getaffinity(0, sizeof allowed, &allowed), 0);
  std::vector<int> cpus;
  for (int c = 0; c < CPU_SETSIZE && cpus.size() < 4; ++c)
    if (CPU_ISSET(c, &allowed)) cpus.push_back(c);
  const std::uint16_t port = l->LocalAddr().Port();
  std::vector<std::unique_ptr<testutil::RawClient>> clients;
  for (int cpu : cpus) {
    // Three connections from one CPU have different source ports; if the port took part in the
    // choice, they could land on different shards.
    for (int k = 0; k < 3; ++k) {
      std::unique_ptr<testutil::RawClient> client;
      // Affinity set with pid 0 applies to the calling thread, so a short-lived thread is pinned
      // and the test's own thread keeps its mask. The join comes before client is read.
      std::thread([&] {
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(cpu, &one);
        if (::sched_setaffinity(0, sizeof one, &one) == 0) client = std::make_unique<testutil::RawClient>(port);
      }).join();
      ASSERT_TRUE(client && client->Connected()) << "cpu " << cpu;
      // Keeping the clients open holds their source ports, so later connections get other ones.
      clients.push_back(std::move(client));
      // CPUs beyond the shard count wrap round: with 4 shards, CPU 5 belongs to shard 1.
      const std::size_t shard = static_cast<std::size_t>(cpu) % shards;
      auto accepted = asio::co_spawn(sharded->ShardExecutor(shard), sharded->AcceptShard(shard), asio::use_future);
      // Anywhere else, this shard's accept waits on.
      ASSERT_EQ(accepted.wait_for(std::chrono::seconds(5)), std::future_status::ready)
          << "cpu " << cpu << ", connection " << k << " is not on shard " << shard << " of " << shards;
      auto r = accepted.get();
      ASSERT_FALSE(r.err()) << r.err().Text();
      r.value()->Close();
    }
  }
}

// Two sockets on one UDP port would split its datagrams between them: the
// second listen fails, also where the first allows address reuse once bound
// (as the listeners set it). A replacement opened right after the first is
// closed binds, and the port's datagrams reach it.
TEST(Listen, UdpPortInUseIsAnErrorUntilClosed) {
  for (const char* host : {"127.0.0.1", "[::1]"})
    for (bool reuse : {false, true}) {
      auto [first, err] = ListenPacket("udp", std::string(host) + ":0");
      ASSERT_FALSE(err) << err.Text();
      if (reuse) {
        // Set after the bind, so the second listen meets a socket that already permits reuse.
        ASSERT_FALSE(sockopt::UDPReuseaddr(*first));
      }
      // The host keeps its brackets, so the IPv6 address reads "[::1]:port".
      std::string addr = std::string(host) + ":" + std::to_string(first->LocalAddr().Port());
      auto [second, again] = ListenPacket("udp", addr);
      EXPECT_EQ(second, nullptr) << addr;
      EXPECT_NE(again.Text().find("bind: address already in use"), std::string::npos) << again.Text();
      first->Close();
      // The variable first is still in scope here, so it is Close itself that must free the port,
      // not the release of the last pointer.
      auto [third, e3] = ListenPacket("udp", addr);
      ASSERT_FALSE(e3) << addr << " reuse " << reuse << ": " << e3.Text();
      auto [sender, e4] = ListenPacket("udp", std::string(host) + ":0");
      ASSERT_FALSE(e4) << e4.Text();
      (void)third->SetReadDeadline(Clock::now() + std::chrono::seconds(20));
      // Both sockets are passed by value and so live in the coroutine's own frame. One byte is
      // sent and up to 16 can be read, so a count of 1 shows the datagram arrived whole.
      auto r = RunTask([](auto from, auto to) -> Task<net::PacketReadResult> {
        std::byte b[16] = {std::byte{7}};
        co_await from->WriteTo(std::span(b, 1), to->LocalAddr());
        co_return co_await to->ReadFrom(b);
      }(sender, third));
      EXPECT_FALSE(r.err) << addr;
      EXPECT_EQ(r.n, 1u);
      third->Close();
      sender->Close();
    }
}

TEST(Access, Filter) {
  auto addr = [](const char* s) { return net::Addr::Tcp(ip::make_address(s), 1); };
  SetAllowedIPs({});
  SetDisAllowedIPs({});
  EXPECT_FALSE(IsRemoteAddrAllowed(addr("127.0.0.1")));  // empty list refuses all
  SetAllowedIPs(Prefixes({"192.168.0.0/16", "fe80::/10"}));
  // An IPv4-mapped peer is matched as the IPv4 address inside it, and in the next check the zone
  // "%3" does not hinder a match.
  EXPECT_TRUE(IsRemoteAddrAllowed(addr("::ffff:192.168.1.5")));
  EXPECT_TRUE(IsRemoteAddrAllowed(addr("fe80::1%3")));
  SetDisAllowedIPs(Prefixes({"192.168.1.0/24"}));
  EXPECT_FALSE(IsRemoteAddrAllowed(addr("192.168.1.5")));
  EXPECT_TRUE(IsRemoteAddrAllowed(addr("192.168.2.5")));
  // A peer without an IP address matches no prefix, so it is refused here and, below, must still
  // authenticate.
  EXPECT_FALSE(IsRemoteAddrAllowed(net::Addr::Text("unix", "/run/sock")));
  SetSkipAuthPrefixes({});
  EXPECT_FALSE(SkipAuthRemoteAddr(addr("192.168.2.5")));
  SetSkipAuthPrefixes(Prefixes({"192.168.2.0/24"}));
  EXPECT_TRUE(SkipAuthRemoteAddr(addr("192.168.2.5")));
  EXPECT_FALSE(SkipAuthRemoteAddr(net::Addr::Text("unix", "/run/sock")));
  testutil::OpenAccess();
}

// Each io thread keeps the lists it read last: a change made on another
// thread must reach a thread that has read them before.
TEST(Access, ChangeReachesAThreadThatReadBefore) {
  auto addr = [](const char* s) { return net::Addr::Tcp(ip::make_address(s), 1); };
  SetAllowedIPs(Prefixes({"10.0.0.0/8"}));
  SetDisAllowedIPs({});
  SetSkipAuthPrefixes({});
  std::promise<void> changed;
  std::promise<std::pair<bool, bool>> before, after;
  std::thread reader([&] {
    // This first read makes the thread hold its own copy of the lists, which the second read must
    // not reuse.
    before.set_value({IsRemoteAddrAllowed(addr("10.1.2.3")), SkipAuthRemoteAddr(addr("10.1.2.3"))});
    changed.get_future().wait();
    after.set_value({IsRemoteAddrAllowed(addr("10.1.2.3")), SkipAuthRemoteAddr(addr("10.1.2.3"))});
  });
  EXPECT_EQ(before.get_future().get(), std::make_pair(true, false));
  SetDisAllowedIPs(Prefixes({"10.1.0.0/16"}));
  SetSkipAuthPrefixes(Prefixes({"10.0.0.0/8"}));
  // Signalled only after both lists are set, so the reader cannot see one change without the
  // other.
  changed.set_value();
  EXPECT_EQ(after.get_future().get(), std::make_pair(false, true));
  reader.join();
  testutil::OpenAccess();
}

TEST(Named, BaseAndAddresses) {
  auto opt = std::make_shared<BaseOption>();
  opt->NameStr = "n";
  // A range and a single port may be mixed; each port becomes an address of its own, in the order
  // written.
  opt->Port = "7890-7891,7893";
  auto [b, err] = NewBase(opt);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(b.RawAddress(), "0.0.0.0:7890,0.0.0.0:7891,0.0.0.0:7893");
  // NewBase writes the default address back into the caller's option object.
  EXPECT_EQ(opt->Listen, "0.0.0.0");

  auto v6 = std::make_shared<BaseOption>();
  v6->Listen = "::";
  v6->Port = "80";
  EXPECT_EQ(NewBase(v6).value().RawAddress(), "[::]:80");
  auto none = std::make_shared<BaseOption>();
  // An empty port means port 0, not an error.
  EXPECT_EQ(NewBase(none).value().RawAddress(), "0.0.0.0:0");
  auto bad = std::make_shared<BaseOption>();
  bad->Listen = "localhost";
  // Listen must be an IP literal; even localhost, which preResolve accepts, is refused here.
  EXPECT_TRUE(NewBase(bad).err());
  auto badPort = std::make_shared<BaseOption>();
  badPort->Port = "x";
  EXPECT_TRUE(NewBase(badPort).err());
}

TEST(Named, AuthStores) {
  // An absent user list falls back to the default store, whereas a list that is present but empty
  // turns authentication off.
  EXPECT_EQ(GetAuthStore(std::nullopt), auth::DefaultAuthStore());
  EXPECT_EQ(GetAuthStore(std::vector<AuthUser>{}), auth::NoAuthStore());
  // For a name listed twice, the later password replaces the earlier one.
  auto s = GetAuthStore(std::vector<AuthUser>{{"a", "1"}, {"a", "2"}});
  EXPECT_TRUE(s->Authenticator()->Verify("a", "2"));
  EXPECT_FALSE(s->Authenticator()->Verify("a", "1"));
  // The store without authentication is shared, so setting an authenticator on it must have no
  // effect.
  auth::NoAuthStore()->SetAuthenticator(transport::auth::AlwaysValid());
  EXPECT_EQ(auth::NoAuthStore()->Authenticator(), nullptr);
}

TEST(Named, OptionEquality) {
  SocksOption a, b;
  a.NameStr = b.NameStr = "s";
  EXPECT_TRUE(a.Equal(b));
  b.UDP = false;
  EXPECT_FALSE(a.Equal(b));
  // Back to the default, so that the users are the only difference left in the next check.
  b.UDP = true;
  b.Users = std::vector<AuthUser>{};
  EXPECT_FALSE(a.Equal(b));  // absent and empty users differ
  MixedOption m;
  m.NameStr = "s";
  EXPECT_FALSE(a.Equal(m));  // another kind is never equal
}

}  // namespace
}  // namespace ostrel::listener::inbound
