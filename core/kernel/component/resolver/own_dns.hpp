// The resolver of an outbound's own `dns` servers, whose queries travel
// through that outbound (a tunnel that resolves names inside it). The DNS
// layer, above the outbounds, installs the builder at start; outbounds
// reach it here.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "core/kernel/component/resolver/resolver.hpp"
#include "core/kernel/constant/adapters.hpp"

namespace ostrel::resolver {

using OwnResolverBuilder = std::function<errors::Result<ResolverPtr>(const std::vector<std::string>& servers,
                                                                     const constant::ProxyAdapterPtr& via)>;

// Replaces the builder; an empty function uninstalls it.
void SetOwnResolverBuilder(OwnResolverBuilder b);
// A resolver over the servers (in the configuration's name-server syntax)
// that queries them through `via`. Fails with "own dns resolver builder is
// not installed" when no DNS layer is there; the parser's errors unchanged.
errors::Result<ResolverPtr> BuildOwnResolver(const std::vector<std::string>& servers,
                                             const constant::ProxyAdapterPtr& via);

}  // namespace ostrel::resolver
