/*
 * Lists the system's network interfaces and picks one address text to show. ListNetInterfaces
 * filters the raw entries and groups them by name. GetLocalIpAddress ranks such a list without
 * asking the system, and its overload without arguments joins the two steps.
 */
#include "client/common/local_ip.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <cctype>
#include <map>

namespace talvane {

bool NetInterface::IsWifi() const {
  std::string lower = name;
  // The lambda takes unsigned char because tolower is undefined for negative values.
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  return lower.find("wlan") != std::string::npos || lower.find("wi-fi") != std::string::npos || lower == "en0" ||
         lower == "eth0";
}

bool NetInterface::IncludesIPv4() const {
  return std::any_of(addresses.begin(), addresses.end(), [](const Address& a) { return a.ipv4; });
}

namespace {

// Expects an IPv4 or IPv6 address: anything not AF_INET is read as IPv6, so the caller checks the
// family first.
bool Shown(const sockaddr* sa) {
  if (sa->sa_family == AF_INET) {
    // In host byte order the shifts pick the leading octets; 0xA9FE is 169.254, the link-local
    // range.
    uint32_t a = ntohl(reinterpret_cast<const sockaddr_in*>(sa)->sin_addr.s_addr);
    return (a >> 24) != 127 && (a >> 16) != 0xA9FE;
  }
  const in6_addr& a = reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr;
  return !IN6_IS_ADDR_LOOPBACK(&a) && !IN6_IS_ADDR_LINKLOCAL(&a);
}

}  // namespace

std::vector<NetInterface> ListNetInterfaces() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return {};
  std::vector<NetInterface> out;
  std::map<std::string, size_t> index;
  for (ifaddrs* it = list; it; it = it->ifa_next) {
    // getifaddrs may give an entry without an address.
    if (!it->ifa_addr || (it->ifa_flags & IFF_LOOPBACK)) continue;
    int family = it->ifa_addr->sa_family;
    if (family != AF_INET && family != AF_INET6) continue;
    if (!Shown(it->ifa_addr)) continue;
    char text[INET6_ADDRSTRLEN] = {};
    const void* raw = family == AF_INET
                          ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(it->ifa_addr)->sin_addr)
                          : static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(it->ifa_addr)->sin6_addr);
    if (!inet_ntop(family, raw, text, sizeof text)) continue;
    // The system gives one entry per address, so a name can repeat. The map holds its position in
    // out, and a new name gets the position filled by the next line. Coming after the conversion,
    // this never creates an interface without addresses.
    auto [pos, fresh] = index.emplace(it->ifa_name, out.size());
    if (fresh) out.push_back({it->ifa_name, {}});
    out[pos->second].addresses.push_back({text, family == AF_INET});
  }
  freeifaddrs(list);
  return out;
}

std::string GetLocalIpAddress(const std::vector<NetInterface>& interfaces) {
  std::vector<const NetInterface*> order;
  for (const auto& i : interfaces) order.push_back(&i);
  // False sorts before true, hence the negated flags. Wi-Fi outweighs IPv4: wlan0 with only IPv6
  // comes before eth1 with IPv4. The stable sort keeps the given order among equals.
  std::stable_sort(order.begin(), order.end(), [](const NetInterface* a, const NetInterface* b) {
    return std::make_pair(!a->IsWifi(), !a->IncludesIPv4()) < std::make_pair(!b->IsWifi(), !b->IncludesIPv4());
  });
  for (const NetInterface* i : order) {
    if (i->addresses.empty()) continue;
    auto first = std::find_if(i->addresses.begin(), i->addresses.end(), [](const auto& a) { return a.ipv4; });
    return first != i->addresses.end() ? first->text : i->addresses.front().text;
  }
  return "";
}

std::string GetLocalIpAddress() { return GetLocalIpAddress(ListNetInterfaces()); }

}  // namespace talvane
