/*
 * Checks the DHCP codec on packets built by hand, then the DHCP-based DNS client on a real link.
 * For the live part a helper class makes a veth pair with one end in a new network namespace, and
 * starts dnsmasq there on request. A query then leads from an interface name to the servers
 * learned from the offer, and on to a DNS answer. Where the lab cannot be built, the live test is
 * skipped with the reason.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "core/kernel/common/tests/run_task.hpp"
#include "core/kernel/component/iface/iface.hpp"
#include "core/kernel/dns/client/dhcp.hpp"
#include "core/kernel/dns/tests/runtime_env.hpp"
#include "core/kernel/dns/util/util.hpp"
#include "testsupport/process.hpp"
#include "testsupport/tempdir.hpp"

namespace ostrel::dns {
namespace {

using ostrel::testing::RunTask;

// The xid goes in big-endian at bytes 4 to 7, so 7 becomes 0, 0, 0, 7. The zero after the magic
// cookie is a pad option, one byte without a length, which a parser must step over to reach option
// 53.
std::vector<std::uint8_t> Offer(std::uint32_t xid, int type, std::vector<std::uint8_t> option6) {
  std::vector<std::uint8_t> p(236, 0);
  p[0] = 2;
  for (int i = 0; i < 4; ++i) p[4 + i] = static_cast<std::uint8_t>(xid >> (24 - 8 * i));
  p.insert(p.end(), {99, 130, 83, 99, 0, 53, 1, static_cast<std::uint8_t>(type)});
  // An offer gets option 6 even with no addresses, as a zero-length option that must parse and
  // yield no servers.
  if (!option6.empty() || type == 2) {
    p.push_back(6);
    p.push_back(static_cast<std::uint8_t>(option6.size()));
    p.insert(p.end(), option6.begin(), option6.end());
  }
  p.push_back(255);
  return p;
}

TEST(DhcpCodec, DiscoverAndOffers) {
  std::uint8_t mac[6] = {2, 0, 0, 0, 0, 9};
  auto d = BuildDHCPDiscover(0x01020304, mac);
  // Fatal, because the checks below index far into the packet.
  ASSERT_GE(d.size(), 300u);
  EXPECT_EQ(d[0], 1);
  EXPECT_EQ(d[4], 1);
  EXPECT_EQ(d[7], 4);
  EXPECT_EQ(d[10], 0x80) << "broadcast flag";
  EXPECT_EQ(d[28 + 5], 9);
  // Message type DISCOVER, then a request list that holds option 6.
  EXPECT_EQ(std::vector<std::uint8_t>(d.begin() + 240, d.begin() + 243), (std::vector<std::uint8_t>{53, 1, 1}));
  EXPECT_EQ(d[243], 55);
  // Byte 244 is the length of the list starting at 245; a result equal to the list's end would
  // mean option 6 is absent.
  EXPECT_NE(std::find(d.begin() + 245, d.begin() + 245 + d[244], 6), d.begin() + 245 + d[244]);

  struct Case {
    std::vector<std::uint8_t> packet;
    bool ok;
    std::vector<std::string> dns;
  } cases[] = {
      {Offer(7, 2, {10, 0, 0, 1, 10, 0, 0, 2}), true, {"10.0.0.1", "10.0.0.2"}},
      {Offer(7, 2, {10, 0, 0, 1, 10, 0}), true, {"10.0.0.1"}},
      {Offer(7, 2, {}), true, {}},
      {Offer(8, 2, {10, 0, 0, 1}), false, {}},  // another transaction
      {Offer(7, 5, {10, 0, 0, 1}), false, {}},  // an ACK, not an offer
      {std::vector<std::uint8_t>(100, 0), false, {}},
  };
  for (const auto& c : cases) {
    std::vector<IPAddr> dns;
    EXPECT_EQ(ParseDHCPOffer(c.packet, 7, dns), c.ok);
    std::vector<std::string> got;
    for (const auto& ip : dns) got.push_back(ip.to_string());
    EXPECT_EQ(got, c.dns);
  }
}

// A veth pair between this namespace and one the test creates, with
// dnsmasq as DHCP and DNS server on the far end.
class VethLab {
 public:
  // Returns an empty string on success, else the reason to skip. After a failure halfway, the
  // destructor removes what was already made.
  std::string Setup() {
    if (::geteuid() != 0) return "network namespaces need root";
    if (testsupport::FindProgram("dnsmasq").empty()) return "dnsmasq is not installed (Debian package dnsmasq)";
    // At most five digits keep the link names within Linux's limit of 15 characters: process
    // 1234567 gives tlv34567a.
    std::string id = std::to_string(::getpid() % 100000);
    ns_ = "tlvdhcp" + id;
    near_ = "tlv" + id + "a";
    far_ = "tlv" + id + "b";
    if (!sh("ip netns add " + ns_)) return "cannot create a network namespace (ip netns add)";
    created_ = true;
    // The far end moves before it gets its address, because a link loses its addresses when it
    // changes namespace.
    if (!sh("ip link add " + near_ + " type veth peer name " + far_) || !sh("ip link set " + far_ + " netns " + ns_) ||
        !sh("ip addr add 10.231.0.2/24 dev " + near_) || !sh("ip link set " + near_ + " up") ||
        !sh("ip netns exec " + ns_ + " ip addr add 10.231.0.1/24 dev " + far_) ||
        !sh("ip netns exec " + ns_ + " ip link set " + far_ + " up"))
      return "cannot set up the veth pair";
    dir_ = testsupport::MakeTempDir("talvane-dhcp");
    iface::FlushCache();
    return {};
  }
  // Kept apart from Setup so that a test can first query a link without a server. It needs the
  // names and the directory that Setup made.
  void StartDnsmasq() {
    dnsmasq_ = std::make_unique<testsupport::Child>(std::vector<std::string>{
        "ip", "netns", "exec", ns_, "dnsmasq", "--no-daemon", "--conf-file=/dev/null", "--no-resolv", "--no-hosts",
        "--interface=" + far_, "--bind-interfaces", "--listen-address=10.231.0.1", "--dhcp-range=10.231.0.50,10.231.0.60,1h",
        "--dhcp-option=6,10.231.0.1,10.231.0.9", "--address=/dhcp.test/192.0.2.67", "--dhcp-leasefile=" + dir_ + "/leases",
        "--pid-file=" + dir_ + "/pid"});
  }
  ~VethLab() {
    // The server stops before its link, namespace and lease directory go away. Deleting the near
    // end removes its peer too.
    dnsmasq_.reset();
    if (!near_.empty()) sh("ip link del " + near_ + " 2>/dev/null");
    if (created_) sh("ip netns del " + ns_);
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
    iface::FlushCache();
  }
  const std::string& Near() const { return near_; }

 private:
  static bool sh(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; }
  std::string ns_, near_, far_, dir_;
  bool created_ = false;
  std::unique_ptr<testsupport::Child> dnsmasq_;
};

TEST(DhcpClient, LearnsTheServersOfAnInterface) {
  VethLab lab;
  if (std::string why = lab.Setup(); !why.empty()) GTEST_SKIP() << why;

  // Nobody answers yet.
  auto [quiet, qcancel] = Context::WithTimeout(Context::Background(), std::chrono::milliseconds(300));
  auto none = RunTask(ResolveDNSFromDHCP(quiet, lab.Near()));
  EXPECT_EQ(none.err().Text(), "DHCP not responding");
  qcancel();

  lab.StartDnsmasq();
  errors::Result<std::vector<IPAddr>> got;
  // dnsmasq may not be listening yet, hence up to 20 tries of 500 ms each.
  for (int i = 0; i < 20; ++i) {
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::milliseconds(500));
    got = RunTask(ResolveDNSFromDHCP(ctx, lab.Near()));
    cancel();
    if (!got.err()) break;
  }
  ASSERT_FALSE(got.err()) << got.err().Text();
  ASSERT_EQ(got.value().size(), 2u);
  EXPECT_EQ(got.value()[0].to_string(), "10.231.0.1");
  EXPECT_EQ(got.value()[1].to_string(), "10.231.0.9");

  NameServer ns;
  ns.Net = "dhcp";
  ns.Addr = lab.Near();
  ClientPtr c = Transform({ns}, nullptr).front();
  // Checked before the first exchange, because afterwards the address names the learned servers
  // instead.
  EXPECT_EQ(c->Address(), "dhcp://" + lab.Near());
  dnsmsg::Msg q;
  q.SetQuestion("dhcp.test.", dnsmsg::TypeA);
  auto r = RunTask(c->ExchangeContext(Context::Background(), q));
  ASSERT_FALSE(r.err()) << r.err().Text();
  ASSERT_EQ(MsgToIP(r.value()).size(), 1u);
  EXPECT_EQ(MsgToIP(r.value())[0].to_string(), "192.0.2.67");
  // Both learned servers, on port 53.
  EXPECT_EQ(c->Address(), "udp://10.231.0.1:53,udp://10.231.0.9:53");
}

TEST(DhcpClient, AMissingInterfaceFailsEveryQuery) {
  NameServer ns;
  ns.Net = "dhcp";
  ns.Addr = "tlv-nonexistent";
  ClientPtr c = Transform({ns}, nullptr).front();
  dnsmsg::Msg q;
  q.SetQuestion("x.test.", dnsmsg::TypeA);
  // The second round shows that a repeated query reports the same error.
  for (int i = 0; i < 2; ++i) {
    auto r = RunTask(c->ExchangeContext(Context::Background(), q));
    EXPECT_EQ(r.err().Text(), "interface not found");
  }
}

}  // namespace
}  // namespace ostrel::dns
