// The outbound factory: one proxies entry (or one proxy of a provider) to a
// ready Proxy.
#pragma once

#include <functional>
#include <string>
#include <utility>

#include "core/kernel/adapter/adapter.hpp"
#include "core/kernel/adapter/outbound/dialer.hpp"
#include "core/kernel/constant/listener.hpp"
#include "core/kernel/common/structure/value.hpp"

namespace ostrel::adapter {

struct ProxyOptions {
  constant::DialerPtr DialerForAPI;  // no option sets it
  constant::TunnelPtr TunnelForAPI;
  std::string ProviderName;
};
using ProxyOption = std::function<void(ProxyOptions&)>;

ProxyOption WithProviderName(std::string name);
ProxyOption WithTunnelForAPI(constant::TunnelPtr tunnel);

// Every type keyword the factory knows, in table order.
const std::vector<std::string>& ProxyTypes();

// Builds the outbound the entry's type names, wraps it (multiplexing when
// smux is enabled, the auto-closing wrapper) and returns it as a Proxy.
errors::Result<ProxyPtr> ParseProxy(const structure::Value& mapping, const std::vector<ProxyOption>& options = {});

}  // namespace ostrel::adapter
