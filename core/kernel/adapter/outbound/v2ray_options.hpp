// The network option records that the VMess, VLESS and Trojan outbounds
// share (ws-opts, http-opts, h2-opts, grpc-opts).
#pragma once

#include <map>
#include <string>
#include <vector>

#include "core/kernel/common/structure/record.hpp"

namespace ostrel::outbound {

struct WSOptions {
  std::string Path;
  std::map<std::string, std::string> Headers;
  int MaxEarlyData = 0;
  std::string EarlyDataHeaderName;
  bool V2rayHttpUpgrade = false;
  bool V2rayHttpUpgradeFastOpen = false;
};
OSTREL_RECORD(WSOptions);

struct HTTPOptions {
  std::string Method;
  std::vector<std::string> Path;
  std::map<std::string, std::vector<std::string>> Headers;
};
OSTREL_RECORD(HTTPOptions);

struct HTTP2Options {
  std::vector<std::string> Host;
  std::string Path;
};
OSTREL_RECORD(HTTP2Options);

struct GrpcOptions {
  std::string GrpcServiceName;
  std::string GrpcUserAgent;
  int PingInterval = 0;
  int MaxConnections = 0;
  int MinStreams = 0;
  int MaxStreams = 0;
};
OSTREL_RECORD(GrpcOptions);

}  // namespace ostrel::outbound
