// The dispatcher: the secret gate, the 31 methods, the guard that turns a
// fault inside a handler into an error reply, and the pushed events.
#pragma once

#include <string>

#include "core/host/common.hpp"

namespace talvane::core {

// The secret in force from the start: the second argument when it is not
// empty.
void SetStartSecret(const std::string& secret);
Secret CurrentSecret();

// Installs the kernel hooks that push delay, request and loaded events.
void InstallEventHooks();

// Runs one request in a task of its own; the task sends the reply.
void Dispatch(Action action, ActionResult reply);

// Runs one request on the calling thread, guard included.
void handleAction(const Action& action, ActionResult reply);

}  // namespace talvane::core
