// A VLESS user's settings, the same for the client and for each of a
// server's users: declared and described once, embedded in the outbound's
// option and in the listener's user records.
#pragma once

#include <string>

#include "core/kernel/common/structure/record.hpp"

namespace ostrel::transport::vless {

struct Settings {
  std::string UUID;
  std::string Flow;
};
OSTREL_RECORD(Settings);

}  // namespace ostrel::transport::vless
