// What the running kernel offers, for tests that check a feature where it
// exists and its refusal where it does not.
#pragma once

#include <fstream>
#include <string>

namespace testsupport {

// Whether TCP congestion control name can be chosen on a socket.
inline bool KernelHasCongestionControl(const std::string& name) {
  std::ifstream f("/proc/sys/net/ipv4/tcp_available_congestion_control");
  std::string line;
  std::getline(f, line);
  return (" " + line + " ").find(" " + name + " ") != std::string::npos;
}

}  // namespace testsupport
