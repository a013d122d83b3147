// The TUN device: /dev/net/tun (or a descriptor handed over), its
// addresses, and with auto-route the routes and policy rules that send
// traffic into it. Close removes every route and rule it added.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "core/kernel/common/errors/errors.hpp"
#include "core/kernel/component/tun/netlink.hpp"
#include "core/kernel/constant/prefix.hpp"

namespace ostrel::tun {

struct Range {
  std::uint32_t start = 0, end = 0;
  friend bool operator==(const Range&, const Range&) = default;
};

// The offload header the device and the system exchange with each packet
// (virtio-net's): large segments and checksums left to the receiver.
struct Offload {
  std::uint8_t flags = 0, gsoType = 0;
  std::uint16_t hdrLen = 0, gsoSize = 0, csumStart = 0, csumOffset = 0;
  // The transport checksum holds only the pseudo-header sum.
  bool NeedsChecksum() const noexcept { return flags & 1; }
};
inline constexpr std::size_t kOffloadHeader = 10;

struct DeviceOptions {
  std::string name;
  std::vector<constant::Prefix> inet4Address, inet6Address;
  std::uint32_t mtu = 9000;
  bool gso = false;
  bool autoRoute = false;
  int tableIndex = 2022;
  int ruleIndex = 9000;
  int autoRedirectFallbackRuleIndex = 32768;
  std::uint32_t autoRedirectInputMark = 0x2023, autoRedirectOutputMark = 0x2024;
  std::vector<boost::asio::ip::address> inet4LoopbackAddress, inet6LoopbackAddress;
  bool strictRoute = false;
  std::vector<constant::Prefix> inet4RouteAddress, inet6RouteAddress;
  std::vector<constant::Prefix> inet4RouteExcludeAddress, inet6RouteExcludeAddress;
  std::vector<std::string> includeInterface, excludeInterface;
  std::vector<Range> includeUID, excludeUID;
  std::vector<Range> excludeSrcPort, excludeDstPort;
  int fileDescriptor = 0;
  // Exchange segments of up to 64 KiB with the system, with checksums left
  // to whoever receives them.
  bool offload = true;
  // Queues the device is opened with, each read by a thread of its own;
  // the system spreads flows over them.
  int queues = 1;
};

class Device {
 public:
  // Creates (or, with a file descriptor, adopts) the device, brings it up
  // with its addresses and, with auto-route, installs routes and rules.
  // A failure leaves nothing behind.
  static errors::Result<std::unique_ptr<Device>> Open(const DeviceOptions& opts);
  ~Device();
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  int Fd() const noexcept { return fd_; }
  int Index() const noexcept { return index_; }
  const std::string& Name() const noexcept { return name_; }
  const DeviceOptions& Options() const noexcept { return opts_; }

  // Reads one packet; blocks until one comes or the device closes
  // (errors::NetClosed()). With offload, info gets the packet's header.
  // With wait false, answers 0 at once when no packet is there.
  errors::Result<std::size_t> Read(std::span<std::byte> p, Offload* info = nullptr, int queue = 0, bool wait = true);
  int Queues() const noexcept { return static_cast<int>(fds_.size()); }
  // Writes one packet; with offload, as info describes it (none: a plain,
  // checksummed packet). The system sends the packets of the same flow
  // (either way) to the queue a packet of it was last written on.
  Error Write(std::span<const std::byte> p, const Offload* info = nullptr, int queue = 0);
  // Writes one packet given in parts (at most 64 of them).
  Error WriteParts(std::span<const std::span<const std::byte>> parts, const Offload* info = nullptr, int queue = 0);
  bool Offloading() const noexcept { return offload_; }
  // Room a read buffer needs for one packet.
  std::size_t MaxPacket() const noexcept { return offload_ ? 65535 : opts_.mtu; }
  // Wakes readers and removes what Open installed; the device goes with
  // its descriptor. Safe to call more than once.
  void Close();

 private:
  Device() = default;
  Error InstallRoutes();
  void RemoveRoutes();

  DeviceOptions opts_;
  int fd_ = -1;             // the first queue's
  std::vector<int> fds_;    // every queue's
  int wake_ = -1;  // eventfd that ends blocked reads
  int index_ = 0;
  bool offload_ = false;
  std::string name_;
  std::atomic<bool> closed_{false};
  std::unique_ptr<netlink::Socket> nl_;  // opened in the device's namespace
  std::vector<netlink::Rule> rules_;
  std::vector<std::pair<int, constant::Prefix>> routes_;  // table routes added (index 0: unreachable)
};

// Watches the routing table and reports the default route's interface
// whenever it changes (0 when there is none).
class DefaultInterfaceMonitor {
 public:
  using Callback = std::function<void(int index, const std::string& name)>;
  // skipIndex: the TUN device itself, never reported as the default.
  explicit DefaultInterfaceMonitor(int skipIndex = 0);
  ~DefaultInterfaceMonitor();
  void RegisterCallback(Callback cb);
  Error Start();
  void Close();
  // The current default interface's index and name (0 and empty: none).
  std::pair<int, std::string> DefaultInterface() const;

 private:
  void Run();
  void Refresh();
  int skip_;
  int sock_ = -1, wake_ = -1;
  std::unique_ptr<netlink::Socket> nl_;
  std::thread thread_;
  mutable std::mutex mu_;
  int index_ = 0;
  bool offload_ = false;
  std::string name_;
  std::vector<Callback> callbacks_;
};

}  // namespace ostrel::tun
