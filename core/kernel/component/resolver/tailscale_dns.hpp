// The DNS services that outbounds offer under their names, for name servers
// written as "tailscale://" and the outbound's name. Kept here, below the
// outbounds and the DNS clients, so both can reach it.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "core/kernel/component/resolver/resolver.hpp"

namespace ostrel::resolver {

class DnsExchanger {
 public:
  virtual ~DnsExchanger() = default;
  virtual Task<MsgResult> ExchangeContext(ContextPtr ctx, dnsmsg::Msg m) = 0;
};
using DnsExchangerPtr = std::shared_ptr<DnsExchanger>;

// Registers a service under name, replacing an earlier one; the function
// returned removes that registration (and only that one).
std::function<void()> RegisterTailscaleDnsClient(const std::string& name, DnsExchangerPtr client);
// The service registered under name, or null.
DnsExchangerPtr TailscaleDnsClient(const std::string& name);

}  // namespace ostrel::resolver
