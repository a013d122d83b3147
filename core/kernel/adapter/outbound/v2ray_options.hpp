// The network option records that the VMess, VLESS and Trojan outbounds
// share (ws-opts, http-opts, h2-opts, grpc-opts).
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/kernel/adapter/outbound/ech_reality.hpp"
#include "core/kernel/common/structure/record.hpp"
#include "core/kernel/transport/xhttp/settings.hpp"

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

// xhttp-opts (VLESS only); the texts go to the XHTTP client unchanged.
struct XHTTPReuseSettings {
  std::string MaxConcurrency;
  std::string MaxConnections;
  std::string CMaxReuseTimes;
  std::string HMaxRequestTimes;
  std::string HMaxReusableSecs;
  int HKeepAlivePeriod = 0;
};
OSTREL_RECORD(XHTTPReuseSettings);

// download-settings: a second endpoint for the downlink; an absent key
// takes the main value, a key given empty counts as set.
struct XHTTPDownloadSettings {
  std::optional<std::string> Path;
  std::optional<std::string> Host;
  std::map<std::string, std::string> Headers;
  std::optional<XHTTPReuseSettings> ReuseSettings;
  std::optional<std::string> Server;
  std::optional<int> Port;
  std::optional<bool> TLS;
  std::vector<std::string> ALPN;
  std::optional<bool> SkipCertVerify;
  std::optional<std::string> Fingerprint;
  std::optional<std::string> Certificate;
  std::optional<std::string> PrivateKey;
  std::optional<std::string> ServerName;
  std::optional<std::string> ClientFingerprint;
  // Parsed anew when present; absent, the main ones serve the downlink too.
  std::optional<ECHOptions> ECHOpts;
  std::optional<RealityOptions> RealityOpts;
};
OSTREL_RECORD(XHTTPDownloadSettings);

struct XHTTPOptions : transport::xhttp::Settings {
  std::optional<XHTTPReuseSettings> ReuseSettings;
  std::optional<XHTTPDownloadSettings> DownloadSettings;
};
OSTREL_RECORD(XHTTPOptions);

}  // namespace ostrel::outbound
