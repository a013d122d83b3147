// The system stack's rewrite in the host, run on single packets: which ones
// it takes, and that what it makes of them has right addresses, ports and
// checksums. Packets here carry complete checksums, so every field change is
// summed (the namespace tests cover the partial ones of the device).
#include <gtest/gtest.h>

#include <boost/asio/ip/address.hpp>

#include "core/kernel/listener/tun/system_fastpath.hpp"

namespace ostrel::listener::tun {
namespace {

using namespace transport::netstack;

Endpoint Ep(const char* ip, std::uint16_t port) {
  return Endpoint{IpAddr::From(boost::asio::ip::make_address(ip)), port};
}

// A TCP (or UDP) packet with complete checksums and an odd-sized payload.
std::vector<std::byte> Packet(const Endpoint& src, const Endpoint& dst, std::uint8_t proto = 6,
                              std::size_t payload = 101) {
  const std::size_t ipLen = IpHeaderLen(src.ip.v6), tLen = proto == 6 ? 20 : 8;
  std::vector<std::uint8_t> p(ipLen + tLen + payload);
  WriteIpHeader(p.data(), src.ip, dst.ip, proto, tLen + payload);
  std::uint8_t* t = p.data() + ipLen;
  Put16(t, src.port);
  Put16(t + 2, dst.port);
  if (proto == 6) {
    Put32(t + 4, 1000), Put32(t + 8, 2000);
    t[12] = 5 << 4, t[13] = 0x18;  // ACK, PSH
    Put16(t + 14, 65535);
  } else {
    Put16(t + 4, static_cast<std::uint16_t>(tLen + payload));
  }
  for (std::size_t i = 0; i < payload; ++i) t[tLen + i] = static_cast<std::uint8_t>(i * 7);
  const std::size_t check = proto == 6 ? 16 : 6;
  Put16(t + check, static_cast<std::uint16_t>(
                       ~Fold(Sum(t, tLen + payload, PseudoSum(src.ip, dst.ip, proto, tLen + payload)))));
  std::vector<std::byte> out(p.size());
  std::memcpy(out.data(), p.data(), p.size());
  return out;
}

// Whether both checksums of a TCP packet hold.
bool ChecksumsHold(const std::vector<std::byte>& packet) {
  auto [ip, err] = ParseIp(packet);
  if (err) return false;
  auto* p = reinterpret_cast<const std::uint8_t*>(packet.data());
  if (!ip.src.v6 && Fold(Sum(p, ip.transport)) != 0xffff) return false;
  const std::size_t len = ip.end - ip.transport;
  return Fold(Sum(p + ip.transport, len, PseudoSum(ip.src, ip.dst, ip.proto, len))) == 0xffff;
}

TEST(TunSystemRewrite, RewritesKnownStreamsWithChecksumsThatHold) {
  auto k = KernelRewrite::Load();
  if (!k) GTEST_SKIP() << (KernelRewrite::Built() ? "the host refuses the program" : "built without it");
  const Endpoint app4 = Ep("10.0.0.2", 40000), dst4 = Ep("10.99.0.5", 8080);
  const Endpoint peer4 = Ep("198.18.0.2", 10000), listener4 = Ep("198.18.0.1", 34567);
  const Endpoint app6 = Ep("fdfe:dcba:9876::1", 40001), dst6 = Ep("2001:db8::7", 443);
  const Endpoint peer6 = Ep("fdfe:dcba:9876::2", 10001), listener6 = Ep("fdfe:dcba:9876::1", 41000);
  // Both directions of one IPv4 and one IPv6 flow.
  k->Add(app4, dst4, peer4, listener4);
  k->Add(listener4, peer4, dst4, app4);
  k->Add(app6, dst6, peer6, listener6);
  k->Add(listener6, peer6, dst6, app6);

  struct Case {
    const char* what;
    std::vector<std::byte> in;
    KernelRewrite::Verdict want;
    Endpoint src, dst;  // what a rewritten packet carries
  };
  auto fragment = Packet(app4, dst4);
  fragment[6] = std::byte{0x20};  // more fragments follow
  auto truncated = Packet(app4, dst4);
  truncated.resize(22);  // the ports' bytes cut off
  using V = KernelRewrite::Verdict;
  std::vector<Case> cases = {
      {"ipv4 to the host", Packet(app4, dst4), V::Rewritten, peer4, listener4},
      {"ipv4 back to the application", Packet(listener4, peer4), V::Rewritten, dst4, app4},
      {"ipv6 to the host", Packet(app6, dst6, 6, 1400), V::Rewritten, peer6, listener6},
      {"ipv6 back to the application", Packet(listener6, peer6, 6, 0), V::Rewritten, dst6, app6},
      {"a flow not set up", Packet(app4, Ep("10.99.0.5", 8081)), V::Passed, {}, {}},
      {"udp of the same addresses", Packet(app4, dst4, 17), V::Passed, {}, {}},
      {"a fragment", fragment, V::Passed, {}, {}},
      {"too short for the ports", truncated, V::Passed, {}, {}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::byte> p = c.in;
    ASSERT_EQ(k->Run(p), c.want);
    if (c.want != V::Rewritten) {
      EXPECT_EQ(p, c.in);  // untouched
      continue;
    }
    ASSERT_EQ(p.size(), c.in.size());
    EXPECT_TRUE(ChecksumsHold(p));
    auto [ip, err] = ParseIp(p);
    ASSERT_FALSE(err);
    auto* t = reinterpret_cast<const std::uint8_t*>(p.data()) + ip.transport;
    EXPECT_EQ(ip.src, c.src.ip);
    EXPECT_EQ(ip.dst, c.dst.ip);
    EXPECT_EQ(Get16(t), c.src.port);
    EXPECT_EQ(Get16(t + 2), c.dst.port);
    // Everything past the ports, checksum aside, is as it was.
    EXPECT_TRUE(std::equal(p.begin() + static_cast<long>(ip.transport) + 4, p.begin() + static_cast<long>(ip.transport) + 16,
                           c.in.begin() + static_cast<long>(ip.transport) + 4));
    EXPECT_TRUE(std::equal(p.begin() + static_cast<long>(ip.transport) + 18, p.end(),
                           c.in.begin() + static_cast<long>(ip.transport) + 18));
  }
  EXPECT_EQ(k->Rewritten(), 4u);
  // A flow removed is no longer taken; its last use is remembered until then.
  EXPECT_TRUE(k->LastUsed(app4, dst4));
  k->Remove(app4, dst4);
  EXPECT_FALSE(k->LastUsed(app4, dst4));
  auto p = Packet(app4, dst4);
  EXPECT_EQ(k->Run(p), V::Passed);
}

}  // namespace
}  // namespace ostrel::listener::tun
