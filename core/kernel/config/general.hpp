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

struct GeoXUrl {
  std::string GeoIp;
  std::string Mmdb;
  std::string ASN;
  std::string GeoSite;
  friend bool operator==(const GeoXUrl&, const GeoXUrl&) = default;
};
OSTREL_RECORD(GeoXUrl);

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
  bool InboundTfo = false;
  bool InboundMPTCP = false;
};
OSTREL_RECORD(Inbound);

struct General : Inbound {
  constant::TunnelMode Mode;
  bool UnifiedDelay = false;
  log::LogLevel LogLevel;
  bool IPv6 = false;
  std::string Interface;
  std::int64_t RoutingMark = 0;
  config::GeoXUrl GeoXUrl;
  bool GeoAutoUpdate = false;
  std::int64_t GeoUpdateInterval = 0;
  bool GeodataMode = false;
  std::string GeodataLoader;
  std::string GeositeMatcher;
  bool TCPConcurrent = false;
  constant::FindProcessMode FindProcessMode;
  bool Sniffing = false;
  std::string GlobalUA;
  bool ETagSupport = false;
  std::int64_t KeepAliveIdle = 0;
  std::int64_t KeepAliveInterval = 0;
  bool DisableKeepAlive = false;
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
// The fields a General does not hold are those of base.
KernelSettings KernelSettingsFrom(const General& g, KernelSettings base = {});

// Publishes the General's settings for the time of a parse, so that GEO
// loads, downloads and matchers made while parsing follow the configuration
// being parsed, and gives back the action that publishes the snapshot in
// force before the call again. Neither logs; never fails.
std::function<void()> temporaryUpdateGeneral(const General& g);

}  // namespace ostrel::config
