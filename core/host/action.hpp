// The dispatcher: the secret gate, a table of the pipe's 31 methods, the
// guard that turns a fault inside a handler into an error reply, and the
// pushed events.
#pragma once

#include <string>
#include <string_view>

#include "core/host/common.hpp"

namespace ostrel::statistic {
struct TrackerInfo;
}

namespace talvane::core {

// The secret in force from the start: the second argument when it is not
// empty.
void SetStartSecret(const std::string& secret);
Secret CurrentSecret();

// Installs the kernel hooks that push delay, request and loaded events.
void InstallEventHooks();

// The "request" event of a new connection as sent on the pipe: the encoded
// EventResult("request", info.AsJSON()), written without building it.
std::string RequestEventPayload(const ostrel::statistic::TrackerInfo& info);
// The same behind kFrameHead bytes of room for the frame's length, which
// sendEventFrame fills in: the payload is never moved to make that room.
std::string RequestEventFrame(const ostrel::statistic::TrackerInfo& info);

// Runs one request in a task of its own; the task sends the reply.
void Dispatch(Action action, ActionResult reply);

// Runs one request on the calling thread, guard included.
void handleAction(const Action& action, ActionResult reply);

// Whether the method runs under the core lock, on a pool of its own.
bool TakesCoreLock(std::string_view method);

}  // namespace talvane::core
