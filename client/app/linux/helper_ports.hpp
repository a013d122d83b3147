// A helper left over from an earlier install, still holding a helper port,
// is ended before a new one is installed; a listener of any other program on
// those ports is left to it.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace talvane::app {

inline constexpr const char* kHelperProgramName = "TalvaneHelperService";

// The processes with a TCP socket listening on the port (IPv4 or IPv6), from
// /proc; those this user may not look into are not seen.
std::vector<pid_t> ListeningProcesses(uint16_t port);
// The file name of the process's program, empty when it cannot be read.
std::string ProgramFileName(pid_t pid);
// Ends each listener on these ports whose program is the helper; the ended
// process ids. A failure to end one is ignored.
std::vector<pid_t> KillHelperPorts(const std::vector<uint16_t>& ports,
                                   const std::string& programName = kHelperProgramName);

}  // namespace talvane::app
