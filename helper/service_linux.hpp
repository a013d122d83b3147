// The service's life on Linux: systemd runs the helper as a daemon, SIGTERM
// is its Stop control, and its status reports are lines on standard error.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "helper/hub.hpp"

namespace talvane::helper {

inline constexpr const char* kServiceName = "TalvaneHelperService";

// Control codes and handler results, with the service manager's numbers.
inline constexpr uint32_t SERVICE_CONTROL_STOP = 1;
inline constexpr uint32_t SERVICE_CONTROL_INTERROGATE = 4;
inline constexpr uint32_t SERVICE_CONTROL_PARAMCHANGE = 6;
inline constexpr uint32_t NO_ERROR_CODE = 0;
inline constexpr uint32_t ERROR_CALL_NOT_IMPLEMENTED = 120;

// The exit code the service reports on failure. A Linux exit status holds
// only its low byte, so the process itself ends with 575 & 0xFF (63).
inline constexpr uint32_t kFailureExitCode = 575;
inline constexpr int kFailureExitStatus = kFailureExitCode & 0xFF;

// Which signal stands for which control.
inline constexpr int kStopSignal = 15;  // SIGTERM
inline constexpr int kParamChangeSignal = 1;  // SIGHUP: ignored, as every control but Stop

// Shared between the control handler and the service body; the first Stop
// takes the sender out of the slot.
struct HandlerState {
  std::mutex mu;
  std::optional<ShutdownSignal::Sender> slot;
};

uint32_t control_handler(uint32_t control, HandlerState& state);

struct ServiceOptions {
  std::string allowed_digest;  // AllowedCoreDigest
  ServerOptions server;
};

// Runs the service to its end and returns the process exit status: 0 after a
// Stop and a graceful shutdown, kFailureExitStatus on failure.
int service_main(const ServiceOptions& options);

}  // namespace talvane::helper
