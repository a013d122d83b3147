// The validated kernel configuration and the parser that builds it from the
// raw record, section by section in a fixed order.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/kernel/common/utils/ranges.hpp"
#include "core/kernel/component/trie/domain_trie.hpp"
#include "core/kernel/config/dns_config.hpp"
#include "core/kernel/config/general.hpp"
#include "core/kernel/component/resolver/host.hpp"
#include "core/kernel/config/raw_config.hpp"
#include "core/kernel/config/services.hpp"
#include "core/kernel/constant/sniffer/sniffer.hpp"
#include "core/kernel/transport/auth/auth.hpp"

namespace ostrel::config {

struct Cors {
  std::vector<std::string> AllowOrigins;
  bool AllowPrivateNetwork = false;
};

struct Controller {
  std::string ExternalController;
  std::string ExternalControllerTLS;
  std::string ExternalControllerUnix;
  std::string ExternalControllerPipe;
  std::string ExternalUI;
  std::string ExternalUIURL;
  std::string ExternalUIName;
  std::string ExternalDohServer;
  std::string Secret;
  config::Cors Cors;
};

struct Experimental {
  bool QUICDisableGSO = false;
  bool QUICDisableECN = false;
  bool IP4PEnable = false;
};

struct IPTables {
  bool Enable = false;
  std::string InboundInterface;
  std::vector<std::string> Bypass;
  bool DnsRedirect = false;
};

struct NTP {
  bool Enable = false;
  std::string Server;
  std::int64_t Port = 0;
  std::int64_t Interval = 0;
  std::string DialerProxy;
  bool WriteToSystem = false;
};

struct Profile {
  bool StoreSelected = false;
  bool StoreFakeIP = false;
};

struct TLS {
  std::string Certificate;
  std::string PrivateKey;
  std::string ClientAuthType;
  std::string ClientAuthCert;
  std::string EchKey;
  std::vector<std::string> CustomTrustCert;
};

// One sniffed protocol's settings.
struct SnifferConfig {
  bool OverrideDest = false;
  utils::IntRanges<std::uint16_t> Ports;
};

// The sniffer dispatcher's settings.
struct Sniffer {
  bool Enable = false;
  std::map<constant::sniffer::Type::E, SnifferConfig> Sniffers;
  std::vector<constant::DomainMatcherPtr> ForceDomain;
  std::vector<constant::IpMatcherPtr> SkipSrcAddress;
  std::vector<constant::IpMatcherPtr> SkipDstAddress;
  std::vector<constant::DomainMatcherPtr> SkipDomain;
  bool ForceDnsMapping = false;
  bool ParsePureIp = false;
};

using HostTable = trie::DomainTrie<resolver::HostValue>;

struct Config {
  config::General General;
  config::Controller Controller;
  config::Experimental Experimental;
  config::IPTables IPTables;
  config::NTP NTP;
  config::DNS DNS;
  std::shared_ptr<HostTable> Hosts;
  config::Profile Profile;
  std::vector<constant::RulePtr> Rules;
  SubRuleMapPtr SubRules;
  std::vector<transport::auth::AuthUser> Users;
  ProxyMap Proxies;
  ListenerMap Listeners;
  ProxyProviderMap Providers;
  RuleProviderMap RuleProviders;
  std::vector<config::Tunnel> Tunnels;
  std::shared_ptr<config::Sniffer> Sniffer;
  config::TLS TLS;
};

// Builds the configuration with the given constructors. It may change raw
// (the IPv6 parts are cleared when IPv6 is off). While it runs, the
// process-wide general settings are those of raw; they are restored before
// it returns. Two parses must not run at once.
Error ParseRawConfig(RawConfig& raw, const Services& services, Config& out);
// The same with the services of SetServices.
Error ParseRawConfig(RawConfig& raw, Config& out);

// UnmarshalRawConfig, then ParseRawConfig.
Error Parse(std::string_view data, Config& out);
Error Parse(std::string_view data, const Services& services, Config& out);

// The outbound names in configuration order, replaced by every parse of the
// proxies. Readers share the stored list and must not change it.
void SetProxyNameList(std::vector<std::string> names);
std::shared_ptr<const std::vector<std::string>> GetProxyNameList();

}  // namespace ostrel::config
