/*
 * Binds option keys to the fields of the two Sudoku settings records and works out the effective
 * padding bounds. Each description pairs a member pointer with a tag string that gives the field's
 * key in the proxy, inbound and json forms. The mask block hangs off the outer record through one
 * optional field, so leaving it out differs from giving an empty one. Padding likewise relies on
 * telling an unset bound from a set one.
 */
#include "core/kernel/transport/sudoku/settings.hpp"

#include "core/kernel/common/structure/structure.hpp"
#include "core/kernel/common/structure/tags.hpp"

namespace ostrel::transport::sudoku {

OSTREL_DESCRIBE(HTTPMaskSettings, f) {
  f.Field("Disable", &HTTPMaskSettings::Disable, structure::KeyTags("disable", structure::kBothEndsOptional));
  f.Field("Mode", &HTTPMaskSettings::Mode, structure::KeyTags("mode", structure::kBothEndsOptional));
  f.Field("TLS", &HTTPMaskSettings::TLS, "proxy:tls,omitempty inbound:- json:-");
  f.Field("Host", &HTTPMaskSettings::Host, "proxy:host,omitempty inbound:- json:-");
  f.Field("PathRoot", &HTTPMaskSettings::PathRoot,
          structure::KeyTags("path-root", structure::kBothEndsOptional));
  f.Field("Multiplex", &HTTPMaskSettings::Multiplex, "proxy:multiplex,omitempty inbound:- json:-");
}

OSTREL_DESCRIBE(Settings, f) {
  f.Field("Key", &Settings::Key, structure::KeyTags("key", "proxy inbound json"));
  f.Field("AEADMethod", &Settings::AEADMethod,
          structure::KeyTags("aead-method", structure::kBothEndsOptional));
  f.Field("PaddingMin", &Settings::PaddingMin,
          structure::KeyTags("padding-min", structure::kBothEndsOptional));
  f.Field("PaddingMax", &Settings::PaddingMax,
          structure::KeyTags("padding-max", structure::kBothEndsOptional));
  f.Field("TableType", &Settings::TableType,
          structure::KeyTags("table-type", structure::kBothEndsOptional));
  f.Field("EnablePureDownlink", &Settings::EnablePureDownlink,
          structure::KeyTags("enable-pure-downlink", structure::kBothEndsOptional));
  f.Field("HTTPMaskMode", &Settings::HTTPMaskMode,
          structure::KeyTags("http-mask-mode", structure::kBothEndsOptional));
  f.Field("PathRoot", &Settings::PathRoot,
          structure::KeyTags("path-root", structure::kBothEndsOptional));
  f.Field("HTTPMaskOpts", &Settings::HTTPMaskOpts,
          structure::KeyTags("httpmask", structure::kBothEndsOptional));
  f.Field("CustomTable", &Settings::CustomTable,
          structure::KeyTags("custom-table", structure::kBothEndsOptional));
  f.Field("CustomTables", &Settings::CustomTables,
          structure::KeyTags("custom-tables", structure::kBothEndsOptional));
}

std::pair<int, int> Settings::Padding() const {
  int lo = PaddingMin.value_or(10), hi = PaddingMax.value_or(30);
  // With a maximum of 5 and no minimum, the default 10 drops to 5 and the result is {5, 5}.
  if (PaddingMax && !PaddingMin && hi < lo) lo = hi;
  // A minimum of 40 alone lifts the default 30 and gives {40, 40}; two given bounds pass through
  // as they are.
  if (PaddingMin && !PaddingMax && lo > hi) hi = lo;
  return {lo, hi};
}

}  // namespace ostrel::transport::sudoku
