// Route netlink requests of the TUN device: link state, addresses, routes
// and policy rules. Each request waits for the kernel's acknowledgement and
// returns its error. A socket acts in the network namespace of the thread
// that opened it, whichever thread uses it later.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/kernel/common/errors/errors.hpp"
#include "core/kernel/constant/prefix.hpp"

struct mnl_socket;

namespace ostrel::tun::netlink {

class Socket {
 public:
  Socket();
  ~Socket();
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  bool Ok() const noexcept { return nl_ != nullptr; }
  // Sends one request and hands every message of the answer to cb.
  Error Request(const char* what, void* nlh, int (*cb)(const void* nlh, void* data) = nullptr, void* data = nullptr);

 private:
  ::mnl_socket* nl_ = nullptr;
  unsigned port_ = 0;
  std::uint32_t seq_ = 0;
};

// "what: <the system's text>", wrapping the system error.
Error SysError(const char* what, int err);

errors::Result<int> LinkIndex(const std::string& name);
Error SetLinkUp(Socket& s, int index, std::uint32_t mtu);
Error AddAddress(Socket& s, int index, const constant::Prefix& p);
// A route to p through the device in table `table`; type unicast, or
// unreachable when index is 0.
Error AddRoute(Socket& s, int table, int index, const constant::Prefix& p);
Error DelRoute(Socket& s, int table, int index, const constant::Prefix& p);

// A policy rule, added and deleted with the same fields.
struct Rule {
  bool v6 = false;
  std::uint32_t priority = 0;
  std::uint32_t table = 0;        // lookup table (action "to table")
  bool unreachable = false;       // action unreachable instead of a lookup
  constant::Prefix dst;           // when valid: only this destination
  std::string iif, oif;           // when set: only this input/output interface
  std::uint32_t fwmark = 0;       // when set: only packets with this mark
  bool hasUidRange = false;
  std::uint32_t uidStart = 0, uidEnd = 0;
  // When set: only TCP/UDP flows with a source/destination port in range.
  bool hasSport = false, hasDport = false;
  std::uint16_t sportStart = 0, sportEnd = 0, dportStart = 0, dportEnd = 0;
  bool invert = false;            // "not" before the selector
  std::uint32_t suppressPrefixLength = 0xffffffff;  // when set: suppress_prefixlength
};
Error AddRule(Socket& s, const Rule& r);
Error DelRule(Socket& s, const Rule& r);

// The interface of the main table's default route (IPv4 first, then IPv6),
// not counting `skipIndex`; 0 when there is none.
errors::Result<int> DefaultRouteInterface(Socket& s, int skipIndex);

}  // namespace ostrel::tun::netlink
