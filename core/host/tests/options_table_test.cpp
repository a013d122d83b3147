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

namespace host_test {
namespace option_rows {

// Two outbounds every row may use: DIRECT leaves by a0, A by b0, B by c0.
const std::string kAB =
    "  - {name: A, type: direct, interface-name: b0}\n"
    "  - {name: B, type: direct, interface-name: c0}\n";
const std::string kHead = "mixed-port: 7890\nmode: rule\nlog-level: debug\n";

struct Row {
  const char* name;
  // The profile after the common head.
  std::string profile;
  // Peers and files the row needs, before the core starts.
  std::function<bool(OptionWorld&)> setup;
  std::function<void(OptionWorld&)> check;
};

// A counter of /proc/net/netstat ("TcpExt", "TCPFastOpenPassive") in ns.
long Netstat(const testsupport::Netns& ns, const std::string& group, const std::string& name) {
  std::istringstream in(ns.Exec("cat /proc/net/netstat"));
  std::string head, values;
  while (std::getline(in, head) && std::getline(in, values)) {
    if (head.rfind(group + ":", 0) != 0) continue;
    std::istringstream h(head), v(values);
    std::string key, value;
    while (h >> key && v >> value)
      if (key == name) return std::atol(value.c_str());
  }
  return -1;
}

// Failures of the calling thread, so that each row tells its own.
thread_local int tlFailures = 0;
class FailureCounter : public ::testing::EmptyTestEventListener {
  void OnTestPartResult(const ::testing::TestPartResult& r) override { tlFailures += r.failed(); }
};

void RunRow(const Row& row) {
  SCOPED_TRACE(row.name);
  OptionWorld w;
  ASSERT_TRUE(w.Ok()) << w.Why();
  if (row.setup) {
    ASSERT_TRUE(row.setup(w)) << w.Why();
  }
  ASSERT_TRUE(w.StartCore()) << w.Why();
  ASSERT_EQ(w.Apply(kHead + row.profile), "") << w.Log();
  row.check(w);
  if (tlFailures > 0) ADD_FAILURE() << "core log:\n" << w.Log();
}

// Rows run side by side (each in a network of its own), a few at a time.
void RunRows(const std::vector<Row>& rows) {
  std::string why;
  ASSERT_TRUE(testsupport::CanMakeNetns(&why)) << why << " (these rows are not skipped)";
  ASSERT_TRUE(testsupport::HaveProgram("curl"));
  static const bool counting = [] {
    ::testing::UnitTest::GetInstance()->listeners().Append(new FailureCounter);
    return true;
  }();
  (void)counting;
  // TALVANE_OPTION_ROW=<part of a name> runs only the rows it names.
  const char* only = std::getenv("TALVANE_OPTION_ROW");
  std::vector<const Row*> chosen;
  for (const Row& r : rows)
    if (!only || std::string(r.name).find(only) != std::string::npos) chosen.push_back(&r);
  constexpr std::size_t kAtOnce = 4;
  for (std::size_t at = 0; at < chosen.size(); at += kAtOnce) {
    std::vector<std::thread> batch;
    for (std::size_t i = at; i < std::min(chosen.size(), at + kAtOnce); ++i)
      batch.emplace_back([row = chosen[i]] { RunRow(*row); });
    for (auto& t : batch) t.join();
  }
}

const std::string kFarUrl = "http://10.77.9.9/";

TEST(OptionRows, BasicOptionsOfOutbounds) {
  std::vector<Row> rows = {
      {"interface-name of a direct outbound", "proxies:\n" + kAB + "rules:\n  - MATCH,A\n", nullptr,
       [](OptionWorld& w) { EXPECT_EQ(w.Via(kFarUrl), "far@b0"); }},
      {"interface-name of a SOCKS5 outbound's server connection",
       "proxies:\n  - {name: s, type: socks5, server: 10.77.9.9, port: 1080, interface-name: c0}\n"
       "rules:\n  - MATCH,s\n",
       [](OptionWorld& w) { return w.Socks(1080, 1) && w.Counter("viac", "oifname c0 tcp dport 1080"); },
       [](OptionWorld& w) {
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
      {"ip-version ipv4 and ipv6 of direct outbounds",
       "proxies:\n  - {name: v4, type: direct, ip-version: ipv4}\n  - {name: v6, type: direct, ip-version: ipv6}\n"
       "listeners:\n  - {name: in6, type: mixed, port: 7891, listen: 127.0.0.1}\n"
       "rules:\n  - IN-NAME,in6,v6\n  - MATCH,v4\n",
       // Through the system's resolver: a hosts entry would pick one address before the dial.
       [](OptionWorld& w) {
         w.Dns("127.0.0.53", {{"dual.test", {"127.0.0.1", "::1"}}});
         return w.Ok();
       },
       [](OptionWorld& w) {
         EXPECT_EQ(w.Via("http://dual.test/"), "near@lo4");
         EXPECT_EQ(w.Who(w.Curl("-x http://127.0.0.1:7891", "http://dual.test/")), "near@lo6");
       }},
      {"tfo of a Shadowsocks outbound into ss-server with fast open",
       "proxies:\n  - {name: s, type: ss, server: 10.77.9.9, port: 8388, cipher: aes-128-gcm, password: pw, tfo: true}\n"
       "rules:\n  - MATCH,s\n",
       [](OptionWorld& w) {
         w.Far().Exec("sysctl -qw net.ipv4.tcp_fastopen=3");
         w.Near().Exec("sysctl -qw net.ipv4.tcp_fastopen=3");
         return w.Peer(w.Far(),
                       {testsupport::FindProgram("ss-server"), "-s", OptionWorld::kFar, "-p", "8388", "-k", "pw",
                        "-m", "aes-128-gcm", "--fast-open"},
                       OptionWorld::kFar, 8388);
       },
       [](OptionWorld& w) {
         EXPECT_EQ(w.Via(kFarUrl), "far@far-lo");
         EXPECT_EQ(w.Via(kFarUrl), "far@far-lo");
         const long asked = Netstat(w.Far(), "TcpExt", "TCPFastOpenCookieReqd");
         const long used = Netstat(w.Far(), "TcpExt", "TCPFastOpenPassive");
         EXPECT_GT(asked + used, 0) << "no SYN asked ss-server for a fast-open cookie";
       }},
      {"mptcp of a SOCKS5 outbound",
       "proxies:\n  - {name: s, type: socks5, server: 10.77.9.9, port: 1080, mptcp: true}\nrules:\n  - MATCH,s\n",
       [](OptionWorld& w) { return w.Socks(1080, 1); },
       [](OptionWorld& w) {
         const long before = Netstat(w.Near(), "MPTcpExt", "MPCapableSYNTX");
         EXPECT_EQ(w.Via(kFarUrl), "far@socks1");
         EXPECT_GT(Netstat(w.Near(), "MPTcpExt", "MPCapableSYNTX"), before) << "no Multipath TCP SYN left the core";
       }},
      {"dialer-proxy: a SOCKS5 outbound dialled through another",
       "proxies:\n  - {name: first, type: socks5, server: 10.77.9.9, port: 1081}\n"
       "  - {name: chained, type: socks5, server: 10.77.9.9, port: 1082, dialer-proxy: first}\n"
       "rules:\n  - MATCH,chained\n",
       [](OptionWorld& w) { return w.Socks(1081, 1) && w.Socks(1082, 2) && w.Counter("direct1082", "tcp dport 1082"); },
       [](OptionWorld& w) {
         EXPECT_EQ(w.Via(kFarUrl), "far@socks2");
         EXPECT_EQ(w.Packets("direct1082"), 0) << "the core reached the second server itself";
       }},
  };
  RunRows(rows);
}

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
      {"no key: DIRECT by the main table", "rules:\n  - MATCH,DIRECT\n", nullptr,
       [](OptionWorld& w) { EXPECT_EQ(w.Via(kFarUrl), "far@a0"); }},
  };
  RunRows(rows);
}

}  // namespace option_rows
}  // namespace host_test
