/*
 * Checks interface lookup in two ways: against a fixed table of made-up interfaces, and against
 * the loopback interface of the machine running the tests. The table tests build a fresh cache
 * through Snapshot(), so their expected values depend only on the entries there, and changing an
 * address or prefix length shifts results in both of them. The system tests go through the free
 * functions and the dialer helper instead, so they need a real interface called "lo". A last table
 * covers address classification alone.
 */
#include <gtest/gtest.h>

#include "core/kernel/component/dialer/dialer.hpp"
#include "core/kernel/component/iface/iface.hpp"
#include "core/kernel/component/tests/ip_text.hpp"

namespace ostrel {
namespace {

using iface::IPAddr;
using iface::SystemAddr;
using iface::SystemInterface;
using testing::Ip;

// Fills from the high bit of the first byte: Mask(20, 4) gives 255, 255, 240, 0. Nothing bounds
// the index, so bits must not exceed bytes * 8.
std::vector<std::uint8_t> Mask(int bits, int bytes) {
  std::vector<std::uint8_t> m(static_cast<std::size_t>(bytes), 0);
  for (int i = 0; i < bits; ++i) m[static_cast<std::size_t>(i / 8)] |= static_cast<std::uint8_t>(0x80 >> (i % 8));
  return m;
}

SystemAddr V4(const char* ip, int bits) { return {Ip(ip), Mask(bits, 4)}; }
SystemAddr V6(const char* ip, int bits) { return {Ip(ip), Mask(bits, 16)}; }

// The 10.x networks overlap on purpose: wide0's /8 contains eth0's /16 and all of odd0's
// addresses, so an address dropped from the cache still resolves, but to wide0.
std::shared_ptr<const iface::IfaceCache> Snapshot() {
  std::vector<SystemInterface> sys;
  sys.push_back({2, 1500, "eth0", {}, iface::FlagUp,
                 true, {V4("10.1.0.5", 16), V4("192.168.1.10", 24), V6("fe80::1", 64), V6("2001:db8::10", 64)}});
  sys.push_back({3, 1500, "down0", {}, 0, true, {V4("172.16.0.1", 24)}});
  sys.push_back({4, 1500, "ll0", {}, iface::FlagUp, true, {V6("fe80::2", 64)}});
  sys.push_back({5, 1500, "wide0", {}, iface::FlagUp, true, {V4("10.200.0.1", 8)}});
  sys.push_back({6, 1500, "odd0", {}, iface::FlagUp, true,
                 {{Ip("10.9.0.1"), {255, 0, 255, 0}}, {Ip("::ffff:10.8.0.1"), Mask(24, 4)}, {Ip("10.7.0.1"), {}}}});
  sys.push_back({7, 1500, "hidden0", {}, iface::FlagUp, false, {V4("10.6.0.1", 24)}});
  return iface::IfaceCache::Build(sys);
}

TEST(IfaceSnapshot, NamesAddressesAndPrefixes) {
  auto c = Snapshot();
  struct Case {
    const char* ip;
    const char* byAddr;  // nullptr: not found
    bool local;
  };
  const Case cases[] = {
      {"10.1.0.5", "eth0", true},
      {"10.1.99.1", "eth0", false},      // inside eth0's /16, before wide0's /8
      {"10.99.0.1", "wide0", false},
      {"192.168.1.99", "eth0", false},
      {"172.16.0.1", nullptr, false},    // down0 is down
      {"2001:db8::99", "eth0", false},
      {"::ffff:10.1.0.5", "eth0", true},
      {"10.8.0.1", "odd0", true},        // IPv4 in IPv6 form with a 4-byte mask
      {"10.7.0.1", "odd0", true},        // no mask: a full-length prefix
      {"10.9.0.1", "wide0", false},      // holes in the mask: left out
      {"10.6.0.1", "wide0", false},      // addresses unreadable: interface left out
  };
  for (const auto& cs : cases) {
    auto [ifc, err] = c->ResolveInterfaceByAddr(Ip(cs.ip));
    if (cs.byAddr) {
      // Leaves the test on an error, so ifc is dereferenced only after a successful lookup.
      ASSERT_FALSE(err) << cs.ip;
      EXPECT_EQ(ifc->Name, cs.byAddr) << cs.ip;
    } else {
      EXPECT_EQ(err, iface::ErrInterfaceNotFound()) << cs.ip;
    }
    EXPECT_EQ(c->IsLocalIp(Ip(cs.ip)), cs.local) << cs.ip;
  }
  // Being down hides an interface from lookups by address only; by name it is still found, with
  // its address.
  auto [down, err] = c->ResolveInterface("down0");
  ASSERT_FALSE(err);
  EXPECT_EQ(down->Addresses.size(), 1u);
  EXPECT_EQ(c->ResolveInterface("hidden0").err(), iface::ErrInterfaceNotFound());
  EXPECT_EQ(c->ResolveInterface("missing0").err().Text(), "interface not found");
}

TEST(IfaceSnapshot, PickAddresses) {
  auto c = Snapshot();
  auto eth0 = c->ResolveInterface("eth0").value();
  auto ll0 = c->ResolveInterface("ll0").value();
  EXPECT_EQ(eth0->PickIPv4Addr(Ip("192.168.1.77")).value().String(), "192.168.1.10/24");
  EXPECT_EQ(eth0->PickIPv4Addr(std::nullopt).value().String(), "10.1.0.5/16");
  EXPECT_EQ(eth0->PickIPv4Addr(Ip("8.8.8.8")).value().String(), "10.1.0.5/16");
  // Without a destination the link-local fe80::1 is passed over although it is listed first. ll0
  // has nothing else, so it yields an error until a destination inside fe80::/64 is given.
  EXPECT_EQ(eth0->PickIPv6Addr(std::nullopt).value().String(), "2001:db8::10/64");
  EXPECT_EQ(eth0->PickIPv6Addr(Ip("fe80::77")).value().String(), "fe80::1/64");
  EXPECT_EQ(ll0->PickIPv6Addr(std::nullopt).err(), iface::ErrAddrNotFound());
  EXPECT_EQ(ll0->PickIPv6Addr(Ip("fe80::99")).value().String(), "fe80::2/64");
  EXPECT_EQ(ll0->PickIPv4Addr(std::nullopt).err().Text(), "addr not found");
}

// Relies on Linux naming, where the loopback interface is "lo".
TEST(IfaceSystem, LoopbackIsKnown) {
  iface::FlushCache();
  auto [lo, err] = iface::ResolveInterface("lo");
  ASSERT_FALSE(err) << err.Text();
  EXPECT_TRUE(lo->Flags & iface::FlagLoopback);
  EXPECT_TRUE(lo->Flags & iface::FlagUp);
  EXPECT_GT(lo->Index, 0);
  EXPECT_TRUE(iface::IsLocalIp(Ip("127.0.0.1")).value());
  EXPECT_EQ(iface::ResolveInterface("nope0").err(), iface::ErrInterfaceNotFound());
  auto [all, aerr] = iface::Interfaces();
  ASSERT_FALSE(aerr);
  EXPECT_TRUE(all->count("lo"));
}

TEST(IfaceSystem, LocalAddressOfInterface) {
  auto [udp, err] = dialer::LookupLocalAddrFromIfaceName("lo", "udp4", std::nullopt, 68);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(udp.Network(), "udp");
  EXPECT_EQ(udp.String(), "127.0.0.1:68");
  // Plain "tcp" leaves the family open, and the IPv6 destination settles it. The host must have
  // ::1 on lo, or the assertion below fails.
  auto [tcp6, err6] = dialer::LookupLocalAddrFromIfaceName("lo", "tcp", Ip("::1"), 80);
  ASSERT_FALSE(err6) << err6.Text();
  EXPECT_EQ(tcp6.String(), "[::1]:80");
  // The interface exists and has addresses, but a network that is neither TCP nor UDP still ends
  // in the address error, distinct from the one for an unknown interface.
  EXPECT_EQ(dialer::LookupLocalAddrFromIfaceName("lo", "ip", std::nullopt, 0).err(), iface::ErrAddrNotFound());
  EXPECT_EQ(dialer::LookupLocalAddrFromIfaceName("nope0", "tcp", std::nullopt, 0).err(),
            iface::ErrInterfaceNotFound());
}

TEST(Iface, GlobalUnicast) {
  const std::pair<const char*, bool> cases[] = {
      {"0.0.0.0", false},      {"255.255.255.255", false}, {"127.0.0.1", false}, {"224.0.0.1", false},
      {"169.254.1.1", false},  {"fe80::1", false},         {"::1", false},       {"::", false},
      {"192.168.1.10", true},  {"10.0.0.1", true},         {"fd00::1", true},    {"2001:db8::1", true},
      {"::ffff:127.0.0.1", false},
  };
  for (const auto& [ip, want] : cases) EXPECT_EQ(iface::IsGlobalUnicast(Ip(ip)), want) << ip;
}

}  // namespace
}  // namespace ostrel
