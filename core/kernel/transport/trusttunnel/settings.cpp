/*
 * Ties the three Settings fields to lower-case, hyphenated option keys, all with the same
 * kBothEndsOptional tag. A field added to the struct needs its own line here to be described as
 * well.
 */
#include "core/kernel/transport/trusttunnel/settings.hpp"

#include "core/kernel/common/structure/structure.hpp"
#include "core/kernel/common/structure/tags.hpp"

namespace ostrel::transport::trusttunnel {

OSTREL_DESCRIBE(Settings, f) {
  f.Field("CongestionController", &Settings::CongestionController,
          structure::KeyTags("congestion-controller", structure::kBothEndsOptional));
  f.Field("CWND", &Settings::CWND, structure::KeyTags("cwnd", structure::kBothEndsOptional));
  f.Field("BBRProfile", &Settings::BBRProfile,
          structure::KeyTags("bbr-profile", structure::kBothEndsOptional));
}

}  // namespace ostrel::transport::trusttunnel
