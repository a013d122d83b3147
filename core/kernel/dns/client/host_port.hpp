// "host:port" of an upstream's address, an IPv6 host in brackets.
#pragma once

#include <string>

namespace ostrel::dns::detail {

inline std::string joinHostPort(const std::string& host, const std::string& port) {
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + port;
  return host + ":" + port;
}

}  // namespace ostrel::dns::detail
