// Named pipes as this system has them: a pipe name \\.\pipe\NAME is a Unix
// stream socket NAME in the user's runtime folder ($XDG_RUNTIME_DIR, else a
// private folder below /tmp), in byte mode with 256 KiB buffers each way.
// The pipe's access list (an SDDL text) becomes the socket file's mode.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "core/kernel/common/net/conn.hpp"

namespace ostrel::listener::inbound {

inline constexpr std::string_view kNamedPipePrefix = "\\\\.\\pipe\\";
// What the access list grants when LISTEN_NAMEDPIPE_SDDL is unset or empty
// on the system the names come from (read and write for users and system).
inline constexpr std::string_view kDefaultNamedPipeSDDL = "D:PAI(A;OICI;GWGR;;;BU)(A;OICI;GWGR;;;SY)";
inline constexpr std::size_t kNamedPipeBufferSize = 262144;

// The socket file's mode for an access list. The owner always reads and
// writes; users the list allows (Everyone, users, authenticated or
// interactive users, by alias or well-known SID) add group and other bits,
// denials take them away; a DACL marked NO_ACCESS_CONTROL opens the file
// to all. Administrators and the system account are root here, which file
// modes do not bind. Any other trustee, ACE type or right, or a malformed
// text, fails: such a list cannot be had on this system.
errors::Result<mode_t> NamedPipeMode(std::string_view sddl);

// The mode for LISTEN_NAMEDPIPE_SDDL: owner-only when it is unset or empty.
errors::Result<mode_t> NamedPipeModeFromEnv();

// The socket path of a pipe path: its name as one file of the runtime
// folder. A name that is empty, "." or "..", holds "/", "\" or NUL, or does
// not fit a socket address fails; so does a runtime folder that is not a
// directory of this user closed to others' writes.
errors::Result<std::string> NamedPipeSocketPath(std::string_view pipePath);

// A listener on the pipe: the access list is converted first (its error
// comes back and nothing is created), then the socket opened.
errors::Result<net::ListenerPtr> ListenNamedPipe(std::string_view pipePath);

// A Unix stream socket at path with the given mode, bound in a private
// folder beside it and moved into place, so it never has another mode. A
// socket left at path by an earlier run is replaced; any other file stays
// and fails the call. bufferSize > 0 sets each accepted connection's send
// and receive buffers. The connections' deadlines are ignored.
errors::Result<net::ListenerPtr> ListenUnix(const std::string& path, mode_t mode, std::size_t bufferSize = 0);

}  // namespace ostrel::listener::inbound
