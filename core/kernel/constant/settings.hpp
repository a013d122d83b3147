// The applied general settings as one immutable snapshot. Running code reads
// the snapshot once per operation and uses that copy to the end of it; an
// apply builds the next snapshot whole and publishes it in one atomic swap,
// so no reader ever sees half of one configuration and half of another.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "core/kernel/common/structure/record.hpp"
#include "core/kernel/constant/mode.hpp"
#include "core/kernel/constant/version.hpp"

namespace ostrel::constant {

// Where the GEO data files are downloaded from when the configuration names
// no address.
inline constexpr std::string_view kDefaultGeoIpUrl =
    "https://github.com/ostrel-kernel/rules/releases/latest/download/geoip.dat";
inline constexpr std::string_view kDefaultMmdbUrl =
    "https://github.com/ostrel-kernel/rules/releases/latest/download/geoip.ostreldb";
inline constexpr std::string_view kDefaultASNUrl =
    "https://github.com/ostrel-kernel/rules/releases/latest/download/GeoLite2-ASN.mmdb";
inline constexpr std::string_view kDefaultGeoSiteUrl =
    "https://github.com/ostrel-kernel/rules/releases/latest/download/geosite.dat";

struct GeoUrls {
  std::string GeoIp{kDefaultGeoIpUrl};
  std::string Mmdb{kDefaultMmdbUrl};
  std::string ASN{kDefaultASNUrl};
  std::string GeoSite{kDefaultGeoSiteUrl};
  friend bool operator==(const GeoUrls&, const GeoUrls&) = default;
};
OSTREL_RECORD(GeoUrls);

// A time the configuration gives in whole seconds; running code reads it as
// a duration, and a duration converts to it and back without a cast.
struct Seconds {
  std::chrono::nanoseconds value{0};
  Seconds() = default;
  template <class Rep, class Period>
  Seconds(std::chrono::duration<Rep, Period> d) : value(d) {}
  operator std::chrono::nanoseconds() const { return value; }
  friend bool operator==(const Seconds&, const Seconds&) = default;
  // A count of whole seconds, as the configuration writes it.
  friend bool operator==(const Seconds& a, std::int64_t seconds) { return a.value == std::chrono::seconds(seconds); }
  template <class Rep, class Period>
  friend bool operator==(const Seconds& a, std::chrono::duration<Rep, Period> d) {
    return a.value == d;
  }
};

// The general section of the configuration, described once (settings.cpp):
// the top-level keys of the YAML document (config::RawConfig embeds it), the
// JSON form the control interface reports (config::General embeds it) and,
// applied, the snapshot running code reads. The defaults are the keys'.
struct Settings {
  // Declared with the fields a dial reads first, next to each other; the
  // description gives the keys in the order of the configuration's forms.
  TunnelMode Mode = TunnelMode::Rule;
  constant::FindProcessMode FindProcessMode = FindProcessMode::FindProcessStrict;
  bool IPv6 = true;  // false: the resolver gives no IPv6 answers
  bool TCPConcurrent = false;
  bool InboundTfo = false;
  bool InboundMPTCP = false;
  Seconds KeepAliveIdle;  // 0: the built-in default
  Seconds KeepAliveInterval;
  bool DisableKeepAlive = false;
  bool UnifiedDelay = false;
  std::string Interface;  // the dialer's default outbound interface
  std::int64_t RoutingMark = 0;
  bool GeodataMode = false;  // IP data from GeoIP.dat instead of the MMDB
  std::string GeodataLoader = "memconservative";
  std::string GeositeMatcher;  // applied: "mph" or "succinct"
  GeoUrls GeoXUrl;
  bool GeoAutoUpdate = false;
  std::int64_t GeoUpdateInterval = 24;
  std::string GlobalUA{DefaultUserAgent};  // empty: no User-Agent header
  bool ETagSupport = true;
  // Not general keys and not described, but applied and read the same way:
  // the dialer's IPv4-in-IPv6 conversion (experimental) and the system hosts
  // file as a source of the resolver (dns use-system-hosts).
  bool IP4PEnable = false;
  bool UseSystemHosts = false;

  friend bool operator==(const Settings&, const Settings&) = default;
};
OSTREL_RECORD(Settings);

// What an apply publishes for s: the loader and matcher names normalised.
Settings Applied(Settings s);

using SettingsPtr = std::shared_ptr<const Settings>;

// The snapshot in force; never null (before the first apply: the defaults as
// an apply publishes them, IPv6 answers off). Safe from any task; hold it
// where the reads span a suspension point.
SettingsPtr CurrentSettings();
// The snapshot in force for reads that do not suspend: the reference stays
// valid until this thread reads the settings again after a publish.
const Settings& ReadSettings();
// Puts s in force; returns the snapshot it replaced.
SettingsPtr PublishSettings(Settings s);
// Publishes a copy of the snapshot in force changed by edit, retrying when
// another publish came in between (single-switch changes and tests).
void EditSettings(const std::function<void(Settings&)>& edit);
// EditSettings of one field.
template <class T, class V>
void EditSettings(T Settings::*field, V&& value) {
  EditSettings([&](Settings& s) { s.*field = std::forward<V>(value); });
}

// The loader name a configuration asks for: "memc" is "memconservative".
std::string NormalizeGeodataLoader(std::string_view name);
// "mph" for "mph" and "hybrid", "succinct" for anything else.
std::string NormalizeGeositeMatcher(std::string_view name);

}  // namespace ostrel::constant
