// What one PortManager holds; only the manager's own sources include this.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/kernel/listener/inbound/auth_listener.hpp"
#include "core/kernel/listener/listener.hpp"
#include "core/kernel/listener/redir/redir.hpp"
#include "core/kernel/listener/replace.hpp"
#include "core/kernel/listener/shadowsocks/shadowsocks.hpp"
#include "core/kernel/listener/socks/socks.hpp"
#include "core/kernel/listener/tproxy/tproxy.hpp"
#include "core/kernel/listener/tuic/tuic.hpp"
#include "core/kernel/listener/tun/tun.hpp"
#include "core/kernel/listener/tunnel/tunnel.hpp"
#include "core/kernel/listener/vmess/vmess.hpp"

namespace ostrel::listener {
namespace slots {

struct BindSettings {
  mutable std::mutex mu;
  bool allowLan = false;
  std::string bindAddress = "*";
};

// The SOCKS and mixed kinds: a TCP listener with its UDP relay, kept only
// together.
struct PairSlot {
  inbound::AuthListenerPtr tcp;
  socks::UDPListenerPtr udp;
  explicit operator bool() const { return tcp != nullptr; }
};
// Found by Replace through the argument's namespace.
inline void CloseSlot(PairSlot& p) {
  listener::CloseSlot(p.tcp);
  listener::CloseSlot(p.udp);
}

struct Classic {
  mutable std::mutex httpMu, socksMu, redirMu, tproxyMu, mixedMu;
  inbound::AuthListenerPtr http;
  PairSlot socks;
  redir::ListenerPtr redir;
  tproxy::UDPListenerPtr redirUDP;
  tproxy::ListenerPtr tproxy;
  tproxy::UDPListenerPtr tproxyUDP;
  PairSlot mixed;
};

struct Records {
  mutable std::mutex ssMu, vmessMu, tuicMu;
  shadowsocks::ListenerPtr ss;
  std::shared_ptr<vmess::Listener> vmess;
  vmess::VmessServer vmessRunning;  // the record vmess was started with
  std::shared_ptr<tuic::Listener> tuic;
  config::TuicServer tuicRunning;  // the record tuic was started with
  config::TuicServer tuicLast = ZeroTuicServer();
};

struct Tun {
  mutable std::mutex mu;
  std::unique_ptr<tun::Listener> listener;
  config::Tun last;
};

struct Named {
  mutable std::mutex mu;
  std::map<std::string, constant::InboundListenerPtr> listeners;
};

struct TunnelKey {
  std::string network, address, target, proxy;
  friend bool operator==(const TunnelKey&, const TunnelKey&) = default;
  friend auto operator<=>(const TunnelKey&, const TunnelKey&) = default;
};
struct Tunnels {
  mutable std::mutex mu;
  std::vector<std::pair<TunnelKey, tunnel::ListenerPtr>> tcp;
  std::vector<std::pair<TunnelKey, tunnel::PacketConnPtr>> udp;
};

}  // namespace slots

struct PortManager::Slots {
  slots::BindSettings bind;
  slots::Classic classic;
  slots::Records records;
  slots::Tun tun;
  slots::Named named;
  slots::Tunnels tunnels;
};

}  // namespace ostrel::listener
