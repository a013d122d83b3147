// The TCP keep-alive settings of the settings snapshot as every system dial
// and the inbound listen configuration take them.
#pragma once

#include <functional>

#include "core/kernel/common/runtime/runtime.hpp"
#include "core/kernel/component/dialer/system_dialer.hpp"
#include "core/kernel/constant/settings.hpp"

namespace ostrel::keepalive {

// Zero stands for 15 seconds.
Duration KeepAliveIdle();
Duration KeepAliveInterval();
bool DisableKeepAlive();

// Tells every registered listener the keep-alive switch of a snapshot just
// published.
void NotifyDisableKeepAlive(bool disable);
// Registers fn for NotifyDisableKeepAlive; listeners are never removed (the
// inbound side registers once).
void AddDisableKeepAliveListener(std::function<void(bool)> fn);

// Whether the probe count can be set, probed once at first use.
bool SupportTCPKeepAliveCount();

// The current settings as the keep-alive configuration of a socket.
dialer::KeepAliveConfig Current();
dialer::KeepAliveConfig Current(const constant::Settings& s);
void SetNetDialer(dialer::SystemDialer& d);
void SetNetDialer(dialer::SystemDialer& d, const constant::Settings& s);
void SetNetListenConfig(dialer::ListenConfig& lc);

}  // namespace ostrel::keepalive
