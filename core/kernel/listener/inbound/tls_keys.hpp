// The certificate keys of the listeners that require one (Hysteria2, TUIC,
// TrustTunnel), declared once for their options and servers' records.
#pragma once

#include <string>

#include "core/kernel/common/structure/record.hpp"

namespace ostrel::listener::inbound {

struct TLSKeys {
  std::string Certificate;
  std::string PrivateKey;
  std::string ClientAuthType;
  std::string ClientAuthCert;
  std::string EchKey;
};
OSTREL_RECORD(TLSKeys);

}  // namespace ostrel::listener::inbound
