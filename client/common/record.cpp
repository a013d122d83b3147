#include "client/common/record.hpp"

#include <cstdio>

namespace talvane {

void Codec<double>::Print(std::string& out, double v) {
  if (std::isnan(v)) {
    out += "NaN";
    return;
  }
  if (v == std::trunc(v) && std::fabs(v) < 1e15) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f", v);
    out += buf;
    return;
  }
  out += Json(v).dump();
}

}  // namespace talvane
