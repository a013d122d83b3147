// The pipe to the client: a Unix stream socket that the client serves in a
// directory of its own. The core connects once, checks that the peer is its
// own user, reads framed requests until the stream ends and queues every
// reply and event as one frame for the pipe's writer thread. Nobody else
// waits for the client to read: when it falls behind, the oldest events are
// dropped (and counted in a warning once it catches up); replies are kept.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/host/common.hpp"

namespace talvane::core {

// Who may serve the pipe: the core's own user; a core that runs as root
// (started by the helper) also accepts the owner of the socket's directory
// when only that owner can enter it.
bool PeerAllowed(uid_t peer, uid_t self, std::optional<uid_t> privateDirOwner);

// The owner of the socket's parent directory when that directory grants
// nothing to group or others; none otherwise.
std::optional<uid_t> PrivateDirOwner(const std::string& socketPath);

// Connects to the socket at path and checks the peer's credentials.
ostrel::errors::Result<int> ConnectPipe(const std::string& path);

// Queues a reply frame; it is never dropped. Write failures are logged.
void send(std::string_view payload);
// A reply longer than a frame carries is answered instead with an error
// reply for the same request that gives its size.
void send(const ActionResult& r);
// The same for a frame whose first kFrameHead bytes are room for the length
// of the payload after them; the length is written there and the buffer
// taken over, so a long reply is not copied. reply names the request.
void sendFrame(const ActionResult& reply, std::string&& frame);
// Queues an event frame, which gives way to newer ones when the client
// does not read; one longer than a frame carries is dropped and logged.
void sendEvent(const ActionResult& r);
// The same for an event already encoded.
void sendEvent(std::string_view payload);
// The same, taking over the payload's buffer for the frame.
void sendEvent(std::string&& payload);
// The same for a frame whose first kFrameHead bytes are room for the length
// of the payload after them; the length is written there and the frame
// copied, so the caller may build the next one in the same buffer.
void sendEventFrame(std::string& frame);
// False while no client can receive what is queued (no pipe yet, or it has
// failed), so that events need not be built.
bool PipeOpen();
// Waits up to limit until the queued frames are written.
bool FlushPipe(std::chrono::milliseconds limit);
// True once a write to the pipe in use has failed.
bool PipeBroken();

using Dispatcher = std::function<void(Action action, ActionResult reply)>;

// Reads requests from a connected pipe and hands each to dispatch until the
// pipe ends; read failures are logged.
void servePipe(int fd, const Dispatcher& dispatch);
// ConnectPipe, then servePipe. The error is that of the connection.
Error startServer(const std::string& path, const Dispatcher& dispatch);

}  // namespace talvane::core
