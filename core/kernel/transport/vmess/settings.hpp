// A VMess user's settings, the same for the client and for each of a
// server's users: declared and described once, embedded in the outbound's
// option and in the listener's user records.
#pragma once

#include <string>

#include "core/kernel/common/structure/record.hpp"

namespace ostrel::transport::vmess {

struct Settings {
  std::string UUID;
  int AlterID = 0;
};
OSTREL_RECORD(Settings);

}  // namespace ostrel::transport::vmess
