// Applying a configuration file as the core host does: the kernel's parts,
// then the inbound access settings and the named listeners.
#pragma once

#include <string>

#include "core/kernel/config/config.hpp"
#include "core/kernel/hub/executor.hpp"
#include "core/kernel/hub/hub.hpp"
#include "core/kernel/listener/inbound/access.hpp"
#include "core/kernel/listener/listener.hpp"
#include "core/kernel/tunnel/tunnel.hpp"

namespace ostrel::hub::executor::testing {

inline Error ApplyAsHost(const std::string& path, config::Config& cfg) {
  if (Error e = ParseWithPath(path, cfg)) return e;
  ApplyConfig(cfg);
  const config::General& g = cfg.General;
  hub::Listeners().SetAllowLan(g.AllowLan);
  hub::Listeners().SetBindAddress(g.BindAddress);
  listener::inbound::SetSkipAuthPrefixes(g.SkipAuthPrefixes);
  listener::inbound::SetAllowedIPs(g.LanAllowedIPs);
  listener::inbound::SetDisAllowedIPs(g.LanDisAllowedIPs);
  (void)hub::Listeners().PatchInboundListeners(cfg.Listeners, tunnel::Default(), true);
  return {};
}

}  // namespace ostrel::hub::executor::testing
