// One proxy-groups entry to a group: options, the empty-fallback proxy, the
// include-all keys, the group's own compatible provider over its listed
// proxies, the providers under `use`, and the group kind.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "core/kernel/adapter/outboundgroup/groupbase.hpp"
#include "core/kernel/common/structure/value.hpp"

namespace ostrel::outboundgroup {

using ProxyMap = std::map<std::string, ProxyPtr>;
using ProviderMap = std::map<std::string, ProxyProviderPtr>;

// providers receives the group's own provider under the group's name.
errors::Result<constant::ProxyAdapterPtr> ParseProxyGroup(const structure::Value& entry, const ProxyMap& proxies,
                                                            ProviderMap& providers,
                                                            const std::vector<std::string>& allProxies,
                                                            const std::vector<std::string>& allProviders);

errors::Result<std::vector<ProxyPtr>> getProxies(const ProxyMap& mapping, const std::vector<std::string>& names);
errors::Result<std::vector<ProxyProviderPtr>> getProviders(const ProviderMap& mapping,
                                                             const std::vector<std::string>& names);

}  // namespace ostrel::outboundgroup
