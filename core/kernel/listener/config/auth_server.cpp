/*
 * Ties the members of the two REALITY records to the keys they have as inbound options and in
 * JSON.
 */
#include "core/kernel/listener/config/auth_server.hpp"

#include "core/kernel/common/structure/structure.hpp"

namespace ostrel::listener::settings {

OSTREL_DESCRIBE(RealityLimitFallback, f) {
  // One tag holds both names: after-bytes for the inbound side, AfterBytes for JSON. In both
  // records omitempty stands on inbound keys only.
  f.Field("AfterBytes", &RealityLimitFallback::AfterBytes, "inbound:after-bytes,omitempty json:AfterBytes");
  f.Field("BytesPerSec", &RealityLimitFallback::BytesPerSec, "inbound:bytes-per-sec,omitempty json:BytesPerSec");
  f.Field("BurstBytesPerSec", &RealityLimitFallback::BurstBytesPerSec,
          "inbound:burst-bytes-per-sec,omitempty json:BurstBytesPerSec");
}

OSTREL_DESCRIBE(RealityConfig, f) {
  // The first four fields carry no omitempty, unlike those after them. The key strings are what
  // outside data is matched by, so renaming a member must leave them as they are.
  f.Field("Dest", &RealityConfig::Dest, "inbound:dest json:Dest");
  f.Field("PrivateKey", &RealityConfig::PrivateKey, "inbound:private-key json:PrivateKey");
  f.Field("ShortID", &RealityConfig::ShortID, "inbound:short-id json:ShortID");
  f.Field("ServerNames", &RealityConfig::ServerNames, "inbound:server-names json:ServerNames");
  f.Field("MaxTimeDifference", &RealityConfig::MaxTimeDifference,
          "inbound:max-time-difference,omitempty json:MaxTimeDifference");
  f.Field("Proxy", &RealityConfig::Proxy, "inbound:proxy,omitempty json:Proxy");
  // Both directions use the one record described above, so a change to its keys reaches upload and
  // download alike.
  f.Field("LimitFallbackUpload", &RealityConfig::LimitFallbackUpload,
          "inbound:limit-fallback-upload,omitempty json:LimitFallbackUpload");
  f.Field("LimitFallbackDownload", &RealityConfig::LimitFallbackDownload,
          "inbound:limit-fallback-download,omitempty json:LimitFallbackDownload");
}

}  // namespace ostrel::listener::settings
