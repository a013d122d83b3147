// The general settings of a parsed configuration (the form the control
// interface reports), and how they become the kernel's settings snapshot.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "core/kernel/common/structure/record.hpp"
#include "core/kernel/common/structure/value.hpp"
#include "core/kernel/config/raw_config.hpp"
#include "core/kernel/constant/settings.hpp"

namespace ostrel::config {

// The TUN listener's settings: the raw section's keys plus the IPv4 address
// the device gets.
struct Tun : RawTun {
  std::vector<Prefix> Inet4Address;
};
OSTREL_RECORD(Tun);

// The classic TUIC listener's settings.
struct TuicServer : RawTuicServer {
  std::string ClientAuthType;
  std::string ClientAuthCert;
  std::string EchKey;
  std::int64_t MaxDatagramFrameSize = 0;
  std::string BBRProfile;
  structure::Value MuxOption;
};
OSTREL_RECORD(TuicServer);

struct Inbound {
  std::int64_t Port = 0;
  std::int64_t SocksPort = 0;
  std::int64_t RedirPort = 0;
  std::int64_t TProxyPort = 0;
  std::int64_t MixedPort = 0;
  config::Tun Tun;
  config::TuicServer TuicServer;
  std::string ShadowSocksConfig;
  std::string VmessConfig;
  std::vector<std::string> Authentication;
  std::vector<Prefix> SkipAuthPrefixes;
  std::vector<Prefix> LanAllowedIPs;
  std::vector<Prefix> LanDisAllowedIPs;
  bool AllowLan = false;
  std::string BindAddress;
};
OSTREL_RECORD(Inbound);

// The inbound part, then the general keys of constant::Settings with the log
// level and the tunnel's sniffing switch among them.
struct General : Inbound, constant::Settings {
  log::LogLevel LogLevel;
  bool Sniffing = false;
};
OSTREL_RECORD(General);

// The JSON form with the kebab-case keys.
nlohmann::ordered_json MarshalGeneral(const General& g);

// The settings snapshot running code reads (constant/settings.hpp).
using KernelSettings = constant::Settings;

// The settings in force; safe from any task.
KernelSettings CurrentKernelSettings();
// Publishes them, without logging. The GEO data mode is also the one that
// DefaultRawConfig copies.
void StoreKernelSettings(const KernelSettings& s);
// The settings a General asks for: "memc" reads as "memconservative", the
// site matcher is "mph" for "mph" and "hybrid" and "succinct" otherwise.
// The switches that are not general keys (IP4PEnable, UseSystemHosts) are
// those of base.
KernelSettings KernelSettingsFrom(const General& g, KernelSettings base = {});

// Publishes the General's settings for the time of a parse, so that GEO
// loads, downloads and matchers made while parsing follow the configuration
// being parsed, and gives back the action that publishes the snapshot in
// force before the call again. Neither logs; never fails.
std::function<void()> temporaryUpdateGeneral(const General& g);

}  // namespace ostrel::config
