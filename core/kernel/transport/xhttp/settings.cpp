/*
 * Maps the members of Settings to the keys that users write, one description for the outbound, the
 * listener and JSON. Each entry joins a name, a member pointer and a tag string that says under
 * which key, if at all, each of the three carries the member. Most entries share one tag pattern;
 * the others limit a setting to the end that reads it.
 */
#include "core/kernel/transport/xhttp/settings.hpp"

#include "core/kernel/common/structure/structure.hpp"
#include "core/kernel/common/structure/tags.hpp"

namespace ostrel::transport::xhttp {

// A member added to Settings needs an entry here too, as the table lists them one by one.
OSTREL_DESCRIBE(Settings, f) {
  f.Field("Path", &Settings::Path, structure::KeyTags("path", structure::kBothEndsOptional));
  f.Field("Host", &Settings::Host, structure::KeyTags("host", structure::kBothEndsOptional));
  f.Field("Mode", &Settings::Mode, structure::KeyTags("mode", structure::kBothEndsOptional));
  // Written out by hand because it is for the client alone: the proxy side gets a key, while "-"
  // leaves it out of the inbound and JSON forms.
  f.Field("Headers", &Settings::Headers, "proxy:headers,omitempty inbound:- json:-");
  f.Field("NoGRPCHeader", &Settings::NoGRPCHeader, "proxy:no-grpc-header,omitempty inbound:- json:-");
  // Sizes and ranges are strings in Settings, so their limits are not checked at this point.
  f.Field("XPaddingBytes", &Settings::XPaddingBytes,
          structure::KeyTags("x-padding-bytes", structure::kBothEndsOptional));
  f.Field("XPaddingObfsMode", &Settings::XPaddingObfsMode,
          structure::KeyTags("x-padding-obfs-mode", structure::kBothEndsOptional));
  f.Field("XPaddingKey", &Settings::XPaddingKey,
          structure::KeyTags("x-padding-key", structure::kBothEndsOptional));
  f.Field("XPaddingHeader", &Settings::XPaddingHeader,
          structure::KeyTags("x-padding-header", structure::kBothEndsOptional));
  f.Field("XPaddingPlacement", &Settings::XPaddingPlacement,
          structure::KeyTags("x-padding-placement", structure::kBothEndsOptional));
  f.Field("XPaddingMethod", &Settings::XPaddingMethod,
          structure::KeyTags("x-padding-method", structure::kBothEndsOptional));
  f.Field("UplinkHTTPMethod", &Settings::UplinkHTTPMethod,
          structure::KeyTags("uplink-http-method", structure::kBothEndsOptional));
  f.Field("SessionPlacement", &Settings::SessionPlacement,
          structure::KeyTags("session-placement", structure::kBothEndsOptional));
  f.Field("SessionKey", &Settings::SessionKey,
          structure::KeyTags("session-key", structure::kBothEndsOptional));
  f.Field("SessionTable", &Settings::SessionTable, "proxy:session-table,omitempty inbound:- json:-");
  f.Field("SessionLength", &Settings::SessionLength, "proxy:session-length,omitempty inbound:- json:-");
  f.Field("SeqPlacement", &Settings::SeqPlacement,
          structure::KeyTags("seq-placement", structure::kBothEndsOptional));
  f.Field("SeqKey", &Settings::SeqKey, structure::KeyTags("seq-key", structure::kBothEndsOptional));
  f.Field("UplinkDataPlacement", &Settings::UplinkDataPlacement,
          structure::KeyTags("uplink-data-placement", structure::kBothEndsOptional));
  f.Field("UplinkDataKey", &Settings::UplinkDataKey,
          structure::KeyTags("uplink-data-key", structure::kBothEndsOptional));
  f.Field("UplinkChunkSize", &Settings::UplinkChunkSize,
          structure::KeyTags("uplink-chunk-size", structure::kBothEndsOptional));
  // The reverse of the client entries: "-" on the proxy side, an optional key for the listener and
  // JSON. The server reads it when it decides on the event-stream content type.
  f.Field("NoSSEHeader", &Settings::NoSSEHeader,
          structure::KeyTags("no-sse-header", "proxy:- inbound,omitempty json,omitempty"));
  f.Field("ScStreamUpServerSecs", &Settings::ScStreamUpServerSecs,
          structure::KeyTags("sc-stream-up-server-secs", "proxy:- inbound,omitempty json,omitempty"));
  f.Field("ScMaxBufferedPosts", &Settings::ScMaxBufferedPosts,
          structure::KeyTags("sc-max-buffered-posts", "proxy:- inbound,omitempty json,omitempty"));
  // Present at both ends, unlike its neighbours: the server refuses packet uploads above this
  // range's maximum.
  f.Field("ScMaxEachPostBytes", &Settings::ScMaxEachPostBytes,
          structure::KeyTags("sc-max-each-post-bytes", structure::kBothEndsOptional));
  // Client setting again, so inbound and JSON are shut out as for the headers above.
  f.Field("ScMinPostsIntervalMs", &Settings::ScMinPostsIntervalMs,
          "proxy:sc-min-posts-interval-ms,omitempty inbound:- json:-");
}

}  // namespace ostrel::transport::xhttp
