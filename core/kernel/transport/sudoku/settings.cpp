#include "core/kernel/transport/sudoku/settings.hpp"

#include "core/kernel/common/structure/structure.hpp"

namespace ostrel::transport::sudoku {

OSTREL_DESCRIBE(HTTPMaskSettings, f) {
  f.Field("Disable", &HTTPMaskSettings::Disable, "proxy:disable,omitempty inbound:disable,omitempty json:disable,omitempty");
  f.Field("Mode", &HTTPMaskSettings::Mode, "proxy:mode,omitempty inbound:mode,omitempty json:mode,omitempty");
  f.Field("TLS", &HTTPMaskSettings::TLS, "proxy:tls,omitempty inbound:- json:-");
  f.Field("Host", &HTTPMaskSettings::Host, "proxy:host,omitempty inbound:- json:-");
  f.Field("PathRoot", &HTTPMaskSettings::PathRoot,
          "proxy:path-root,omitempty inbound:path-root,omitempty json:path-root,omitempty");
  f.Field("Multiplex", &HTTPMaskSettings::Multiplex, "proxy:multiplex,omitempty inbound:- json:-");
}

OSTREL_DESCRIBE(Settings, f) {
  f.Field("Key", &Settings::Key, "proxy:key inbound:key json:key");
  f.Field("AEADMethod", &Settings::AEADMethod,
          "proxy:aead-method,omitempty inbound:aead-method,omitempty json:aead-method,omitempty");
  f.Field("PaddingMin", &Settings::PaddingMin,
          "proxy:padding-min,omitempty inbound:padding-min,omitempty json:padding-min,omitempty");
  f.Field("PaddingMax", &Settings::PaddingMax,
          "proxy:padding-max,omitempty inbound:padding-max,omitempty json:padding-max,omitempty");
  f.Field("TableType", &Settings::TableType,
          "proxy:table-type,omitempty inbound:table-type,omitempty json:table-type,omitempty");
  f.Field("EnablePureDownlink", &Settings::EnablePureDownlink,
          "proxy:enable-pure-downlink,omitempty inbound:enable-pure-downlink,omitempty "
          "json:enable-pure-downlink,omitempty");
  f.Field("HTTPMaskMode", &Settings::HTTPMaskMode,
          "proxy:http-mask-mode,omitempty inbound:http-mask-mode,omitempty json:http-mask-mode,omitempty");
  f.Field("PathRoot", &Settings::PathRoot,
          "proxy:path-root,omitempty inbound:path-root,omitempty json:path-root,omitempty");
  f.Field("HTTPMaskOpts", &Settings::HTTPMaskOpts,
          "proxy:httpmask,omitempty inbound:httpmask,omitempty json:httpmask,omitempty");
  f.Field("CustomTable", &Settings::CustomTable,
          "proxy:custom-table,omitempty inbound:custom-table,omitempty json:custom-table,omitempty");
  f.Field("CustomTables", &Settings::CustomTables,
          "proxy:custom-tables,omitempty inbound:custom-tables,omitempty json:custom-tables,omitempty");
}

std::pair<int, int> Settings::Padding() const {
  int lo = PaddingMin.value_or(10), hi = PaddingMax.value_or(30);
  if (PaddingMax && !PaddingMin && hi < lo) lo = hi;
  if (PaddingMin && !PaddingMax && lo > hi) hi = lo;
  return {lo, hi};
}

}  // namespace ostrel::transport::sudoku
