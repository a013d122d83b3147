// The Trojan settings both ends read from their option, declared and
// described once: a user's password (the client's, and each of a server's
// users), and the Shadowsocks layer under the stream.
#pragma once

#include <string>

#include "core/kernel/common/structure/record.hpp"

namespace ostrel::transport::trojan {

struct Settings {
  std::string Password;
};
OSTREL_RECORD(Settings);

struct SSLayer {
  bool Enabled = false;
  std::string Method;  // empty: "AES-128-GCM"
  std::string Password;
};
OSTREL_RECORD(SSLayer);

}  // namespace ostrel::transport::trojan
