#include "core/kernel/adapter/outbound/v2ray_options.hpp"

#include "core/kernel/common/structure/structure.hpp"

namespace ostrel::outbound {

OSTREL_DESCRIBE(WSOptions, f) {
  f.Field("Path", &WSOptions::Path, "proxy:path,omitempty");
  f.Field("Headers", &WSOptions::Headers, "proxy:headers,omitempty");
  f.Field("MaxEarlyData", &WSOptions::MaxEarlyData, "proxy:max-early-data,omitempty");
  f.Field("EarlyDataHeaderName", &WSOptions::EarlyDataHeaderName, "proxy:early-data-header-name,omitempty");
  f.Field("V2rayHttpUpgrade", &WSOptions::V2rayHttpUpgrade, "proxy:v2ray-http-upgrade,omitempty");
  f.Field("V2rayHttpUpgradeFastOpen", &WSOptions::V2rayHttpUpgradeFastOpen,
          "proxy:v2ray-http-upgrade-fast-open,omitempty");
}

OSTREL_DESCRIBE(HTTPOptions, f) {
  f.Field("Method", &HTTPOptions::Method, "proxy:method,omitempty");
  f.Field("Path", &HTTPOptions::Path, "proxy:path,omitempty");
  f.Field("Headers", &HTTPOptions::Headers, "proxy:headers,omitempty");
}

OSTREL_DESCRIBE(HTTP2Options, f) {
  f.Field("Host", &HTTP2Options::Host, "proxy:host,omitempty");
  f.Field("Path", &HTTP2Options::Path, "proxy:path,omitempty");
}

OSTREL_DESCRIBE(GrpcOptions, f) {
  f.Field("GrpcServiceName", &GrpcOptions::GrpcServiceName, "proxy:grpc-service-name,omitempty");
  f.Field("GrpcUserAgent", &GrpcOptions::GrpcUserAgent, "proxy:grpc-user-agent,omitempty");
  f.Field("PingInterval", &GrpcOptions::PingInterval, "proxy:ping-interval,omitempty");
  f.Field("MaxConnections", &GrpcOptions::MaxConnections, "proxy:max-connections,omitempty");
  f.Field("MinStreams", &GrpcOptions::MinStreams, "proxy:min-streams,omitempty");
  f.Field("MaxStreams", &GrpcOptions::MaxStreams, "proxy:max-streams,omitempty");
}

}  // namespace ostrel::outbound
