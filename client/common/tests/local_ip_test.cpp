/*
 * Checks how the local address is chosen and which interfaces count as Wi-Fi. The ranking runs on
 * made-up interface lists, so it does not depend on the machine. The last test reads the machine's
 * real interfaces and can therefore only check what must not appear.
 */
#include <gtest/gtest.h>

#include "client/common/local_ip.hpp"

namespace talvane {
namespace {

// The flag tells IPv4 from IPv6; the text itself is not examined here.
NetInterface::Address V4(const char* t) { return {t, true}; }
NetInterface::Address V6(const char* t) { return {t, false}; }

TEST(LocalIp, WifiNamesAreRecognised) {
  // Case does not matter. Of the en and eth names listed, only number 0 counts as Wi-Fi.
  const std::pair<const char*, bool> cases[] = {
      {"wlan0", true}, {"WLAN1", true}, {"Wi-Fi 2", true}, {"en0", true}, {"eth0", true},
      {"eth1", false}, {"en1", false},  {"wlp2s0", false}, {"docker0", false}, {"ETH0", true},
  };
  for (auto [name, wifi] : cases) EXPECT_EQ((NetInterface{name, {}}.IsWifi()), wifi) << name;
}

TEST(LocalIp, PreferredAddressFollowsTheOrderRules) {
  struct Case {
    const char* name;
    std::vector<NetInterface> interfaces;
    std::string want;
  };
  // Interfaces without an address drop out first. Then Wi-Fi wins, then having an IPv4 address,
  // then the system's order.
  const Case cases[] = {
      {"none", {}, ""},
      {"no interface has an address", {{"eth1", {}}, {"wlan0", {}}}, ""},
      {"Wi-Fi before the others, even with only IPv6",
       {{"eth1", {V4("192.168.1.5")}}, {"wlan0", {V6("fd00::5")}}},
       "fd00::5"},
      {"IPv4 interface before an IPv6-only one",
       {{"tun1", {V6("fd00::1")}}, {"eth1", {V4("10.0.0.7")}}},
       "10.0.0.7"},
      {"IPv4 address of the chosen interface first",
       {{"wlan0", {V6("2001:db8::1"), V4("192.168.0.9"), V4("192.168.0.10")}}},
       "192.168.0.9"},
      {"equal rank keeps the system order",
       {{"eth1", {V4("10.0.0.1")}}, {"eth2", {V4("10.0.0.2")}}},
       "10.0.0.1"},
      {"an empty Wi-Fi interface is passed over",
       {{"wlan0", {}}, {"eth1", {V6("fd00::2")}}},
       "fd00::2"},
  };
  for (const auto& c : cases) EXPECT_EQ(GetLocalIpAddress(c.interfaces), c.want) << c.name;
}

TEST(LocalIp, SystemListLeavesOutLoopbackAndLinkLocal) {
  for (const auto& i : ListNetInterfaces()) {
    for (const auto& a : i.addresses) {
      // rfind with position 0 matches only at the start of the text.
      EXPECT_NE(a.text.rfind("127.", 0), 0u) << i.name;
      EXPECT_NE(a.text, "::1") << i.name;
      EXPECT_NE(a.text.rfind("fe80:", 0), 0u) << i.name;
    }
  }
  std::string ip = GetLocalIpAddress();
  // An empty result, from a machine with no usable interface, passes too.
  EXPECT_NE(ip, "127.0.0.1");
}

}  // namespace
}  // namespace talvane
