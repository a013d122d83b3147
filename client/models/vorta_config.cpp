/*
 * Makes the core's TUN settings on a copy, leaving the user's own autoRoute and routeAddress
 * unchanged.
 */
#include "client/models/vorta_config.hpp"

namespace talvane {

Tun Tun::GetRealTun(RouteMode) const {
  Tun t = *this;
  t.autoRoute = true;
  t.routeAddress.clear();
  return t;
}

}  // namespace talvane
