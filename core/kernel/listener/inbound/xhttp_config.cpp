/*
 * Describes the XHTTP settings for decoding and JSON output, and copies them into the
 * configuration type of the transport. XHTTPConfig is an alias of transport::xhttp::Settings, so
 * the description and ToConfig belong to that type. A setting passes through both halves: its key
 * fills the member, then ToConfig carries it over.
 */
#include "core/kernel/listener/inbound/xhttp_config.hpp"

#include "core/kernel/common/structure/structure.hpp"

namespace ostrel::listener::inbound {

// A setting needs a line here and an assignment in ToConfig. Without the line its key does not
// reach the member; without the assignment the value is decoded and then lost, with no error.
OSTREL_DESCRIBE(XHTTPConfig, f) {
  // Each line spells the key twice, once for the "inbound" tag that listener entries are decoded
  // by and once for JSON. The two spellings must stay the same, so that a dumped option shows the
  // keys of the section.
  f.Field("Path", &XHTTPConfig::Path, "inbound:path,omitempty json:path,omitempty");
  f.Field("Host", &XHTTPConfig::Host, "inbound:host,omitempty json:host,omitempty");
  f.Field("Mode", &XHTTPConfig::Mode, "inbound:mode,omitempty json:mode,omitempty");
  f.Field("XPaddingBytes", &XHTTPConfig::XPaddingBytes, "inbound:x-padding-bytes,omitempty json:x-padding-bytes,omitempty");
  f.Field("XPaddingObfsMode", &XHTTPConfig::XPaddingObfsMode, "inbound:x-padding-obfs-mode,omitempty json:x-padding-obfs-mode,omitempty");
  f.Field("XPaddingKey", &XHTTPConfig::XPaddingKey, "inbound:x-padding-key,omitempty json:x-padding-key,omitempty");
  f.Field("XPaddingHeader", &XHTTPConfig::XPaddingHeader, "inbound:x-padding-header,omitempty json:x-padding-header,omitempty");
  f.Field("XPaddingPlacement", &XHTTPConfig::XPaddingPlacement, "inbound:x-padding-placement,omitempty json:x-padding-placement,omitempty");
  f.Field("XPaddingMethod", &XHTTPConfig::XPaddingMethod, "inbound:x-padding-method,omitempty json:x-padding-method,omitempty");
  f.Field("UplinkHTTPMethod", &XHTTPConfig::UplinkHTTPMethod, "inbound:uplink-http-method,omitempty json:uplink-http-method,omitempty");
  f.Field("SessionPlacement", &XHTTPConfig::SessionPlacement, "inbound:session-placement,omitempty json:session-placement,omitempty");
  f.Field("SessionKey", &XHTTPConfig::SessionKey, "inbound:session-key,omitempty json:session-key,omitempty");
  f.Field("SeqPlacement", &XHTTPConfig::SeqPlacement, "inbound:seq-placement,omitempty json:seq-placement,omitempty");
  f.Field("SeqKey", &XHTTPConfig::SeqKey, "inbound:seq-key,omitempty json:seq-key,omitempty");
  f.Field("UplinkDataPlacement", &XHTTPConfig::UplinkDataPlacement, "inbound:uplink-data-placement,omitempty json:uplink-data-placement,omitempty");
  f.Field("UplinkDataKey", &XHTTPConfig::UplinkDataKey, "inbound:uplink-data-key,omitempty json:uplink-data-key,omitempty");
  f.Field("UplinkChunkSize", &XHTTPConfig::UplinkChunkSize, "inbound:uplink-chunk-size,omitempty json:uplink-chunk-size,omitempty");
  f.Field("NoSSEHeader", &XHTTPConfig::NoSSEHeader, "inbound:no-sse-header,omitempty json:no-sse-header,omitempty");
  f.Field("ScStreamUpServerSecs", &XHTTPConfig::ScStreamUpServerSecs, "inbound:sc-stream-up-server-secs,omitempty json:sc-stream-up-server-secs,omitempty");
  f.Field("ScMaxBufferedPosts", &XHTTPConfig::ScMaxBufferedPosts, "inbound:sc-max-buffered-posts,omitempty json:sc-max-buffered-posts,omitempty");
  f.Field("ScMaxEachPostBytes", &XHTTPConfig::ScMaxEachPostBytes, "inbound:sc-max-each-post-bytes,omitempty json:sc-max-each-post-bytes,omitempty");
}

// A member-by-member copy with no checks or defaults of its own, so empty values pass through as
// they are.
xhttp::Config XHTTPConfig::ToConfig() const {
  // Starts from the defaults of xhttp::Config; whatever is not assigned below keeps them.
  xhttp::Config c;
  c.Path = Path;
  c.Host = Host;
  c.Mode = Mode;
  c.XPaddingBytes = XPaddingBytes;
  c.XPaddingObfsMode = XPaddingObfsMode;
  c.XPaddingKey = XPaddingKey;
  c.XPaddingHeader = XPaddingHeader;
  c.XPaddingPlacement = XPaddingPlacement;
  c.XPaddingMethod = XPaddingMethod;
  c.UplinkHTTPMethod = UplinkHTTPMethod;
  c.SessionPlacement = SessionPlacement;
  c.SessionKey = SessionKey;
  c.SeqPlacement = SeqPlacement;
  c.SeqKey = SeqKey;
  c.UplinkDataPlacement = UplinkDataPlacement;
  c.UplinkDataKey = UplinkDataKey;
  c.UplinkChunkSize = UplinkChunkSize;
  c.NoSSEHeader = NoSSEHeader;
  c.ScStreamUpServerSecs = ScStreamUpServerSecs;
  c.ScMaxBufferedPosts = ScMaxBufferedPosts;
  c.ScMaxEachPostBytes = ScMaxEachPostBytes;
  return c;
}

}  // namespace ostrel::listener::inbound
