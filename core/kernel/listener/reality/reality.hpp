// REALITY on a listening socket: the settings from a listener's
// `reality-config`, and a listener whose connections have all passed the
// REALITY handshake (everyone else is relayed to `dest`).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/kernel/common/net/conn.hpp"
#include "core/kernel/transport/tls13/reality.hpp"

namespace ostrel::listener::reality {

struct RealityLimitFallback {
  std::uint64_t AfterBytes = 0;
  std::uint64_t BytesPerSec = 0;
  std::uint64_t BurstBytesPerSec = 0;
};

struct Config {
  std::string Dest;
  std::string PrivateKey;
  std::vector<std::string> ShortID;
  std::vector<std::string> ServerNames;
  std::int64_t MaxTimeDifference = 0;  // microseconds
  std::string Proxy;
  RealityLimitFallback LimitFallbackUpload;
  RealityLimitFallback LimitFallbackDownload;
};

// Opens the decoy connection to address (through proxy when not empty).
using DialFunc = std::function<Task<errors::Result<net::ConnPtr>>(std::string address, std::string proxy)>;

class Builder {
 public:
  // Every connection Accept hands out has passed the REALITY handshake.
  net::ListenerPtr NewListener(net::ListenerPtr listener) const;
  const transport::tls13::RealityServerConfig& Settings() const { return *settings_; }
  const Config& Source() const { return config_; }

 private:
  friend errors::Result<std::shared_ptr<Builder>> Build(const Config& config, DialFunc dial);
  Config config_;
  std::shared_ptr<transport::tls13::RealityServerConfig> settings_;
  DialFunc dial_;
};

// The settings of config; dial reaches `dest` (a direct TCP dial when
// unset).
errors::Result<std::shared_ptr<Builder>> Build(const Config& config, DialFunc dial = {});

}  // namespace ostrel::listener::reality
