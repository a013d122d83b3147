// A small process started beside the client that puts the desktop's proxy
// settings back when the client ends without doing so itself (killed, or
// crashed): it waits on a pipe only the client holds, and once that closes
// restores what the backup file still holds. A clean quit restores them and
// removes the file first, so the guard then finds nothing to do.
#pragma once

#include <string>

namespace talvane::app {

// The option that makes the client's program the guard.
inline constexpr const char* kSystemProxyGuardOption = "--system-proxy-guard";

// Starts program as the guard over backupPath; the client keeps the pipe's
// writing end for the rest of its life. False (logged) when it could not.
bool StartSystemProxyGuard(const std::string& program, const std::string& backupPath);

// The guard's side, before any application object exists: waits until its
// standard input ends, then restores the settings the backup file holds.
// The process's exit status.
int RunSystemProxyGuard(int argc, char* argv[], const std::string& backupPath);

}  // namespace talvane::app
