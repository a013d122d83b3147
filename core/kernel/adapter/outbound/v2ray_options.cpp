/*
 * Ties the members of the carrier option structs to their configuration keys. The descriptions
 * hold names only: no range is checked and no default filled in here, which is left to CarrierOf
 * and V2rayOutbound. A renamed key changes which profiles are understood, while the member's name
 * is free of it.
 */
#include "core/kernel/adapter/outbound/v2ray_options.hpp"

#include "core/kernel/common/structure/structure.hpp"

namespace ostrel::outbound {

// A Host entry among the headers has a second use: with TLS on and no server name configured,
// Carrier takes it as the TLS host.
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

// The host is a list here. CarrierOf puts in kDefaultH2Host when the network is h2 and the list is
// empty.
OSTREL_DESCRIBE(HTTP2Options, f) {
  f.Field("Host", &HTTP2Options::Host, "proxy:host,omitempty");
  f.Field("Path", &HTTP2Options::Path, "proxy:path,omitempty");
}

// ping-interval counts seconds and takes effect only above zero. Leaving out all three limits
// gives a single connection.
OSTREL_DESCRIBE(GrpcOptions, f) {
  f.Field("GrpcServiceName", &GrpcOptions::GrpcServiceName, "proxy:grpc-service-name,omitempty");
  f.Field("GrpcUserAgent", &GrpcOptions::GrpcUserAgent, "proxy:grpc-user-agent,omitempty");
  f.Field("PingInterval", &GrpcOptions::PingInterval, "proxy:ping-interval,omitempty");
  f.Field("MaxConnections", &GrpcOptions::MaxConnections, "proxy:max-connections,omitempty");
  f.Field("MinStreams", &GrpcOptions::MinStreams, "proxy:min-streams,omitempty");
  f.Field("MaxStreams", &GrpcOptions::MaxStreams, "proxy:max-streams,omitempty");
}

// h-keep-alive-period is in seconds and travels apart from the other five values, which become the
// ReuseConfig.
OSTREL_DESCRIBE(XHTTPReuseSettings, f) {
  f.Field("MaxConcurrency", &XHTTPReuseSettings::MaxConcurrency, "proxy:max-concurrency,omitempty");
  f.Field("MaxConnections", &XHTTPReuseSettings::MaxConnections, "proxy:max-connections,omitempty");
  f.Field("CMaxReuseTimes", &XHTTPReuseSettings::CMaxReuseTimes, "proxy:c-max-reuse-times,omitempty");
  f.Field("HMaxRequestTimes", &XHTTPReuseSettings::HMaxRequestTimes, "proxy:h-max-request-times,omitempty");
  f.Field("HMaxReusableSecs", &XHTTPReuseSettings::HMaxReusableSecs, "proxy:h-max-reusable-secs,omitempty");
  f.Field("HKeepAlivePeriod", &XHTTPReuseSettings::HKeepAlivePeriod, "proxy:h-keep-alive-period,omitempty");
}

// Absent and empty differ for most of these keys: an absent one inherits, a present one overrides
// even when empty. alpn and headers are the exceptions, as an empty list inherits too.
OSTREL_DESCRIBE(XHTTPDownloadSettings, f) {
  f.Field("Path", &XHTTPDownloadSettings::Path, "proxy:path,omitempty");
  f.Field("Host", &XHTTPDownloadSettings::Host, "proxy:host,omitempty");
  f.Field("Headers", &XHTTPDownloadSettings::Headers, "proxy:headers,omitempty");
  f.Field("ReuseSettings", &XHTTPDownloadSettings::ReuseSettings, "proxy:reuse-settings,omitempty");
  f.Field("Server", &XHTTPDownloadSettings::Server, "proxy:server,omitempty");
  f.Field("Port", &XHTTPDownloadSettings::Port, "proxy:port,omitempty");
  f.Field("TLS", &XHTTPDownloadSettings::TLS, "proxy:tls,omitempty");
  f.Field("ALPN", &XHTTPDownloadSettings::ALPN, "proxy:alpn,omitempty");
  f.Field("SkipCertVerify", &XHTTPDownloadSettings::SkipCertVerify, "proxy:skip-cert-verify,omitempty");
  f.Field("Fingerprint", &XHTTPDownloadSettings::Fingerprint, "proxy:fingerprint,omitempty");
  f.Field("Certificate", &XHTTPDownloadSettings::Certificate, "proxy:certificate,omitempty");
  f.Field("PrivateKey", &XHTTPDownloadSettings::PrivateKey, "proxy:private-key,omitempty");
  // Spelled as one word, unlike its neighbours with dashes.
  f.Field("ServerName", &XHTTPDownloadSettings::ServerName, "proxy:servername,omitempty");
  f.Field("ClientFingerprint", &XHTTPDownloadSettings::ClientFingerprint, "proxy:client-fingerprint,omitempty");
  f.Field("ECHOpts", &XHTTPDownloadSettings::ECHOpts, "proxy:ech-opts,omitempty");
  f.Field("RealityOpts", &XHTTPDownloadSettings::RealityOpts, "proxy:reality-opts,omitempty");
}

// The squash tag puts the keys of the base Settings on the same level as the two below, so a key
// added there must not clash with either.
OSTREL_DESCRIBE(XHTTPOptions, f) {
  f.Base<transport::xhttp::Settings>("Settings", "proxy:,squash");
  f.Field("ReuseSettings", &XHTTPOptions::ReuseSettings, "proxy:reuse-settings,omitempty");
  f.Field("DownloadSettings", &XHTTPOptions::DownloadSettings, "proxy:download-settings,omitempty");
}

}  // namespace ostrel::outbound
