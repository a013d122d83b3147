// The settings of one HTTP, SOCKS or mixed listening socket.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/kernel/common/structure/record.hpp"
#include "core/kernel/listener/auth/auth.hpp"

namespace ostrel::listener::settings {

// A rate limit of one direction of the relay to a REALITY decoy: free for
// AfterBytes, then BytesPerSec (0: no limit) with bursts of
// BurstBytesPerSec.
struct RealityLimitFallback {
  std::uint64_t AfterBytes = 0;
  std::uint64_t BytesPerSec = 0;
  std::uint64_t BurstBytesPerSec = 0;
};
OSTREL_RECORD(RealityLimitFallback);

// REALITY server settings of a listener.
struct RealityConfig {
  std::string Dest;
  std::string PrivateKey;
  std::vector<std::string> ShortID;
  std::vector<std::string> ServerNames;
  std::int64_t MaxTimeDifference = 0;
  std::string Proxy;
  RealityLimitFallback LimitFallbackUpload;
  RealityLimitFallback LimitFallbackDownload;
};
OSTREL_RECORD(RealityConfig);

struct AuthServer {
  bool Enable = false;
  std::string Listen;
  auth::AuthStorePtr AuthStore;
  std::string Certificate;
  std::string PrivateKey;
  std::string ClientAuthType;
  std::string ClientAuthCert;
  std::string EchKey;
  settings::RealityConfig RealityConfig;
  // Shared by a SOCKS TCP listener and the UDP relay on its address; null
  // for a listener without UDP.
  auth::AssociationsPtr Associations;
};

}  // namespace ostrel::listener::settings
