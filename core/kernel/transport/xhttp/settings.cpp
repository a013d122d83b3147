#include "core/kernel/transport/xhttp/settings.hpp"

#include "core/kernel/common/structure/structure.hpp"

namespace ostrel::transport::xhttp {

OSTREL_DESCRIBE(Settings, f) {
  f.Field("Path", &Settings::Path, "proxy:path,omitempty inbound:path,omitempty json:path,omitempty");
  f.Field("Host", &Settings::Host, "proxy:host,omitempty inbound:host,omitempty json:host,omitempty");
  f.Field("Mode", &Settings::Mode, "proxy:mode,omitempty inbound:mode,omitempty json:mode,omitempty");
  f.Field("Headers", &Settings::Headers, "proxy:headers,omitempty inbound:- json:-");
  f.Field("NoGRPCHeader", &Settings::NoGRPCHeader, "proxy:no-grpc-header,omitempty inbound:- json:-");
  f.Field("XPaddingBytes", &Settings::XPaddingBytes,
          "proxy:x-padding-bytes,omitempty inbound:x-padding-bytes,omitempty json:x-padding-bytes,omitempty");
  f.Field("XPaddingObfsMode", &Settings::XPaddingObfsMode,
          "proxy:x-padding-obfs-mode,omitempty inbound:x-padding-obfs-mode,omitempty json:x-padding-obfs-mode,omitempty");
  f.Field("XPaddingKey", &Settings::XPaddingKey,
          "proxy:x-padding-key,omitempty inbound:x-padding-key,omitempty json:x-padding-key,omitempty");
  f.Field("XPaddingHeader", &Settings::XPaddingHeader,
          "proxy:x-padding-header,omitempty inbound:x-padding-header,omitempty json:x-padding-header,omitempty");
  f.Field("XPaddingPlacement", &Settings::XPaddingPlacement,
          "proxy:x-padding-placement,omitempty inbound:x-padding-placement,omitempty json:x-padding-placement,omitempty");
  f.Field("XPaddingMethod", &Settings::XPaddingMethod,
          "proxy:x-padding-method,omitempty inbound:x-padding-method,omitempty json:x-padding-method,omitempty");
  f.Field("UplinkHTTPMethod", &Settings::UplinkHTTPMethod,
          "proxy:uplink-http-method,omitempty inbound:uplink-http-method,omitempty json:uplink-http-method,omitempty");
  f.Field("SessionPlacement", &Settings::SessionPlacement,
          "proxy:session-placement,omitempty inbound:session-placement,omitempty json:session-placement,omitempty");
  f.Field("SessionKey", &Settings::SessionKey,
          "proxy:session-key,omitempty inbound:session-key,omitempty json:session-key,omitempty");
  f.Field("SessionTable", &Settings::SessionTable, "proxy:session-table,omitempty inbound:- json:-");
  f.Field("SessionLength", &Settings::SessionLength, "proxy:session-length,omitempty inbound:- json:-");
  f.Field("SeqPlacement", &Settings::SeqPlacement,
          "proxy:seq-placement,omitempty inbound:seq-placement,omitempty json:seq-placement,omitempty");
  f.Field("SeqKey", &Settings::SeqKey, "proxy:seq-key,omitempty inbound:seq-key,omitempty json:seq-key,omitempty");
  f.Field("UplinkDataPlacement", &Settings::UplinkDataPlacement,
          "proxy:uplink-data-placement,omitempty inbound:uplink-data-placement,omitempty json:uplink-data-placement,omitempty");
  f.Field("UplinkDataKey", &Settings::UplinkDataKey,
          "proxy:uplink-data-key,omitempty inbound:uplink-data-key,omitempty json:uplink-data-key,omitempty");
  f.Field("UplinkChunkSize", &Settings::UplinkChunkSize,
          "proxy:uplink-chunk-size,omitempty inbound:uplink-chunk-size,omitempty json:uplink-chunk-size,omitempty");
  f.Field("NoSSEHeader", &Settings::NoSSEHeader,
          "proxy:- inbound:no-sse-header,omitempty json:no-sse-header,omitempty");
  f.Field("ScStreamUpServerSecs", &Settings::ScStreamUpServerSecs,
          "proxy:- inbound:sc-stream-up-server-secs,omitempty json:sc-stream-up-server-secs,omitempty");
  f.Field("ScMaxBufferedPosts", &Settings::ScMaxBufferedPosts,
          "proxy:- inbound:sc-max-buffered-posts,omitempty json:sc-max-buffered-posts,omitempty");
  f.Field("ScMaxEachPostBytes", &Settings::ScMaxEachPostBytes,
          "proxy:sc-max-each-post-bytes,omitempty inbound:sc-max-each-post-bytes,omitempty json:sc-max-each-post-bytes,omitempty");
  f.Field("ScMinPostsIntervalMs", &Settings::ScMinPostsIntervalMs,
          "proxy:sc-min-posts-interval-ms,omitempty inbound:- json:-");
}

}  // namespace ostrel::transport::xhttp
