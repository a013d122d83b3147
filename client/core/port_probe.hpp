// Whether something accepts TCP connections on a loopback port.
#pragma once

#include <chrono>

#include <qcoro/qcorotask.h>

namespace talvane::core {

// True once a connection to 127.0.0.1:port was accepted within the bound.
QCoro::Task<bool> LoopbackPortAccepts(int port, std::chrono::milliseconds bound = std::chrono::milliseconds(2000));

}  // namespace talvane::core
