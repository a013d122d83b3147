// How an outbound opens its own sockets: the socket dialer made from its
// settings list.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/kernel/component/dialer/dialer.hpp"
#include "core/kernel/constant/adapters.hpp"

namespace ostrel::outbound {

using DialOptions = std::vector<dialer::Option>;

// A socket dialer with these settings. TCP connections are bound to the
// executor of the coroutine that dials.
constant::DialerPtr NewSocketDialer(DialOptions options);

}  // namespace ostrel::outbound
