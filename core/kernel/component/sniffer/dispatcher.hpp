// The sniffer dispatcher: decides per connection whether to sniff, which
// readers apply and how long to wait for data, and applies the name found.
#pragma once

#include <concepts>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/kernel/common/lru/lrucache.hpp"
#include "core/kernel/component/sniffer/sniffers.hpp"
#include "core/kernel/constant/rule.hpp"
#include "core/kernel/constant/sniffer/dispatcher.hpp"

namespace ostrel::sniffer {

// One protocol's settings.
struct SnifferConfig {
  bool OverrideDest = false;
  PortRanges Ports;
};

struct Config {
  bool Enable = false;
  std::map<Type::E, SnifferConfig> Sniffers;
  std::vector<constant::DomainMatcherPtr> ForceDomain;
  std::vector<constant::IpMatcherPtr> SkipSrcAddress;
  std::vector<constant::IpMatcherPtr> SkipDstAddress;
  std::vector<constant::DomainMatcherPtr> SkipDomain;
  bool ForceDnsMapping = false;
  bool ParsePureIp = false;
};

// The dispatcher's Config from a record with the same fields (the parsed
// configuration's sniffer section).
template <class C>
Config ConfigFrom(const C& c) {
  Config out;
  out.Enable = c.Enable;
  for (const auto& [type, sc] : c.Sniffers) out.Sniffers[type] = SnifferConfig{sc.OverrideDest, sc.Ports};
  out.ForceDomain = c.ForceDomain;
  out.SkipSrcAddress = c.SkipSrcAddress;
  out.SkipDstAddress = c.SkipDstAddress;
  out.SkipDomain = c.SkipDomain;
  out.ForceDnsMapping = c.ForceDnsMapping;
  out.ParsePureIp = c.ParsePureIp;
  return out;
}

using SnifferPtr = std::shared_ptr<constant::sniffer::Sniffer>;

using NewSnifferResult = errors::Result<SnifferPtr>;
// The reader of a type with the settings' ports, or its default port (TLS
// 443, HTTP 80, QUIC 443) when there are none; "unsupported sniffer" else.
NewSnifferResult NewSniffer(Type type, const SnifferConfig& settings);

// The failure cache: destination to failure count.
inline constexpr std::int64_t kSkipListSize = 128;
inline constexpr lru::Seconds kSkipListAge = 600;
// More failures than this and a destination is no longer sniffed.
inline constexpr std::uint8_t kMaxFailures = 5;

class Dispatcher final : public constant::SnifferDispatcher {
 public:
  // An empty dispatcher: not enabled, no sniffers.
  Dispatcher();
  // The configuration's settings with readers made by NewSniffer.
  Dispatcher(const Config& config, std::vector<std::pair<SnifferPtr, SnifferConfig>> sniffers);

  bool Enable() const override { return enable_; }
  Task<bool> TCPSniff(net::BufferedConnPtr conn, constant::MetadataPtr metadata) override;
  constant::PacketSenderPtr UDPSniff(constant::PacketAdapterPtr packet, constant::PacketSenderPtr sender) override;

  // Applies host when it may replace, else logs the skip.
  void ReplaceDomain(constant::Metadata& metadata, const std::string& host, bool overrideDest) const;

  bool shouldOverride(const constant::Metadata& metadata) const;
  bool domainCanReplace(std::string_view host) const;
  static void replaceDomain(constant::Metadata& metadata, const std::string& host, bool overrideDest);
  void cacheSniffFailed(const constant::Metadata& metadata);
  // The failure count of the metadata's destination, 0 when none is held.
  std::uint8_t FailureCount(const constant::Metadata& metadata);
  std::size_t SnifferCount() const { return sniffers_.size(); }

  // The failure cache key of a destination: "address:port".
  static std::string Key(const constant::Metadata& metadata);

 private:
  Task<SniffResult> sniffDomain(net::BufferedConnPtr conn, constant::MetadataPtr metadata);
  bool matchForce(const constant::Metadata& metadata) const;

  bool enable_ = false;
  std::vector<std::pair<SnifferPtr, SnifferConfig>> sniffers_;
  std::vector<constant::DomainMatcherPtr> forceDomain_;
  std::vector<constant::IpMatcherPtr> skipSrcAddress_;
  std::vector<constant::IpMatcherPtr> skipDstAddress_;
  std::vector<constant::DomainMatcherPtr> skipDomain_;
  std::unique_ptr<lru::LruCache<std::string, std::uint8_t>> skipList_;
  bool forceDnsMapping_ = false;
  bool parsePureIp_ = false;
};
using DispatcherPtr = std::shared_ptr<Dispatcher>;

using NewDispatcherResult = errors::Result<DispatcherPtr>;
// A dispatcher for the configuration. An unknown protocol logs "Sniffer
// name[%s] is error" and gives an empty dispatcher with "unsupported sniffer".
NewDispatcherResult NewDispatcher(const Config& config);
// The same from the parsed configuration's sniffer section (any record with
// Config's fields), so the host can pass that section as it is.
template <class C>
  requires(!std::same_as<C, Config>)
NewDispatcherResult NewDispatcher(const C& section) {
  return NewDispatcher(ConfigFrom(section));
}

}  // namespace ostrel::sniffer
