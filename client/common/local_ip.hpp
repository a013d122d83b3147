// The machine's preferred local address, shown on the dashboard and used for
// the LAN hints.
#pragma once

#include <string>
#include <vector>

namespace talvane {

struct NetInterface {
  struct Address {
    std::string text;
    bool ipv4 = false;
    bool operator==(const Address&) const = default;
  };
  std::string name;
  std::vector<Address> addresses;
  bool operator==(const NetInterface&) const = default;

  // wlan*, *wi-fi*, and the names en0 and eth0 that desktops give the main link.
  bool IsWifi() const;
  bool IncludesIPv4() const;
};

// The system's interfaces with their addresses, leaving out loopback and
// link-local ones (they are never the address to show).
std::vector<NetInterface> ListNetInterfaces();

// Wi-Fi interfaces first, then those with an IPv4 address; the first one
// with any address gives its first address, IPv4 before IPv6. "" for none.
std::string GetLocalIpAddress(const std::vector<NetInterface>& interfaces);
std::string GetLocalIpAddress();

}  // namespace talvane
