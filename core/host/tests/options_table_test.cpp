// One row per option a user writes: a minimal profile applied to the built
// core over its pipe in a network of its own (option_world.hpp), real peers
// at the far end, and what the traffic shows: which server answered and
// from which address, an nftables counter, the kernel's TCP counters, the
// DNS server that got the question.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <sstream>

#include "core/host/tests/option_world.hpp"
#include "core/kernel/component/tests/geo_fixtures.hpp"

namespace host_test {
namespace option_rows {

// Two outbounds every row may use: DIRECT leaves by a0, A by b0, B by c0.
const std::string kAB =
    "  - {name: A, type: direct, interface-name: b0}\n"
    "  - {name: B, type: direct, interface-name: c0}\n";
// The port here must stay equal to OptionWorld::kMixed, which Via and UdpVia connect to. The debug
// level is there for the rows that wait on log lines such as "match DSCP(46) using A". RunRow puts
// this text in front of each row's profile, so a profile begins with a top-level key of its own
// and must not repeat these three.
const std::string kHead = "mixed-port: 7890\nmode: rule\nlog-level: debug\n";

// Rows are written as brace lists in the order name, profile, setup, check, so a new field or a
// changed order touches each table below.
struct Row {
  // Also what TALVANE_OPTION_ROW is matched against, as a plain substring.
  std::string name;
  // The profile after the common head.
  std::string profile;
  // Peers and files the row needs, before the core starts.
  std::function<bool(OptionWorld&)> setup;
  // Runs once the profile is applied and the listeners are up. Unlike setup it may not be nullptr,
  // because RunRow calls it without a test and an empty std::function throws.
  std::function<void(OptionWorld&)> check;
};

// A counter of /proc/net/netstat ("TcpExt", "TCPFastOpenPassive") in ns.
long Netstat(const testsupport::Netns& ns, const std::string& group, const std::string& name) {
  // The file is read inside ns, so the counters are those of that namespace alone and rows running
  // side by side do not disturb each other's numbers.
  std::istringstream in(ns.Exec("cat /proc/net/netstat"));
  std::string head, values;
  // The kernel writes each group as two lines, one of names and one of values, both starting with
  // the group's prefix. Reading them in pairs keeps names and values in step.
  while (std::getline(in, head) && std::getline(in, values)) {
    // The colon makes this an exact match of the group: "TcpExt:" is not taken for a line that
    // begins "MPTcpExt:".
    if (head.rfind(group + ":", 0) != 0) continue;
    std::istringstream h(head), v(values);
    std::string key, value;
    // Both lines are walked word by word, so the n-th name meets the n-th value; the prefix is the
    // first word of each and pairs with itself.
    while (h >> key && v >> value)
      if (key == name) return std::atol(value.c_str());
  }
  // A counter the kernel does not list gives -1, which the "> 0" tests of TfoRow read the same way
  // as a count of zero.
  return -1;
}

// Failures of the calling thread, so that each row tells its own.
thread_local int tlFailures = 0;
// GoogleTest calls this on the thread that made the assertion, which is what lets a thread_local
// count belong to one row. Nothing resets the count; it starts at 0 because RunRows gives each row
// a new thread.
class FailureCounter : public ::testing::EmptyTestEventListener {
  // Passed and skipped results come here too; failed() is false for them and adds 0.
  void OnTestPartResult(const ::testing::TestPartResult& r) override { tlFailures += r.failed(); }
};

// Runs one row on its own thread: build the world, start the peers, start the core, apply the
// profile, check the traffic. The order matters, since the core may contact its peers and read its
// files as soon as the profile is applied. An ASSERT that fails here leaves only this row, and the
// world's destructor then takes its network down.
void RunRow(const Row& row) {
  // The trace is kept per thread, so it names the right row even when failures of four rows are
  // printed mixed together.
  SCOPED_TRACE(row.name);
  OptionWorld w;
  ASSERT_TRUE(w.Ok()) << w.Why();
  // Rows that need no peers or files pass nullptr, and calling that would throw.
  if (row.setup) {
    ASSERT_TRUE(row.setup(w)) << w.Why();
  }
  ASSERT_TRUE(w.StartCore()) << w.Why();
  // setupConfig replies with an empty string on success and with its error otherwise, so a refused
  // profile shows its reason here next to the core's log.
  ASSERT_EQ(w.Apply(kHead + row.profile), "") << w.Log();
  row.check(w);
  // An ASSERT inside check returns from that lambda only, so control still gets here and the logs
  // are printed for it. The early returns above do not reach this line, which is why each of them
  // prints its own reason.
  if (tlFailures > 0) ADD_FAILURE() << "core log:\n" << w.Log() << "core's standard error:\n" << w.Pipe().Stderr();
}

// Rows run side by side (each in a network of its own), a few at a time.
void RunRows(const std::vector<Row>& rows) {
  // Both needs are asserted instead of skipped, so a machine that lacks namespaces or curl gives a
  // failing run and not an empty green one.
  std::string why;
  ASSERT_TRUE(testsupport::CanMakeNetns(&why)) << why << " (these rows are not skipped)";
  ASSERT_TRUE(testsupport::HaveProgram("curl"));
  // The six tests below all come through here, and a listener appended twice would count each
  // failure twice. A function-local static runs its initialiser once per process, and here that
  // happens before the row threads start reporting.
  static const bool counting = [] {
    ::testing::UnitTest::GetInstance()->listeners().Append(new FailureCounter);
    // Append hands the listener to GoogleTest, which deletes it at the end of the program.
    return true;
  }();
  (void)counting;
  // TALVANE_OPTION_ROW=<part of a name> runs only the rows it names.
  const char* only = std::getenv("TALVANE_OPTION_ROW");
  // The pointers refer into the caller's vector. They stay valid because each thread is joined
  // before this function returns.
  std::vector<const Row*> chosen;
  for (const Row& r : rows)
    if (!only || r.name.find(only) != std::string::npos) chosen.push_back(&r);
  // Each row has two namespaces, its servers and at least one core process, and several rows judge
  // by time, so the number running together is kept low.
  constexpr std::size_t kAtOnce = 4;
  // Ten chosen rows run as 4, 4 and 2. A batch lasts as long as its slowest row, since the next
  // one starts after all its threads are joined.
  for (std::size_t at = 0; at < chosen.size(); at += kAtOnce) {
    std::vector<std::thread> batch;
    // The row pointer is copied into the lambda; capturing i by reference would let a thread read
    // it after the loop has moved on.
    for (std::size_t i = at; i < std::min(chosen.size(), at + kAtOnce); ++i)
      batch.emplace_back([row = chosen[i]] { RunRow(*row); });
    // Failures count for the test that is running when they are reported, so no row may outlive
    // the TEST that started it.
    for (auto& t : batch) t.join();
  }
}

// An address and not a name, so rows that use it do not depend on DNS or the hosts table. The
// server there has the label "far", so a good answer reads "far@" and then the way it came.
const std::string kFarUrl = "http://10.77.9.9/";

// A second core in far with a Shadowsocks listener on 10.77.9.9:8389.
bool FarShadowsocks(OptionWorld& w) {
  return w.FarCore("mode: rule\nlog-level: debug\nlisteners:\n"
                   "  - {name: ss-in, type: shadowsocks, listen: 10.77.9.9, port: 8389, cipher: aes-128-gcm, password: pw}\n"
                   "rules:\n  - MATCH,DIRECT\n");
}
// The braces are left open on purpose: each user appends its own options and then the closing
// brace. Port, cipher and password must match the listener of FarShadowsocks.
const std::string kSsOut =
    "  - {name: s, type: ss, server: 10.77.9.9, port: 8389, cipher: aes-128-gcm, password: pw, udp: true";

// Datagrams of a Shadowsocks outbound over its stream (udp-over-tcp) or as
// datagrams of their own.
Row UdpOverTcpRow(const char* name, bool uot) {
  // Both variants build the same outbound and differ in one key, so the row without it proves that
  // the counters can see plain datagrams at all.
  return {name,
          "proxies:\n" + kSsOut + (uot ? ", udp-over-tcp: true" : "") + "}\nrules:\n  - MATCH,s\n",
          [](OptionWorld& w) {
            // Echo reports a server that did not start through the world's state and not by its
            // return value, hence the w.Ok() that follows.
            w.Echo();
            // The counters sit in near's output chain and see the core's packets to the
            // Shadowsocks port, by datagram and by stream.
            return w.Ok() && FarShadowsocks(w) && w.Counter("dgrams", "udp dport 8389") &&
                   w.Counter("stream", "tcp dport 8389");
          },
          [uot](OptionWorld& w) {
            // The answer is the same in both variants; only the counters below tell how the
            // datagram travelled.
            EXPECT_EQ(w.UdpVia(), "echo@far-lo");
            if (uot) {
              // Zero means something here because the sibling row shows the same counter rising.
              EXPECT_EQ(w.Packets("dgrams"), 0) << "datagrams went to the server as datagrams";
              EXPECT_GT(w.Packets("stream"), 0);
            } else {
              EXPECT_GT(w.Packets("dgrams"), 0);
            }
          }};
}

// Streams multiplexed over one connection to our own Shadowsocks listener.
Row SmuxRow(const char* protocol) {
  // The protocol is both the row's name and the value in the profile. Of the two closing braces
  // one ends the smux map and the other the outbound that kSsOut left open.
  return {protocol,
          "proxies:\n" + kSsOut + ", smux: {enabled: true, protocol: " + protocol + "}}\nrules:\n  - MATCH,s\n",
          [](OptionWorld& w) {
            // Masking with syn and ack and comparing with syn counts packets that open a
            // connection and leaves out the SYN-ACK of an answer, so the count follows the number
            // of connections the core opened to the server.
            return FarShadowsocks(w) && w.Counter("syn", "tcp dport 8389 tcp flags & (syn | ack) == syn");
          },
          [](OptionWorld& w) {
            // Each Via is a curl process of its own and so a new connection into the core, which
            // must not become a new connection to the server.
            for (int i = 0; i < 4; ++i) EXPECT_EQ(w.Via(kFarUrl), "far@far-lo") << "request " << i;
            // Four requests without multiplexing need four SYNs. Anything below that shows a
            // shared connection, and the test does not insist on exactly one.
            EXPECT_LT(w.Packets("syn"), 4) << "one connection to the server per request: not multiplexed";
          }};
}

// A direct outbound's address family for a name with an address of each.
Row IpVersionRow(const char* version, const char* who) {
  return {version,
          std::string("proxies:\n  - {name: d, type: direct, ip-version: ") + version + "}\nrules:\n  - MATCH,d\n",
          // Through the system's resolver: a hosts entry would pick one address before the dial.
          [](OptionWorld& w) {
            w.Dns("127.0.0.53", {{"dual.test", {"127.0.0.1", "::1"}}});
            return w.Ok();
          },
          [who](OptionWorld& w) {
            // Asked three times, so that a family picked by chance or by a race has more than one
            // occasion to show.
            for (int i = 0; i < 3; ++i) EXPECT_EQ(w.Via("http://dual.test/"), who);
          }};
}

// tfo on a Shadowsocks outbound: its first connection to ss-server (fast
// open on) gets a cookie and the next one carries data in its SYN; off, none.
Row TfoRow(bool tfo) {
  // Both variants run against the same server with the same kernel settings, so the difference in
  // the counters comes from the outbound's key.
  return {tfo ? "tfo: true into ss-server with fast open" : "tfo: false into the same server",
          std::string("proxies:\n  - {name: s, type: ss, server: 10.77.9.9, port: 8388, cipher: aes-128-gcm, "
                      "password: pw, tfo: ") +
              (tfo ? "true" : "false") + "}\nrules:\n  - MATCH,s\n",
          [](OptionWorld& w) {
            // The value is a bit mask: 1 lets clients use fast open and 2 lets servers, so 3 turns
            // on both. It is set per namespace, and before ss-server starts.
            w.Far().Exec("sysctl -qw net.ipv4.tcp_fastopen=3");
            w.Near().Exec("sysctl -qw net.ipv4.tcp_fastopen=3");
            // The server has to have fast open on as well, or it would hand out no cookie and the
            // second connection could not carry data in its SYN.
            return w.Peer(w.Far(),
                          {testsupport::FindProgram("ss-server"), "-s", OptionWorld::kFar, "-p", "8388", "-k", "pw",
                           "-m", "aes-128-gcm", "--fast-open"},
                          OptionWorld::kFar, 8388);
          },
          [tfo](OptionWorld& w) {
            // Two requests are the least that can show fast open, because a client without a
            // cookie cannot yet send data in its SYN.
            EXPECT_EQ(w.Via(kFarUrl), "far@far-lo");
            EXPECT_EQ(w.Via(kFarUrl), "far@far-lo");
            // The first connection gets a cookie, the second sends its data in the SYN.
            const long passive = Netstat(w.Far(), "TcpExt", "TCPFastOpenPassive");
            // Passive is read in far and active in near, so the two ends of the same connections
            // are checked separately.
            const long active = Netstat(w.Near(), "TcpExt", "TCPFastOpenActive");
            // Comparing two booleans covers both variants: with tfo a count above zero is wanted,
            // without it none.
            EXPECT_EQ(passive > 0, tfo) << "connections with data in the SYN at ss-server: " << passive;
            EXPECT_EQ(active > 0, tfo) << "fast-open connections of the core: " << active;
          }};
}

// The SOCKS5 server socks2 reached through socks1 ("first"): the answer
// comes from socks2, and the core itself never connects to socks2's port.
Row ChainRow(const char* name, const std::string& rest, const std::string& provider = {}) {
  // The text in rest follows directly after the first proxy, so it starts with further list items
  // or a new top-level key and has to bring the rules as well.
  return {name, "proxies:\n  - {name: first, type: socks5, server: 10.77.9.9, port: 1081}\n" + rest,
          [provider](OptionWorld& w) {
            // The file has to be there before the core starts, because the profile's provider
            // reads it by this name.
            if (!provider.empty()) w.Pipe().dir().Write("prov.yaml", provider);
            // The counter sits in near, so the connection that socks1 makes to socks2 inside far
            // is not counted. A packet counted here was sent from the core's own side.
            return w.Socks(1081, 1) && w.Socks(1082, 2) && w.Counter("direct1082", "tcp dport 1082");
          },
          [provider](OptionWorld& w) {
            if (!provider.empty()) {
              // Without this wait the group may still lack the provider's proxy when the request
              // below is made.
              ASSERT_TRUE(w.Loaded("prov"));
            }
            // Each SOCKS5 server sends from an address of its own, and the web server sees the
            // last hop. "socks1" here would mean that the second hop was left out.
            EXPECT_EQ(w.Via(kFarUrl), "far@socks2");
            EXPECT_EQ(w.Packets("direct1082"), 0) << "the core reached the second server itself";
          }};
}

// The main route leaves by a0, so an answer from b0 or c0 can come about only through the option
// under test. Where a SOCKS5 server stands between, the web server sees the server's address
// instead, and an nftables counter shows how the core reached it.
TEST(OptionRows, BasicOptionsOfOutbounds) {
  std::vector<Row> rows = {
      {"interface-name of a direct outbound", "proxies:\n" + kAB + "rules:\n  - MATCH,A\n", nullptr,
       [](OptionWorld& w) { EXPECT_EQ(w.Via(kFarUrl), "far@b0"); }},
      {"interface-name of a SOCKS5 outbound's server connection",
       "proxies:\n  - {name: s, type: socks5, server: 10.77.9.9, port: 1080, interface-name: c0}\n"
       "rules:\n  - MATCH,s\n",
       [](OptionWorld& w) { return w.Socks(1080, 1) && w.Counter("viac", "oifname c0 tcp dport 1080"); },
       [](OptionWorld& w) {
         // This holds whichever interface the core used, so the counter on the next line is what
         // proves the option.
         EXPECT_EQ(w.Via(kFarUrl), "far@socks1");
         EXPECT_GT(w.Packets("viac"), 0) << "the server connection did not leave by c0";
       }},
      {"routing-mark of a direct outbound",
       "proxies:\n  - {name: m, type: direct, routing-mark: 0x66}\nrules:\n  - MATCH,m\n",
       [](OptionWorld& w) { return w.Counter("marked", "meta mark 0x66 ip daddr 10.77.9.9"); },
       [](OptionWorld& w) {
         EXPECT_EQ(w.Via(kFarUrl), "far@b0") << "table 100 of the fwmark rule was not used";
         EXPECT_GT(w.Packets("marked"), 0);
       }},
      {"routing-mark of a SOCKS5 outbound's server connection",
       "proxies:\n  - {name: s, type: socks5, server: 10.77.9.9, port: 1080, routing-mark: 0x66}\n"
       "rules:\n  - MATCH,s\n",
       [](OptionWorld& w) { return w.Socks(1080, 1) && w.Counter("marked", "meta mark 0x66 tcp dport 1080"); },
       [](OptionWorld& w) {
         EXPECT_EQ(w.Via(kFarUrl), "far@socks1");
         EXPECT_GT(w.Packets("marked"), 0);
       }},
      IpVersionRow("ipv4", "near@lo4"),
      IpVersionRow("ipv6", "near@lo6"),
      IpVersionRow("ipv4-prefer", "near@lo4"),
      IpVersionRow("ipv6-prefer", "near@lo6"),
      TfoRow(true),
      TfoRow(false),
      {"mptcp of a SOCKS5 outbound",
       "proxies:\n  - {name: s, type: socks5, server: 10.77.9.9, port: 1080, mptcp: true}\nrules:\n  - MATCH,s\n",
       [](OptionWorld& w) { return w.Socks(1080, 1); },
       [](OptionWorld& w) {
         // Plain TCP would bring the same answer, so the proof is the kernel's count of SYNs that
         // offer Multipath TCP, read before and after one request.
         const long before = Netstat(w.Near(), "MPTcpExt", "MPCapableSYNTX");
         EXPECT_EQ(w.Via(kFarUrl), "far@socks1");
         EXPECT_GT(Netstat(w.Near(), "MPTcpExt", "MPCapableSYNTX"), before) << "no Multipath TCP SYN left the core";
       }},
      ChainRow("dialer-proxy: a SOCKS5 outbound dialled through another",
               "  - {name: chained, type: socks5, server: 10.77.9.9, port: 1082, dialer-proxy: first}\n"
               "rules:\n  - MATCH,chained\n"),
      ChainRow("dialer-proxy naming a group",
               "  - {name: chained, type: socks5, server: 10.77.9.9, port: 1082, dialer-proxy: hop}\n"
               "proxy-groups:\n  - {name: hop, type: select, proxies: [first]}\nrules:\n  - MATCH,chained\n"),
      ChainRow("dialer-proxy set by a provider's override",
               "proxy-providers:\n  prov: {type: file, path: HOME/prov.yaml, override: {dialer-proxy: first}}\n"
               "proxy-groups:\n  - {name: g, type: select, use: [prov]}\nrules:\n  - MATCH,g\n",
               "proxies:\n  - {name: chained, type: socks5, server: 10.77.9.9, port: 1082}\n"),
      {"interface-name of a direct outbound's datagrams", "proxies:\n" + kAB + "rules:\n  - MATCH,A\n",
       [](OptionWorld& w) {
         // Echo is started during setup so that a port that cannot be bound fails the row there,
         // with a reason, and not later as a lost datagram.
         w.Echo();
         return w.Ok();
       },
       [](OptionWorld& w) { EXPECT_EQ(w.UdpVia(), "echo@b0"); }},
      {"routing-mark of a direct outbound's datagrams",
       "proxies:\n  - {name: m, type: direct, routing-mark: 0x66}\nrules:\n  - MATCH,m\n",
       [](OptionWorld& w) {
         w.Echo();
         return w.Ok() && w.Counter("marked", "meta mark 0x66 udp dport 7000");
       },
       [](OptionWorld& w) {
         // The echo server reports the source address it saw, and b0 is reached by way of table
         // 100.
         EXPECT_EQ(w.UdpVia(), "echo@b0");
         EXPECT_GT(w.Packets("marked"), 0);
       }},
      UdpOverTcpRow("udp-over-tcp of a Shadowsocks outbound into our own listener", true),
      UdpOverTcpRow("the same outbound without udp-over-tcp sends datagrams", false),
      SmuxRow("smux"),
      SmuxRow("yamux"),
      SmuxRow("h2mux"),
  };
  RunRows(rows);
}

// Names the rows route by; the core's hosts table gives them their address.
const std::string kHosts =
    "hosts:\n  a.test: 10.77.9.9\n  b.test: 10.77.9.9\n  c.test: 10.77.9.9\n  geo.test: 203.0.113.9\n";

// Where each URL went, checked in one table per row.
void ExpectRoutes(OptionWorld& w, const std::vector<std::pair<std::string, std::string>>& want,
                  const std::string& curlOptions = {}) {
  for (const auto& [url, who] : want) {
    // Via gives "failed: " and curl's output when no server answered, so a refusal is compared by
    // its prefix and not as a whole.
    const std::string got = w.Via(url, curlOptions);
    // "failed" stands for any refusal.
    if (who == "failed") EXPECT_EQ(got.rfind("failed", 0), 0u) << url << ": " << got;
    else EXPECT_EQ(got, who) << url;
  }
}

// A GeoIP country database and a GeoSite list in the home folder: 203.0.113.0/24
// is country ZZ, and the site list "talv" holds the domain a.test (the core
// checks a list by loading "cn" from it, so the list has one).
bool WriteGeo(OptionWorld& w) {
  using namespace ostrel::testing::geo;
  MmdbWriter mmdb("GeoLite2-Country");
  mmdb.Insert("203.0.113.0/24", CountryRecord("ZZ"));
  // No profile below gives a path for these two files, so the core has to find them in its home
  // folder under exactly these names.
  WriteFile(w.Home() + "/Country.mmdb", mmdb.Build());
  WriteFile(w.Home() + "/GeoSite.dat", EncodeSiteList({{"CN", {{2, "cn.test", {}}}}, {"TALV", {{2, "a.test", {}}}}}));
  // The result lets the function stand directly as a row's setup.
  return true;
}

// One datagram from the far namespace with the given type-of-service byte.
void SendWithTos(const testsupport::Netns& ns, const char* ip, std::uint16_t port, int tos) {
  // A socket belongs to the namespace it is created in, so creating it inside Run is what makes
  // the datagram start in far.
  ns.Run([&] {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ::setsockopt(fd, IPPROTO_IP, IP_TOS, &tos, sizeof tos);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, ip, &a.sin_addr);
    // The text carries the byte, which tells the datagrams apart in a packet capture; the rows
    // judge by counters and do not read it.
    const std::string payload = "tos " + std::to_string(tos);
    ::sendto(fd, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::close(fd);
  });
}

// Datagrams from far to 10.77.9.66:7000 are diverted into the core's tproxy
// port in near; the core's copies leave by b0 or c0 as the rules say.
bool TproxyInNear(OptionWorld& w) {
  int st = 0;
  // The tproxy rule picks the core's socket on 7893 and sets mark 1; the mark selects table 200,
  // whose local route makes near accept a datagram for a foreign address. Without that route near
  // would treat it as one to forward. The commands are joined with &&, so st reports the first
  // that fails.
  w.Near().Exec("nft add table ip tp && nft add chain ip tp pre \"{ type filter hook prerouting priority mangle; "
                "policy accept; }\" && nft add rule ip tp pre ip daddr 10.77.9.66 udp dport 7000 tproxy to :7893 "
                "meta mark set 1 accept && ip rule add fwmark 1 lookup 200 && "
                "ip route add local 0.0.0.0/0 dev lo table 200",
                &st);
  if (st != 0) return false;
  w.Far().Exec("ip route add 10.77.9.66 via 10.77.1.1 dev a1", &st);
  // The counters match the original destination, so they rise when the core sends its copy on by A
  // (b0) or by B (c0).
  return st == 0 && w.Counter("outb", "oifname b0 ip daddr 10.77.9.66 udp dport 7000") &&
         w.Counter("outc", "oifname c0 ip daddr 10.77.9.66 udp dport 7000");
}

// A rule provider read from a file of the home folder: its matches go by A,
// the rest by B.
Row ProviderRow(const std::string& behaviour, const std::string& format, std::string body,
                std::vector<std::pair<std::string, std::string>> routes) {
  // The rule set is the only rule that leads to A, so a set that did not load or did not match
  // shows as c0.
  return {"rule provider of behaviour " + behaviour + " (" + format + ")",
          kHosts + "proxies:\n" + kAB + "rule-providers:\n  set: {type: file, behavior: " + behaviour +
              ", format: " + format + ", path: HOME/set." + (format == "yaml" ? "yaml" : "txt") +
              "}\nrules:\n  - RULE-SET,set,A\n  - MATCH,B\n",
          [body, format](OptionWorld& w) {
            // The name has to agree with the path in the profile above, which is chosen by the
            // same test on format.
            w.Pipe().dir().Write(format == "yaml" ? "set.yaml" : "set.txt", body);
            return true;
          },
          [routes](OptionWorld& w) {
            // A request made before the set has loaded could miss the rule and go by B.
            ASSERT_TRUE(w.Loaded("set"));
            ExpectRoutes(w, routes);
          }};
}

// A leaves by b0 and B by c0, so each row reads from the source address which rule took the
// connection. The hosts table gives a.test, b.test and c.test the same address, so the server
// alone cannot explain a difference between them.
TEST(OptionRows, RuleLogic) {
  const std::string head = kHosts + "proxies:\n" + kAB;
  std::vector<Row> rows = {
      {"AND", head + "rules:\n  - AND,((DOMAIN,a.test),(DST-PORT,80)),A\n  - MATCH,B\n", nullptr,
       [](OptionWorld& w) {
         // The third URL has the right name but port 81, so one half of the AND fails and it goes
         // by B; the label "far81" confirms that the port was reached.
         ExpectRoutes(w, {{"http://a.test/", "far@b0"}, {"http://b.test/", "far@c0"}, {"http://a.test:81/", "far81@c0"}});
       }},
      {"OR", head + "rules:\n  - OR,((DOMAIN,a.test),(DOMAIN,c.test)),A\n  - MATCH,B\n", nullptr,
       [](OptionWorld& w) {
         // One URL for each half of the OR and one that fits neither.
         ExpectRoutes(w, {{"http://a.test/", "far@b0"}, {"http://c.test/", "far@b0"}, {"http://b.test/", "far@c0"}});
       }},
      {"NOT", head + "rules:\n  - NOT,((DOMAIN,a.test)),A\n  - MATCH,B\n", nullptr,
       [](OptionWorld& w) { ExpectRoutes(w, {{"http://a.test/", "far@c0"}, {"http://b.test/", "far@b0"}}); }},
      {"SUB-RULE",
       head + "sub-rules:\n  by-name:\n    - DOMAIN,a.test,A\n    - MATCH,B\n"
              "rules:\n  - SUB-RULE,(DST-PORT,80),by-name\n  - MATCH,DIRECT\n",
       nullptr,
       [](OptionWorld& w) { ExpectRoutes(w, {{"http://a.test/", "far@b0"}, {"http://b.test/", "far@c0"}}); }},
      ProviderRow("domain", "text", "+.a.test\n", {{"http://a.test/", "far@b0"}, {"http://b.test/", "far@c0"}}),
      ProviderRow("domain", "yaml", "payload:\n  - '+.a.test'\n",
                  {{"http://a.test/", "far@b0"}, {"http://b.test/", "far@c0"}}),
      ProviderRow("ipcidr", "text", "203.0.113.0/24\n", {{"http://geo.test/", "geo@b0"}, {"http://b.test/", "far@c0"}}),
      ProviderRow("ipcidr", "yaml", "payload:\n  - 203.0.113.0/24\n",
                  {{"http://geo.test/", "geo@b0"}, {"http://b.test/", "far@c0"}}),
      ProviderRow("classical", "text", "DOMAIN-SUFFIX,c.test\nIP-CIDR,203.0.113.0/24\n",
                  {{"http://c.test/", "far@b0"}, {"http://geo.test/", "geo@b0"}, {"http://b.test/", "far@c0"}}),
      ProviderRow("classical", "yaml", "payload:\n  - DOMAIN-SUFFIX,c.test\n  - IP-CIDR,203.0.113.0/24\n",
                  {{"http://c.test/", "far@b0"}, {"http://geo.test/", "geo@b0"}, {"http://b.test/", "far@c0"}}),
      {"IN-PORT",
       head + "listeners:\n  - {name: second, type: mixed, port: 7891, listen: 127.0.0.1}\n"
              "rules:\n  - IN-PORT,7891,A\n  - MATCH,B\n",
       nullptr,
       [](OptionWorld& w) {
         // The same URL goes in by the second listener and then by the mixed port, so the inbound
         // port is all that differs.
         EXPECT_EQ(w.Who(w.Curl("-x http://127.0.0.1:7891", "http://a.test/")), "far@b0");
         EXPECT_EQ(w.Via("http://a.test/"), "far@c0");
       }},
      {"IN-TYPE", head + "rules:\n  - IN-TYPE,SOCKS5,A\n  - MATCH,B\n", nullptr,
       [](OptionWorld& w) {
         // The hostname form of the option leaves the name to the core. With plain --socks5 curl
         // would try to resolve a.test itself, and it has no answer for it.
         EXPECT_EQ(w.Who(w.Curl("--socks5-hostname 127.0.0.1:7890", "http://a.test/")), "far@b0");
         EXPECT_EQ(w.Via("http://a.test/"), "far@c0");
       }},
      {"IN-USER",
       "authentication: ['u1:p1', 'u2:p2']\n" + head + "rules:\n  - IN-USER,u1,A\n  - MATCH,B\n", nullptr,
       [](OptionWorld& w) {
         EXPECT_EQ(w.Who(w.Curl("-x http://u1:p1@127.0.0.1:7890", "http://a.test/")), "far@b0");
         EXPECT_EQ(w.Who(w.Curl("-x http://u2:p2@127.0.0.1:7890", "http://a.test/")), "far@c0");
         // The first user comes again after the second, so a result remembered for the URL rather
         // than decided by the user would show.
         EXPECT_EQ(w.Who(w.Curl("-x http://u1:p1@127.0.0.1:7890", "http://a.test/")), "far@b0");
       }},
      {"GEOIP with a country database of the test's own",
       head + "rules:\n  - GEOIP,ZZ,A\n  - MATCH,B\n", WriteGeo,
       [](OptionWorld& w) {
         // The network is reached once by address and once by name, so the rule is also tested on
         // an address that the core had to resolve first.
         ExpectRoutes(w, {{"http://203.0.113.9/", "geo@b0"}, {"http://geo.test/", "geo@b0"}, {"http://10.77.9.9/", "far@c0"}});
       }},
      {"DSCP of datagrams through the tproxy inbound",
       "allow-lan: true\nbind-address: '*'\ntproxy-port: 7893\nproxies:\n" + kAB +
           "rules:\n  - DSCP,46,A\n  - MATCH,B\n",
       TproxyInNear,
       [](OptionWorld& w) {
         // DSCP is the upper six bits of the type-of-service byte, so 46 is sent as 46 << 2 = 184.
         SendWithTos(w.Far(), "10.77.9.66", 7000, 46 << 2);
         // Nothing answers these datagrams, so the test polls the counter instead of waiting for a
         // reply.
         EXPECT_TRUE(testsupport::WaitUntil([&] { return w.Packets("outb") > 0; }, std::chrono::seconds(5)))
             << "DSCP 46 did not go by A (b0)";
         // This has to be read before the second datagram, which raises this very counter.
         EXPECT_EQ(w.Packets("outc"), 0);
         SendWithTos(w.Far(), "10.77.9.66", 7000, 0);
         EXPECT_TRUE(testsupport::WaitUntil([&] { return w.Packets("outc") > 0; }, std::chrono::seconds(5)))
             << "DSCP 0 did not go by B (c0)";
         EXPECT_TRUE(w.Logged("match DSCP(46) using A"));
       }},
      {"GEOSITE with a site list of the test's own", head + "rules:\n  - GEOSITE,talv,A\n  - MATCH,B\n", WriteGeo,
       [](OptionWorld& w) { ExpectRoutes(w, {{"http://a.test/", "far@b0"}, {"http://b.test/", "far@c0"}}); }},
  };
  RunRows(rows);
}

// The members a row of groups can tell apart: a and b through relays whose
// delay the row sets, into the SOCKS5 servers socks1 and socks2.
bool TwoRelayedSocks(OptionWorld& w) {
  // The SOCKS5 servers come first, so that the relays have something to connect to once the core
  // starts its health checks.
  if (!w.Socks(1081, 1) || !w.Socks(1082, 2)) return false;
  // The order fixes the indices that ToleranceRow uses: Relays(0) slows a and Relays(1) slows b.
  w.Relay(2081, 1081);
  w.Relay(2082, 1082);
  // Relay records a failed start in the world's state and returns nothing to test, so both are
  // covered by this one check.
  return w.Ok();
}
// The ports are those of the relays, not of the servers. A relay only passes bytes on, so the web
// server still sees socks1 for a and socks2 for b.
const std::string kRelayed =
    "  - {name: a, type: socks5, server: 10.77.9.9, port: 2081}\n"
    "  - {name: b, type: socks5, server: 10.77.9.9, port: 2082}\n";
// The second address of the same "far" web server, so health checks appear among FarWeb's clients.
const std::string kCheckUrl = "http://10.77.9.10/";

// Who answered n requests to url in a row.
std::vector<std::string> Series(OptionWorld& w, const std::string& url, int n) {
  // The requests run one after the other, each by a curl process of its own, so each is a new
  // connection for the group to place.
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) out.push_back(w.Via(url));
  return out;
}

// url-test keeps a live current member within its tolerance: a is chosen
// at the start (b's relay is slow then), then a turns 400 ms slower than b.
Row ToleranceRow(const char* name, int tolerance, const std::string& after) {
  // In the second half a is about 400 ms slower than b. A tolerance of 600 covers that gap and a
  // stays; a tolerance of 0 does not, and the group moves to b.
  return {name,
          "proxies:\n" + kRelayed + "proxy-groups:\n  - {name: auto, type: url-test, proxies: [a, b], url: '" +
              kCheckUrl + "', tolerance: " + std::to_string(tolerance) + "}\nrules:\n  - MATCH,auto\n",
          [](OptionWorld& w) {
            if (!TwoRelayedSocks(w)) return false;
            // Set before the core starts, so that its very first health check already finds b
            // slower and takes a.
            w.Relays(1).SetDelay(std::chrono::milliseconds(200));
            return true;
          },
          [after](OptionWorld& w) {
            // The choice means something only after both members have been measured, and the log
            // line marks the end of that pass.
            ASSERT_TRUE(w.Logged("Finish A Health Checking", std::chrono::seconds(10))) << "no health check at start";
            // An ASSERT, because with b chosen from the start the rest would prove nothing about
            // keeping a member.
            ASSERT_EQ(w.Now("auto"), "a");
            // The relay reads its delay once for each new connection, so the change works on
            // connections made from here on.
            w.Relays(0).SetDelay(std::chrono::milliseconds(400));
            w.Relays(1).SetDelay(std::chrono::milliseconds(0));
            const int a = w.TestDelay("a", kCheckUrl), b = w.TestDelay("b", kCheckUrl);
            // TestDelay gives 0 for a failed test. Without this line a dead b would make the next
            // comparison pass.
            EXPECT_GT(b, 0);
            // The gap set is 400 ms; asking for 200 leaves room for the noise of a busy machine.
            EXPECT_GT(a, b + 200) << "the relay did not slow a down";
            // The choice is kept for 10 s; past that the next look computes it anew.
            const bool moved = testsupport::WaitUntil([&] { return w.Now("auto") == "b"; }, std::chrono::seconds(13),
                                                      std::chrono::milliseconds(200));
            // A row that expects a has to let the full 13 seconds pass, since staying can be shown
            // only by no move happening.
            EXPECT_EQ(moved ? "b" : "a", after);
            // The traffic must agree with what the group reports: a ends at socks1 and b at
            // socks2.
            EXPECT_EQ(w.Via(kFarUrl), after == "a" ? "far@socks1" : "far@socks2");
          }};
}

// A lazy url-test group, untouched, is tested at start and then not; an
// eager one every interval.
Row LazyRow(const char* name, bool lazy) {
  return {name,
          "proxies:\n" + kAB + "proxy-groups:\n  - {name: auto, type: url-test, proxies: [A, B], url: '" + kCheckUrl +
              "', interval: 2, lazy: " + (lazy ? "true" : "false") + "}\nrules:\n  - MATCH,auto\n",
          nullptr,
          [lazy](OptionWorld& w) {
            // Both members are direct and the row sends no requests of its own, so each client the
            // server has seen is one health check of one member.
            auto checks = [&] { return w.FarWeb().Clients().size(); };
            // Two requests make one full pass over A and B.
            ASSERT_TRUE(testsupport::WaitUntil([&] { return checks() >= 2; }, std::chrono::seconds(5)))
                << "no health check at start";
            // Passes every 2 s when eager: two more within 5 s. A lazy group never gets a second.
            const std::size_t want = lazy ? 4 : 6;
            // In the lazy row this waits out the whole 5.5 s, long enough for the passes at 2 s
            // and 4 s that an eager group would make.
            const bool more = testsupport::WaitUntil([&] { return checks() >= want; }, std::chrono::milliseconds(5500),
                                                     std::chrono::milliseconds(50));
            EXPECT_EQ(more, !lazy) << checks() << " health-check requests";
          }};
}

TEST(OptionRows, GroupKeys) {
  // The text ends inside the group's braces, so each row adds the strategy's name and the closing
  // brace.
  const std::string lbHead = "proxies:\n" + kAB + "proxy-groups:\n  - {name: lb, type: load-balance, proxies: [A, B], url: '" +
                             kCheckUrl + "', interval: 300, strategy: ";
  // Shared by the two strategies that keep a destination on one member. It does not ask that
  // different URLs use different members, since a hash may well put them on the same one.
  auto sticky = [](OptionWorld& w) {
    for (const char* url : {"http://a.test/", "http://b.test/", "http://10.77.9.9/"}) {
      auto s = Series(w, url, 4);
      // Without this check four equal failures would pass as a steady choice.
      EXPECT_TRUE(s[0] == "far@b0" || s[0] == "far@c0") << url << ": " << s[0];
      for (const auto& who : s) EXPECT_EQ(who, s[0]) << url << " moved between members";
    }
  };
  std::vector<Row> rows = {
      {"fallback: the first live member",
       "proxies:\n  - {name: dead, type: socks5, server: 10.77.9.9, port: 1999}\n"
       "  - {name: live, type: socks5, server: 10.77.9.9, port: 1081}\n"
       "proxy-groups:\n  - {name: fb, type: fallback, proxies: [dead, live], url: '" + kCheckUrl +
           "', interval: 300}\nrules:\n  - MATCH,fb\n",
       [](OptionWorld& w) { return w.Socks(1081, 1); },
       [](OptionWorld& w) {
         // Nothing listens on port 1999, so the test of this member has to fail, which shows as 0
         // or less.
         EXPECT_LE(w.TestDelay("dead", kCheckUrl), 0);
         // The group learns of the dead member by its own health check, which runs beside the
         // test, so the change is waited for.
         EXPECT_TRUE(testsupport::WaitUntil([&] { return w.Now("fb") == "live"; }, std::chrono::seconds(10)));
         EXPECT_EQ(w.Via(kFarUrl), "far@socks1");
       }},
      {"load-balance round-robin", kHosts + lbHead + "round-robin}\nrules:\n  - MATCH,lb\n", nullptr,
       [](OptionWorld& w) {
         auto s = Series(w, kFarUrl, 4);
         // With two members in turn, neighbouring requests have to differ.
         for (std::size_t i = 1; i < s.size(); ++i) EXPECT_NE(s[i], s[i - 1]) << "request " << i;
         EXPECT_TRUE(s[0] == "far@b0" || s[0] == "far@c0") << s[0];
       }},
      {"load-balance consistent-hashing", kHosts + lbHead + "consistent-hashing}\nrules:\n  - MATCH,lb\n", nullptr,
       sticky},
      {"load-balance sticky-sessions", kHosts + lbHead + "sticky-sessions}\nrules:\n  - MATCH,lb\n", nullptr, sticky},
      // A filter picks among a provider's members; the group's own list is not filtered.
      {"filter",
       "proxies:\n" + kAB + "proxy-providers:\n  prov: {type: file, path: HOME/prov.yaml}\n"
       "proxy-groups:\n  - {name: g, type: select, proxies: [A], use: [prov], filter: '^pc$'}\n"
       "rules:\n  - MATCH,g\n",
       [](OptionWorld& w) {
         w.Pipe().dir().Write("prov.yaml", "proxies:\n  - {name: pb, type: direct, interface-name: b0}\n"
                                           "  - {name: pc, type: direct, interface-name: c0}\n");
         return true;
       },
       [](OptionWorld& w) {
         ASSERT_TRUE(w.Loaded("prov"));
         EXPECT_EQ(w.Via(kFarUrl), "far@b0") << "the listed A comes first, unfiltered";
         // The reply is not looked at; what counts is the group's member afterwards, which must
         // still be A.
         w.Pipe().Call("changeProxy", Json{{"group-name", "g"}, {"proxy-name", "pb"}}.dump());
         EXPECT_EQ(w.Now("g"), "A") << "pb is filtered out";
         w.Pipe().Call("changeProxy", Json{{"group-name", "g"}, {"proxy-name", "pc"}}.dump());
         EXPECT_EQ(w.Now("g"), "pc");
         // The way out by c0 shows that the chosen pc carries the traffic and is not merely
         // reported.
         EXPECT_EQ(w.Via(kFarUrl), "far@c0");
       }},
      {"exclude-filter",
       "proxies:\n" + kAB + "proxy-groups:\n  - {name: g, type: select, proxies: [A, B], exclude-filter: 'A'}\n"
                            "rules:\n  - MATCH,g\n",
       nullptr, [](OptionWorld& w) { EXPECT_EQ(w.Via(kFarUrl), "far@c0"); }},
      {"exclude-type",
       "proxies:\n" + kAB + "  - {name: s, type: socks5, server: 10.77.9.9, port: 1081}\n"
                            "proxy-groups:\n  - {name: g, type: select, proxies: [A, s], exclude-type: 'direct'}\n"
                            "rules:\n  - MATCH,g\n",
       [](OptionWorld& w) { return w.Socks(1081, 1); },
       [](OptionWorld& w) { EXPECT_EQ(w.Via(kFarUrl), "far@socks1"); }},
      {"include-all",
       "proxies:\n" + kAB + "proxy-groups:\n  - {name: g, type: select, include-all: true, filter: '^B$'}\n"
                            "rules:\n  - MATCH,g\n",
       nullptr, [](OptionWorld& w) { EXPECT_EQ(w.Via(kFarUrl), "far@c0"); }},
      {"use of a provider with override (additional-prefix, interface-name)",
       "proxy-providers:\n  prov:\n    type: file\n    path: HOME/prov.yaml\n"
       "    override: {additional-prefix: 'p-', interface-name: c0}\n"
       "proxy-groups:\n  - {name: g, type: select, use: [prov], filter: '^p-s$'}\nrules:\n  - MATCH,g\n",
       [](OptionWorld& w) {
         // The provider's file names the proxy plain "s" and gives no interface; both the prefix
         // and c0 have to come from the override.
         w.Pipe().dir().Write("prov.yaml",
                              "proxies:\n  - {name: s, type: socks5, server: 10.77.9.9, port: 1081}\n");
         return w.Socks(1081, 1) && w.Counter("viac", "oifname c0 tcp dport 1081");
       },
       [](OptionWorld& w) {
         ASSERT_TRUE(w.Loaded("prov"));
         // The prefix "p-" and the name "s" make "p-s", and the group's filter '^p-s$' fits only
         // the changed name, so the filter has to work on names after the override.
         EXPECT_EQ(w.Now("g"), "p-s");
         EXPECT_EQ(w.Via(kFarUrl), "far@socks1");
         EXPECT_GT(w.Packets("viac"), 0) << "the override's interface-name was not used";
       }},
      ToleranceRow("url-test tolerance 600 keeps the current member", 600, "a"),
      ToleranceRow("url-test tolerance 0 moves to the faster member", 0, "b"),
      LazyRow("url-test lazy: untouched, no periodic checks", true),
      LazyRow("url-test not lazy: periodic checks", false),
  };
  RunRows(rows);
}

// The resolver's table for the DNS rows: which server answers what.
const std::string kDnsHead =
    "dns:\n  enable: true\n  ipv6: false\n  default-nameserver: [127.0.0.53]\n";

// Two name servers: 127.0.0.53 (the nameserver) answers mainAnswers
// (10.77.9.9 when none), 127.0.0.54 answers as dns says; the routes show
// whose answer the core used. With onlySecond, only the second got the
// questions for that name (and none for b.test).
Row TwoServerRow(const char* name, const std::string& dns, std::vector<std::string> mainAnswers, bool geo,
                 std::vector<std::pair<std::string, std::string>> routes, const std::string& onlySecond = {}) {
  // An empty list stands for the usual answer, so the policy rows can pass {} and the fallback
  // rows give their own.
  if (mainAnswers.empty()) mainAnswers = {"10.77.9.9"};
  const std::vector<std::string> second = dns.rfind("fallback", 0) == 0 ? std::vector<std::string>{"10.77.9.9"}
                                                                        : std::vector<std::string>{"203.0.113.9"};
  // The indent is supplied for the first line of dns alone; further lines in that text bring their
  // own two spaces.
  return {name, kDnsHead + "  nameserver: [127.0.0.53]\n  " + dns + "\nrules:\n  - MATCH,DIRECT\n",
          [mainAnswers, second, geo](OptionWorld& w) {
            // The order of these calls gives the indices used below: DnsAt(0) is the name server
            // and DnsAt(1) the second one. Both tables are empty, so each server gives its one
            // answer for any name.
            w.Dns("127.0.0.53", {}, mainAnswers);
            w.Dns("127.0.0.54", {}, second);
            return (!geo || WriteGeo(w)) && w.Ok();
          },
          [routes, onlySecond, fallback = dns.rfind("fallback", 0) == 0](OptionWorld& w) {
            ExpectRoutes(w, routes);
            if (!onlySecond.empty()) {
              // The routes show which answer was used; the questions show that the other server
              // was not even asked, which a policy promises and a mere preference would not.
              EXPECT_EQ(w.DnsAt(0).Asked(onlySecond), 0) << w.DnsAt(0).Summary();
              EXPECT_GT(w.DnsAt(1).Asked(onlySecond), 0) << w.DnsAt(1).Summary();
              EXPECT_EQ(w.DnsAt(1).Asked("b.test"), 0) << w.DnsAt(1).Summary();
            }
            // The fallback is asked beside the nameserver.
            if (fallback) {
              // The rows with a fallback therefore need a.test among their routes.
              EXPECT_GT(w.DnsAt(1).Asked("a.test"), 0) << w.DnsAt(1).Summary();
            }
          }};
}

// Most rows tell by the answer which name server was used, because the two servers send the same
// name to different web servers. The others look at the questions a server got, or at the address
// they came from.
TEST(OptionRows, DnsKeys) {
  std::vector<Row> rows = {
      TwoServerRow("nameserver-policy", "nameserver-policy: {'a.test': 127.0.0.54}", {}, false,
                   {{"http://a.test/", "geo@a0"}, {"http://b.test/", "far@a0"}}, "a.test"),
      TwoServerRow("nameserver-policy by a GeoSite list", "nameserver-policy: {'geosite:talv': 127.0.0.54}", {},
                   true, {{"http://a.test/", "geo@a0"}, {"http://b.test/", "far@a0"}}, "a.test"),
      // The main server answers 203.0.113.9 (country ZZ), the fallback 10.77.9.9.
      TwoServerRow("fallback with fallback-filter geoip: an answer of the country stays",
                   "fallback: [127.0.0.54]\n  fallback-filter: {geoip: true, geoip-code: ZZ}", {"203.0.113.9"},
                   true, {{"http://a.test/", "geo@a0"}}),
      TwoServerRow("fallback with fallback-filter geoip: an answer of another country goes to the fallback",
                   "fallback: [127.0.0.54]\n  fallback-filter: {geoip: true, geoip-code: CN}", {"203.0.113.9"},
                   true, {{"http://a.test/", "far@a0"}}),
      TwoServerRow("fallback with fallback-filter ipcidr",
                   "fallback: [127.0.0.54]\n  fallback-filter: {geoip: false, ipcidr: [203.0.113.0/24]}",
                   {"203.0.113.9"}, false, {{"http://a.test/", "far@a0"}}),
      {"proxy-server-nameserver resolves the proxy's server",
       kDnsHead + "  nameserver: [127.0.0.53]\n  proxy-server-nameserver: [127.0.0.55]\n"
                  "proxies:\n  - {name: s, type: socks5, server: socks.test, port: 1081}\nrules:\n  - MATCH,s\n",
       [](OptionWorld& w) {
         w.Dns("127.0.0.53", {});
         w.Dns("127.0.0.55", {{"socks.test", {"10.77.9.9"}}});
         return w.Socks(1081, 1) && w.Ok();
       },
       [](OptionWorld& w) {
         EXPECT_EQ(w.Via(kFarUrl), "far@socks1");
         EXPECT_GT(w.DnsAt(1).Asked("socks.test"), 0) << w.DnsAt(1).Summary();
         // A request that works is not enough: the core could have asked the ordinary name server
         // first and gone on after its refusal.
         EXPECT_EQ(w.DnsAt(0).Asked("socks.test"), 0) << w.DnsAt(0).Summary();
       }},
      {"respect-rules: the name server's own traffic follows the rules",
       kDnsHead + "  respect-rules: true\n  nameserver: [10.77.9.53]\n  proxy-server-nameserver: [127.0.0.53]\n"
                  "proxies:\n" + kAB + "rules:\n  - IP-CIDR,10.77.9.53/32,A,no-resolve\n  - MATCH,DIRECT\n",
       [](OptionWorld& w) {
         w.Dns("127.0.0.53", {}, {"10.77.9.9"});
         // Dns places this one in far because of its 10.77.9. address, so questions to it have to
         // cross a veth pair and can show which one.
         w.Dns("10.77.9.53", {}, {"10.77.9.9"});
         return w.Ok();
       },
       [](OptionWorld& w) {
         // The web request goes by MATCH,DIRECT and a0, while the question for its name has to go
         // by A; the two ways out differ within one request.
         EXPECT_EQ(w.Via("http://a.test/"), "far@a0");
         EXPECT_TRUE(w.Logged("10.77.9.53:53 match IPCIDR(10.77.9.53/32) using A"));
         auto q = w.DnsAt(1).Queries();
         // Needed before the loop, which would pass without checking anything if no question had
         // come.
         ASSERT_FALSE(q.empty()) << "the name server got no question";
         for (const auto& one : q) EXPECT_EQ(one.from, "10.77.2.1") << one.name << " did not go by A (b0)";
       }},
      {"fake-ip-filter",
       kDnsHead + "  listen: 127.0.0.1:1053\n  enhanced-mode: fake-ip\n  fake-ip-range: 198.18.0.1/16\n"
                  "  fake-ip-filter: ['a.test']\n  nameserver: [127.0.0.53]\nrules:\n  - MATCH,DIRECT\n",
       [](OptionWorld& w) {
         w.Dns("127.0.0.53", {}, {"10.77.9.9"});
         return w.Ok();
       },
       [](OptionWorld& w) {
         // Asks the core's own DNS listener directly, since a request through the proxy would not
         // show which address was handed out.
         auto dig = [&](const char* name) {
           // One try with a limit of 3 seconds keeps a silent listener from holding up the row.
           std::string out = w.Near().Exec(std::string("dig +short +time=3 +tries=1 @127.0.0.1 -p 1053 ") + name);
           while (!out.empty() && out.back() == '\n') out.pop_back();
           // The line ends are cut off so that the answer can be compared as a whole.
           return out;
         };
         EXPECT_EQ(dig("a.test"), "10.77.9.9") << "the filtered name got a fake address";
         EXPECT_EQ(dig("b.test").rfind("198.18.", 0), 0u) << dig("b.test");
         // For a name with a fake address the core still has to connect to the real one,
         // 10.77.9.9.
         EXPECT_EQ(w.Via("http://b.test/"), "far@a0");
       }},
  };
  RunRows(rows);
}

// A named listener of kind with its own users, reached by curl's proxy
// scheme: the right password passes, none and a wrong one do not.
Row UsersRow(const std::string& kind, const std::string& scheme) {
  // The listener is on 7891, beside the mixed port, and the profile has no global authentication,
  // so a refusal comes from the listener's own users.
  return {"users of a named " + kind + " listener through " + scheme,
          "listeners:\n  - {name: in, type: " + kind +
              ", port: 7891, listen: 127.0.0.1, users: [{username: u, password: p}]}\nrules:\n  - MATCH,DIRECT\n",
          nullptr,
          [scheme](OptionWorld& w) {
            auto via = [&](const std::string& credentials) {
              return w.Who(w.Curl("-x " + scheme + "://" + credentials + "127.0.0.1:7891", kFarUrl));
            };
            EXPECT_EQ(via("u:p@"), "far@a0");
            // Refusals differ by protocol, so the test asks only that the answer did not come from
            // the far server.
            EXPECT_NE(via(""), "far@a0");
            EXPECT_NE(via("u:wrong@"), "far@a0");
          }};
}

TEST(OptionRows, ListenerKeys) {
  // Clients in far reach the core by its veth addresses, so rows that use them need the listener
  // open beyond loopback.
  const std::string lan = "allow-lan: true\nbind-address: '*'\n";
  std::vector<Row> rows = {
      UsersRow("socks", "socks5h"),
      UsersRow("http", "http"),
      UsersRow("mixed", "socks5h"),
      UsersRow("mixed", "http"),
      {"skip-auth-prefixes", "authentication: ['u:p']\nskip-auth-prefixes: [127.0.0.2/32]\nrules:\n  - MATCH,DIRECT\n",
       nullptr,
       [](OptionWorld& w) {
         EXPECT_EQ(w.Via(kFarUrl, "--interface 127.0.0.2"), "far@a0");
         EXPECT_NE(w.Via(kFarUrl), "far@a0") << "no credentials from 127.0.0.1";
         // The same client address as on the line before, now with a password, shows that it was
         // the missing credentials that were refused.
         EXPECT_EQ(w.Via(kFarUrl, "-U u:p"), "far@a0");
       }},
      {"lan-allowed-ips and lan-disallowed-ips",
       lan + "lan-allowed-ips: [10.77.1.0/24, 10.77.2.0/24]\nlan-disallowed-ips: [10.77.2.2/32]\n"
             "rules:\n  - MATCH,DIRECT\n",
       nullptr,
       [](OptionWorld& w) {
         auto from = [&](const char* proxy) { return w.Who(w.Curl(std::string("-x http://") + proxy, kFarUrl, true)); };
         EXPECT_EQ(from("10.77.1.1:7890"), "far@a0");
         EXPECT_NE(from("10.77.2.1:7890"), "far@a0") << "10.77.2.2 is disallowed";
         EXPECT_NE(from("10.77.3.1:7890"), "far@a0") << "10.77.3.2 is not allowed";
       }},
      {"bind-address", "allow-lan: true\nbind-address: 10.77.2.1\nrules:\n  - MATCH,DIRECT\n", nullptr,
       [](OptionWorld& w) {
         EXPECT_EQ(w.Who(w.Curl("-x http://10.77.2.1:7890", kFarUrl, true)), "far@a0");
         // Another address of near, on the same port, where the listener must not be bound.
         EXPECT_NE(w.Who(w.Curl("-x http://10.77.1.1:7890", kFarUrl, true)), "far@a0");
       }},
      {"sniffer with override-destination",
       kHosts + "proxies:\n" + kAB +
           "sniffer:\n  enable: true\n  parse-pure-ip: true\n  override-destination: true\n"
           "  sniff: {HTTP: {ports: [80]}}\nrules:\n  - DOMAIN,geo.test,A\n  - MATCH,B\n",
       nullptr,
       [](OptionWorld& w) {
         // To the address of far, with the name of geo in the request.
         EXPECT_EQ(w.Who(w.Curl("--socks5 127.0.0.1:7890 -H 'Host: geo.test'", kFarUrl)), "geo@b0");
       }},
      {"sniffer without override-destination",
       kHosts + "proxies:\n" + kAB +
           "sniffer:\n  enable: true\n  parse-pure-ip: true\n  override-destination: false\n"
           "  sniff: {HTTP: {ports: [80]}}\nrules:\n  - DOMAIN,geo.test,A\n  - MATCH,B\n",
       nullptr,
       [](OptionWorld& w) {
         EXPECT_EQ(w.Who(w.Curl("--socks5 127.0.0.1:7890 -H 'Host: geo.test'", kFarUrl)), "far@b0")
             << "the rules see the sniffed name; the connection keeps its address";
       }},
  };
  RunRows(rows);
}

// The keys here stand at the top of the profile and have to work on the built-in DIRECT, whereas
// the first test sets them on outbounds. The row without any key fixes the baseline, a0, that the
// others are measured against.
TEST(OptionRows, GeneralKeys) {
  std::vector<Row> rows = {
      {"interface-name", "interface-name: c0\nrules:\n  - MATCH,DIRECT\n", nullptr,
       [](OptionWorld& w) { EXPECT_EQ(w.Via(kFarUrl), "far@c0"); }},
      {"routing-mark", "routing-mark: 0x66\nrules:\n  - MATCH,DIRECT\n",
       [](OptionWorld& w) { return w.Counter("marked", "meta mark 0x66 ip daddr 10.77.9.9"); },
       [](OptionWorld& w) {
         EXPECT_EQ(w.Via(kFarUrl), "far@b0");
         EXPECT_GT(w.Packets("marked"), 0);
       }},
      {"interface-name for datagrams", "interface-name: c0\nrules:\n  - MATCH,DIRECT\n",
       [](OptionWorld& w) {
         w.Echo();
         return w.Ok();
       },
       [](OptionWorld& w) { EXPECT_EQ(w.UdpVia(), "echo@c0"); }},
      {"no key: DIRECT by the main table", "rules:\n  - MATCH,DIRECT\n", nullptr,
       [](OptionWorld& w) { EXPECT_EQ(w.Via(kFarUrl), "far@a0"); }},
      {"ipv6: false",
       "ipv6: false\ndns: {enable: true, ipv6: true, nameserver: [127.0.0.53]}\nrules:\n  - MATCH,DIRECT\n",
       [](OptionWorld& w) {
         // dual.test has both families and six.test only ::1. The dns section allows IPv6 here, so
         // the top-level key has to be what holds it back.
         w.Dns("127.0.0.53", {{"dual.test", {"127.0.0.1", "::1"}}, {"six.test", {"::1"}}});
         return w.Ok();
       },
       [](OptionWorld& w) {
         // Four requests, so that an IPv6 address used now and then has a chance to show as
         // "near@lo6".
         for (const auto& who : Series(w, "http://dual.test/", 4)) EXPECT_EQ(who, "near@lo4");
         // With its only address ruled out the name must not be reached at all; the next row shows
         // that the same name works without the key.
         EXPECT_EQ(w.Via("http://six.test/").rfind("failed", 0), 0u);
       }},
      {"ipv6: true (the same profile without the key)",
       "dns: {enable: true, ipv6: true, nameserver: [127.0.0.53]}\nrules:\n  - MATCH,DIRECT\n",
       [](OptionWorld& w) {
         w.Dns("127.0.0.53", {{"six.test", {"::1"}}});
         return w.Ok();
       },
       [](OptionWorld& w) { EXPECT_EQ(w.Via("http://six.test/"), "near@lo6"); }},
      {"tcp-concurrent: every address of a name is dialled at once",
       "tcp-concurrent: true\ndns: {enable: true, ipv6: false, nameserver: [127.0.0.53]}\nrules:\n  - MATCH,DIRECT\n",
       [](OptionWorld& w) {
         // 10.77.9.66 answers nothing: far drops what it does not own.
         w.Dns("127.0.0.53", {{"two.test", {"10.77.9.66", "10.77.9.9"}}});
         // The counter takes the opening packets to the silent address, which is the only trace
         // such an attempt leaves.
         return w.Ok() && w.Counter("silent", "ip daddr 10.77.9.66 tcp flags syn");
       },
       [](OptionWorld& w) {
         // The silent address is listed first. The limit of 4 seconds, shorter than Curl's usual
         // 10, catches a dial that waits for it to time out before trying the other.
         for (int i = 0; i < 3; ++i) EXPECT_EQ(w.Who(w.Curl("-x http://127.0.0.1:7890", "http://two.test/", false, 4)), "far@a0");
         // Without this a core that simply took the second address would pass the requests above.
         EXPECT_GT(w.Packets("silent"), 0) << "the other address was not dialled";
       }},
  };
  RunRows(rows);
}

}  // namespace option_rows
}  // namespace host_test
