// The kernel's YAML configuration as read: every top-level key with its
// default, before any validation. DefaultRawConfig makes the defaults;
// UnmarshalRawConfig reads a document over them.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/kernel/common/errors/errors.hpp"
#include "core/kernel/common/orderedmap/orderedmap.hpp"
#include "core/kernel/common/structure/record.hpp"
#include "core/kernel/common/structure/value.hpp"
#include "core/kernel/constant/metadata.hpp"
#include "core/kernel/constant/dns.hpp"
#include "core/kernel/constant/mode.hpp"
#include "core/kernel/constant/prefix.hpp"
#include "core/kernel/constant/settings.hpp"
#include "core/kernel/constant/tun.hpp"
#include "core/kernel/log/level.hpp"

namespace ostrel::config {

using structure::Value;
using constant::Prefix;
using constant::IPAddr;

// A fixed-target tunnel: a mapping, or one text "tcp/udp,address,target[,proxy]".
struct Tunnel {
  std::vector<std::string> Network;
  std::string Address;
  std::string Target;
  std::string Proxy;
};
// Reads the text form; errors "invalid tunnel config %s", "invalid tunnel
// network %s" and "invalid tunnel target or address %s".
Error ParseTunnel(std::string_view text, Tunnel& out);
// The checks both forms pass.
Error ValidateTunnel(const Tunnel& t, std::string_view shown);

struct RawCors {
  std::vector<std::string> AllowOrigins{"*"};
  bool AllowPrivateNetwork = true;
};
OSTREL_RECORD(RawCors);

struct RawNTP {
  bool Enable = false;
  std::string Server = "time.apple.com";
  std::int64_t Port = 123;
  std::int64_t Interval = 30;
  std::string DialerProxy;
  bool WriteToSystem = false;
};
OSTREL_RECORD(RawNTP);

struct RawIPTables {
  bool Enable = false;
  std::string InboundInterface = "lo";
  std::vector<std::string> Bypass;
  bool DnsRedirect = true;
};
OSTREL_RECORD(RawIPTables);

struct RawExperimental {
  std::vector<std::string> Fingerprints;
  bool QUICDisableGSO = false;
  bool QUICDisableECN = true;
  bool IP4PEnable = false;
};
OSTREL_RECORD(RawExperimental);

struct RawProfile {
  bool StoreSelected = true;
  bool StoreFakeIP = false;
};
OSTREL_RECORD(RawProfile);

// The geox-url section as the document spells it; the general settings report
// the same addresses under keys of their own.
struct RawGeoXUrl : constant::GeoUrls {};
OSTREL_RECORD(RawGeoXUrl);

struct RawTLS {
  std::string Certificate;
  std::string PrivateKey;
  std::string ClientAuthType;
  std::string ClientAuthCert;
  std::string EchKey;
  std::vector<std::string> CustomTrustCert;
};
OSTREL_RECORD(RawTLS);

struct RawVortaForAndroid {
  bool AppendSystemDNS = false;
  std::string UISubtitlePattern;
};
OSTREL_RECORD(RawVortaForAndroid);

struct RawFallbackFilter {
  bool GeoIP = true;
  std::string GeoIPCode = "CN";
  std::vector<std::string> IPCIDR;
  std::vector<std::string> Domain;
  std::vector<std::string> GeoSite;
};
OSTREL_RECORD(RawFallbackFilter);

using PolicyMap = orderedmap::OrderedMap<Value>;

struct RawDNS {
  bool Enable = false;
  bool PreferH3 = false;
  bool IPv6 = false;
  std::uint64_t IPv6Timeout = 100;
  bool UseHosts = true;
  bool UseSystemHosts = true;
  bool RespectRules = false;
  std::vector<std::string> NameServer;
  std::vector<std::string> Fallback;
  RawFallbackFilter FallbackFilter;
  std::string Listen;
  constant::DNSMode EnhancedMode = constant::DNSMode::Mapping;
  std::string FakeIPRange = "198.18.0.1/16";
  std::string FakeIPRange6;
  std::vector<std::string> FakeIPFilter;
  constant::FilterMode FakeIPFilterMode = constant::FilterMode::FilterBlackList;
  std::int64_t FakeIPTTL = 1;
  std::vector<std::string> DefaultNameserver;
  std::string CacheAlgorithm;
  std::int64_t CacheMaxSize = 0;
  PolicyMap NameServerPolicy;
  std::vector<std::string> ProxyServerNameserver;
  PolicyMap ProxyServerNameserverPolicy;
  std::vector<std::string> DirectNameServer;
  bool DirectNameServerFollowPolicy = false;
};
OSTREL_RECORD(RawDNS);

struct RawTun {
  bool Enable = false;
  std::string Device;
  constant::TUNStack Stack = constant::TUNStack::TunGvisor;
  std::vector<std::string> DNSHijack{"0.0.0.0:53"};
  bool AutoRoute = true;
  bool AutoDetectInterface = true;
  std::uint32_t MTU = 0;
  bool GSO = false;
  std::uint32_t GSOMaxSize = 0;
  std::vector<Prefix> Inet6Address;
  std::int64_t IPRoute2TableIndex = 0;
  std::int64_t IPRoute2RuleIndex = 0;
  bool AutoRedirect = false;
  std::uint32_t AutoRedirectInputMark = 0;
  std::uint32_t AutoRedirectOutputMark = 0;
  std::int64_t AutoRedirectIPRoute2FallbackRuleIndex = 0;
  std::vector<IPAddr> LoopbackAddress;
  bool StrictRoute = false;
  std::vector<Prefix> RouteAddress;
  std::vector<std::string> RouteAddressSet;
  std::vector<Prefix> RouteExcludeAddress;
  std::vector<std::string> RouteExcludeAddressSet;
  std::vector<std::string> IncludeInterface;
  std::vector<std::string> ExcludeInterface;
  std::vector<std::uint32_t> IncludeUID;
  std::vector<std::string> IncludeUIDRange;
  std::vector<std::uint32_t> ExcludeUID;
  std::vector<std::string> ExcludeUIDRange;
  std::vector<std::uint16_t> ExcludeSrcPort;
  std::vector<std::string> ExcludeSrcPortRange;
  std::vector<std::uint16_t> ExcludeDstPort;
  std::vector<std::string> ExcludeDstPortRange;
  std::vector<std::int64_t> IncludeAndroidUser;
  std::vector<std::string> IncludePackage;
  std::vector<std::string> ExcludePackage;
  std::vector<std::string> IncludeMACAddress;
  std::vector<std::string> ExcludeMACAddress;
  bool EndpointIndependentNat = false;
  std::int64_t UDPTimeout = 0;
  bool DisableICMPForwarding = false;
  std::int64_t FileDescriptor = 0;
  std::vector<Prefix> Inet4RouteAddress;
  std::vector<Prefix> Inet6RouteAddress;
  std::vector<Prefix> Inet4RouteExcludeAddress;
  std::vector<Prefix> Inet6RouteExcludeAddress;
  bool RecvMsgX = true;
  bool SendMsgX = false;
};
OSTREL_RECORD(RawTun);

struct RawTuicServer {
  bool Enable = false;
  std::string Listen;
  std::vector<std::string> Token;
  std::map<std::string, std::string> Users;
  std::string Certificate;
  std::string PrivateKey;
  std::string CongestionController;
  std::int64_t MaxIdleTime = 15000;
  std::int64_t AuthenticationTimeout = 1000;
  std::vector<std::string> ALPN{"h3"};
  std::int64_t MaxUdpRelayPacketSize = 1500;
  std::int64_t CWND = 0;
};
OSTREL_RECORD(RawTuicServer);

struct RawSniffingConfig {
  std::vector<std::string> Ports;
  // Absent: the section's override-destination.
  std::optional<bool> OverrideDest;
};
OSTREL_RECORD(RawSniffingConfig);

struct RawSniffer {
  bool Enable = false;
  bool OverrideDest = true;
  std::vector<std::string> Sniffing;
  std::vector<std::string> ForceDomain;
  std::vector<std::string> SkipSrcAddress;
  std::vector<std::string> SkipDstAddress;
  std::vector<std::string> SkipDomain;
  std::vector<std::string> Ports;
  bool ForceDnsMapping = true;
  bool ParsePureIP = true;
  std::map<std::string, RawSniffingConfig> Sniff;

  // The override switch in force for one protocol's entry.
  bool OverrideFor(const RawSniffingConfig& c) const { return c.OverrideDest.value_or(OverrideDest); }
};
OSTREL_RECORD(RawSniffer);

// The general keys are those of constant::Settings, with its defaults; the
// geox-url section is read with its own keys into GeoXUrl below.
struct RawConfig : constant::Settings {
  std::int64_t Port = 0;
  std::int64_t SocksPort = 0;
  std::int64_t RedirPort = 0;
  std::int64_t TProxyPort = 0;
  std::int64_t MixedPort = 0;
  std::string ShadowSocksConfig;
  std::string VmessConfig;
  std::vector<std::string> Authentication;
  std::vector<Prefix> SkipAuthPrefixes;
  std::vector<Prefix> LanAllowedIPs;
  std::vector<Prefix> LanDisAllowedIPs;
  bool AllowLan = false;
  std::string BindAddress = "*";
  log::LogLevel LogLevel = log::LogLevel::INFO;
  std::string ExternalController;
  std::string ExternalControllerPipe;
  std::string ExternalControllerUnix;
  std::string ExternalControllerTLS;
  RawCors ExternalControllerCors;
  std::string ExternalUI;
  std::string ExternalUIURL;
  std::string ExternalUIName;
  std::string ExternalDohServer;
  std::string Secret;
  std::vector<config::Tunnel> Tunnels;
  std::string GlobalClientFingerprint;

  std::map<std::string, Value> ProxyProvider;
  std::map<std::string, Value> RuleProvider;
  std::vector<Value> Proxy;
  std::vector<Value> ProxyGroup;
  std::vector<std::string> Rule;
  std::map<std::string, std::vector<std::string>> SubRules;
  std::vector<Value> Listeners;
  std::map<std::string, Value> Hosts;
  RawDNS DNS;
  RawNTP NTP;
  RawTun Tun;
  RawTuicServer TuicServer;
  RawIPTables IPTables;
  RawExperimental Experimental;
  RawProfile Profile;
  RawGeoXUrl GeoXUrl;
  RawSniffer Sniffer;
  RawTLS TLS;
  RawVortaForAndroid VortaForAndroid;
};
OSTREL_RECORD(RawConfig);

// A fresh record with every default; its geodata-mode is the one of the
// settings snapshot in force.
RawConfig DefaultRawConfig();

// The defaults with the document read over them. An armoured document fails
// with "decrypt config error: ..."; YAML and type errors come back as read.
Error UnmarshalRawConfig(std::string_view data, RawConfig& out);

// A listening port must lie in 0..65535; the error names the key.
Error CheckPort(std::string_view key, std::int64_t port);
// The five listening ports of a decoded configuration.
Error CheckListenPorts(const RawConfig& raw);

// The JSON form the core host returns for a stored profile.
nlohmann::ordered_json MarshalRawConfig(const RawConfig& raw);

}  // namespace ostrel::config
