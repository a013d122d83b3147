// The Shadowsocks settings both ends read from their option, declared and
// described once: the method and the password it is keyed from (a 2022
// server's identity key).
#pragma once

#include <string>

#include "core/kernel/common/structure/record.hpp"

namespace ostrel::transport::shadowsocks {

struct Settings {
  std::string Password;
  std::string Cipher;
};
OSTREL_RECORD(Settings);

}  // namespace ostrel::transport::shadowsocks
