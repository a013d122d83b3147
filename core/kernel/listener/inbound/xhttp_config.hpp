// The XHTTP carrier settings of a stream listener, as its option spells
// them; they go unchanged to the XHTTP server handler.
#pragma once

#include "core/kernel/transport/xhttp/config.hpp"
#include "core/kernel/transport/xhttp/settings.hpp"

namespace ostrel::listener::inbound {

using XHTTPConfig = transport::xhttp::Settings;

}  // namespace ostrel::listener::inbound
