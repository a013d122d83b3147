/*
 * Hands the configuration parser one process-wide Services record and the functions that fill two
 * of its slots by default. ParseRulePayload and SystemInterfaceAddrs turn the rule engine's line
 * parts and the system's address list into this namespace's own types. The record is read and
 * replaced as a whole behind one mutex, so a caller of CurrentServices keeps its snapshot while
 * SetServices puts in another.
 */
#include "core/kernel/config/services.hpp"

#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "core/kernel/common/errors/format.hpp"
#include "core/kernel/common/structure/structure.hpp"
#include "core/kernel/rules/parser.hpp"

namespace ostrel::config {

namespace {

std::mutex& ServicesMutex() {
  static std::mutex mu;
  return mu;
}

// Starts as a default record, so CurrentServices has a non-null pointer to return before
// SetServices has run. Use it only with ServicesMutex held.
std::shared_ptr<const Services>& ServicesSlot() {
  static std::shared_ptr<const Services> s = std::make_shared<const Services>();
  return s;
}

int MaskBits(const sockaddr* mask) {
  if (!mask) return -1;
  int bits = 0;
  if (mask->sa_family == AF_INET) {
    const auto* m = reinterpret_cast<const sockaddr_in*>(mask);
    bits = std::popcount(static_cast<std::uint32_t>(m->sin_addr.s_addr));
  } else if (mask->sa_family == AF_INET6) {
    const auto* m = reinterpret_cast<const sockaddr_in6*>(mask);
    for (unsigned char b : m->sin6_addr.s6_addr) bits += std::popcount(static_cast<unsigned>(b));
  } else {
    return -1;
  }
  return bits;
}

}  // namespace

RulePayload ParseRulePayload(std::string_view line, bool needTarget) {
  rules::RuleParts p = rules::ParseRulePayload(line, needTarget);
  return RulePayload{std::move(p.Type), std::move(p.Payload), std::move(p.Target), std::move(p.Params)};
}

errors::Result<std::vector<constant::Prefix>> SystemInterfaceAddrs() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return Errorf("route ip+net: %s", std::strerror(errno));
  std::vector<constant::Prefix> found;
  for (ifaddrs* it = list; it; it = it->ifa_next) {
    // An entry may carry no address, and the family checks below would read through null.
    if (!it->ifa_addr) continue;
    int bits = MaskBits(it->ifa_netmask);
    if (it->ifa_addr->sa_family == AF_INET) {
      const auto* a = reinterpret_cast<const sockaddr_in*>(it->ifa_addr);
      boost::asio::ip::address_v4::bytes_type b;
      std::memcpy(b.data(), &a->sin_addr, 4);
      found.emplace_back(boost::asio::ip::address_v4(b), bits < 0 ? 32 : bits);
    } else if (it->ifa_addr->sa_family == AF_INET6) {
      const auto* a = reinterpret_cast<const sockaddr_in6*>(it->ifa_addr);
      boost::asio::ip::address_v6::bytes_type b;
      std::memcpy(b.data(), &a->sin6_addr, 16);
      found.emplace_back(boost::asio::ip::address_v6(b), bits < 0 ? 128 : bits);
    }
  }
  freeifaddrs(list);
  return {std::move(found), {}};
}

Error NotAvailable(std::string_view slot) { return Errorf("%s is not available yet", slot); }

std::shared_ptr<const Services> CurrentServices() {
  std::lock_guard lock(ServicesMutex());
  return ServicesSlot();
}

void SetServices(Services services) {
  // Built before the lock is taken, so the allocation stays outside the critical section.
  auto fresh = std::make_shared<const Services>(std::move(services));
  std::lock_guard lock(ServicesMutex());
  ServicesSlot() = std::move(fresh);
}

}  // namespace ostrel::config
