// The system stack's rewrite inside the host: a program on the device's
// outgoing path rewrites the packets of flows set up here and hands them
// back to the host, so their bytes skip the two copies through user space.
// The stack's own rewrite stays the path of every packet the program does
// not know, so the table here is only a cache of the stack's flows.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "core/kernel/common/runtime/runtime.hpp"
#include "core/kernel/transport/netstack/ip.hpp"

namespace ostrel::listener::tun {

class KernelRewrite {
 public:
  // Attaches to the device with this index, in the calling thread's
  // network namespace; none when the host refuses (no rights, or a build
  // without it). The attachment goes with the device.
  static std::unique_ptr<KernelRewrite> Attach(int ifindex);
  // Loads the program without attaching it (none when refused).
  static std::unique_ptr<KernelRewrite> Load();
  // Whether this build carries the program at all.
  static bool Built() noexcept;
  ~KernelRewrite();
  KernelRewrite(const KernelRewrite&) = delete;
  KernelRewrite& operator=(const KernelRewrite&) = delete;

  // Packets from `from` to `to` leave as from `newFrom` to `newTo`.
  void Add(const transport::netstack::Endpoint& from, const transport::netstack::Endpoint& to, const transport::netstack::Endpoint& newFrom,
           const transport::netstack::Endpoint& newTo);
  void Remove(const transport::netstack::Endpoint& from, const transport::netstack::Endpoint& to);
  // When the program last rewrote a packet from `from` to `to`.
  std::optional<TimePoint> LastUsed(const transport::netstack::Endpoint& from, const transport::netstack::Endpoint& to) const;
  // Packets the program has rewritten; for tests.
  std::uint64_t Rewritten() const;
  // Runs the program once on a packet, as the device would, without
  // sending it anywhere; for tests. Rewritten: packet holds what it became.
  enum class Verdict { Passed, Rewritten, Dropped, Failed };
  Verdict Run(std::vector<std::byte>& packet) const;

 private:
  KernelRewrite() = default;
  struct Object;
  std::unique_ptr<Object> obj_;
};

}  // namespace ostrel::listener::tun
