// The process-wide TCP keep-alive settings that every system dial and the
// inbound listen configuration take.
#pragma once

#include <functional>

#include "core/kernel/common/runtime/runtime.hpp"
#include "core/kernel/component/dialer/system_dialer.hpp"

namespace ostrel::keepalive {

// Zero stands for 15 seconds.
Duration KeepAliveIdle();
Duration KeepAliveInterval();
bool DisableKeepAlive();

void SetKeepAliveIdle(Duration d);
void SetKeepAliveInterval(Duration d);
// Also tells every registered listener the new value.
void SetDisableKeepAlive(bool disable);
// Registers fn for SetDisableKeepAlive; listeners are never removed (the
// inbound side registers once).
void AddDisableKeepAliveListener(std::function<void(bool)> fn);

// Whether the probe count can be set, probed once at first use.
bool SupportTCPKeepAliveCount();

// The current settings as the keep-alive configuration of a socket.
dialer::KeepAliveConfig Current();
void SetNetDialer(dialer::SystemDialer& d);
void SetNetListenConfig(dialer::ListenConfig& lc);

}  // namespace ostrel::keepalive
