// wireguard-go as a peer for tests and benchmarks. Its process and UDP port
// stay on this host's loopback; its interface moves into a namespace of the
// caller's own, with a tunnel address and routes, where the caller runs its
// services (Ns().Run). Keys come from wireguard-tools.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "testsupport/netns.hpp"
#include "testsupport/process.hpp"
#include "testsupport/tempdir.hpp"

namespace testsupport {

// Why wireguard-go peers cannot run here (namespaces, TUN, the programs), or
// empty.
std::string WireGuardGoUnavailable();

struct WireGuardGoPeerConfig {
  std::string publicKey;  // standard Base64
  std::string allowedIps;  // comma separated
  std::string endpoint;    // empty: learnt from the peer
};

class WireGuardGo {
 public:
  // addresses: the interface's ("10.77.1.1/24", "fd77:1::1/64"); routes:
  // more prefixes through the interface.
  WireGuardGo(const std::vector<std::string>& addresses, const std::vector<WireGuardGoPeerConfig>& peers,
              const std::vector<std::string>& routes);
  ~WireGuardGo();
  WireGuardGo(const WireGuardGo&) = delete;
  WireGuardGo& operator=(const WireGuardGo&) = delete;

  bool Ok() const { return ok_; }
  const std::string& Why() const { return why_; }
  const std::string& PublicKey() const { return publicKey_; }
  std::uint16_t Port() const { return port_; }
  const Netns& Ns() const { return ns_; }
  // Adds a peer to the running device, or takes one away with its sessions.
  bool AddPeer(const WireGuardGoPeerConfig& p);
  bool RemovePeer(const std::string& publicKey);
  // The endpoint the device has for its first peer ("ip:port"), empty
  // before it has one.
  std::string Endpoint() const;
  // Seconds since the epoch of the last handshake with the first peer; 0
  // before any.
  long LatestHandshake() const;
  // The process, for figures of its CPU; -1 when it is not running.
  pid_t Pid() const { return process_ ? process_->Pid() : -1; }
  // Both halves of a key pair made by wg: private and public, Base64.
  static std::pair<std::string, std::string> GenKey();

 private:
  Netns ns_{"twg"};
  TempDir dir_{"wggo"};
  std::unique_ptr<Child> process_;
  std::string ifname_, publicKey_, why_;
  std::uint16_t port_ = 0;
  bool ok_ = false;
};

}  // namespace testsupport
