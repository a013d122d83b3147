// A cached snapshot of the machine's network interfaces: by name, by
// address and by longest matching prefix. A snapshot is immutable once built
// and reused for 20 seconds or until FlushCache.
#pragma once

#include <boost/asio/ip/address.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/kernel/common/errors/errors.hpp"
#include "core/kernel/constant/prefix.hpp"

namespace ostrel::iface {

using IPAddr = boost::asio::ip::address;

enum Flags : unsigned {
  FlagUp = 1,
  FlagBroadcast = 2,
  FlagLoopback = 4,
  FlagPointToPoint = 8,
  FlagMulticast = 16,
  FlagRunning = 32,
};

const Error& ErrInterfaceNotFound();  // "interface not found"
const Error& ErrAddrNotFound();       // "addr not found"

struct Interface {
  int Index = 0;
  int MTU = 0;
  std::string Name;
  std::vector<std::uint8_t> HardwareAddr;
  unsigned Flags = 0;
  std::vector<constant::Prefix> Addresses;  // in the system's order

  // One of the interface's prefixes of that family: one containing
  // destination when there is one, else the first that is not link-local.
  errors::Result<constant::Prefix> PickIPv4Addr(const std::optional<IPAddr>& destination) const;
  errors::Result<constant::Prefix> PickIPv6Addr(const std::optional<IPAddr>& destination) const;
};
using InterfacePtr = std::shared_ptr<const Interface>;
using InterfaceMap = std::map<std::string, InterfacePtr, std::less<>>;

// What the system reports about one interface, before it becomes a record.
struct SystemAddr {
  IPAddr addr;
  std::vector<std::uint8_t> mask;  // 4 or 16 bytes; empty when none
};
struct SystemInterface {
  int index = 0;
  int mtu = 0;
  std::string name;
  std::vector<std::uint8_t> hardwareAddr;
  unsigned flags = 0;
  bool addrsReadable = true;
  std::vector<SystemAddr> addrs;
};

class IfaceCache {
 public:
  // Interfaces in the system's order; later ones win shared addresses.
  static std::shared_ptr<const IfaceCache> Build(const std::vector<SystemInterface>& system);

  errors::Result<InterfacePtr> ResolveInterface(std::string_view name) const;
  errors::Result<InterfacePtr> ResolveInterfaceByAddr(const IPAddr& ip) const;
  bool IsLocalIp(const IPAddr& ip) const;
  const InterfaceMap& Interfaces() const noexcept { return ifMapByName_; }

 private:
  InterfaceMap ifMapByName_;
  std::map<std::string, InterfacePtr> ifMapByAddr_;  // keyed by address bytes
  // Prefixes of interfaces that are up, longest first.
  std::vector<std::pair<constant::Prefix, InterfacePtr>> ifTable_;
};

// The snapshot's view; a failure to take the snapshot is returned instead.
errors::Result<InterfacePtr> ResolveInterface(std::string_view name);
errors::Result<InterfacePtr> ResolveInterfaceByAddr(const IPAddr& ip);
errors::Result<bool> IsLocalIp(const IPAddr& ip);
errors::Result<std::shared_ptr<const InterfaceMap>> Interfaces();
// Drops the snapshot; the next query takes a fresh one.
void FlushCache();

// Reads the system's interfaces (getifaddrs).
errors::Result<std::vector<SystemInterface>> ReadSystemInterfaces();

// A valid address that is not unspecified, not 255.255.255.255, not
// loopback, not multicast and not link-local unicast.
bool IsGlobalUnicast(const IPAddr& ip);
bool IsLinkLocalUnicast(const IPAddr& ip);
// Whether prefix contains ip (same family; IPv4-mapped taken as IPv4).
bool PrefixContains(const constant::Prefix& prefix, const IPAddr& ip);

}  // namespace ostrel::iface
