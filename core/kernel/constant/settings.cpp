#include "core/kernel/constant/settings.hpp"

#include <algorithm>
#include <atomic>
#include <cstdint>

#include "core/kernel/common/atomic/atomic.hpp"
#include "core/kernel/common/structure/structure.hpp"
#include "core/kernel/common/structure/tags.hpp"

namespace ostrel::structure {

// Whole seconds in the YAML and JSON forms, read as an int64 is. A count past
// what a duration holds (some 292 years) stands at the longest one.
template <>
struct Codec<constant::Seconds> {
  static constexpr std::string_view kKind = Codec<std::int64_t>::kKind;
  static constexpr bool kNullable = false;
  static std::string TypeName() { return Codec<std::int64_t>::TypeName(); }
  static Error Decode(const detail::Ctx& c, const std::string& p, const Value& s, constant::Seconds& out) {
    std::int64_t n = std::chrono::duration_cast<std::chrono::seconds>(out.value).count();
    Error e = Codec<std::int64_t>::Decode(c, p, s, n);
    constexpr std::int64_t kLongest =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::nanoseconds::max()).count();
    if (!e) out = std::chrono::seconds(std::clamp(n, -kLongest, kLongest));
    return e;
  }
  static void Encode(const constant::Seconds& v, const detail::EncodeCtx& e, Json& out) {
    Codec<std::int64_t>::Encode(std::chrono::duration_cast<std::chrono::seconds>(v.value).count(), e, out);
  }
  static bool IsZero(const constant::Seconds& v) { return v.value == std::chrono::nanoseconds::zero(); }
};

}  // namespace ostrel::structure

namespace ostrel::constant {

namespace {

// The key in the YAML document and in the JSON forms.
std::string K(std::string_view key) { return structure::KeyTags(key, "yaml json"); }

}  // namespace

// The GEO download addresses as the general settings report them; the raw
// document's geox-url section has keys of its own (config::RawGeoXUrl).
OSTREL_DESCRIBE(GeoUrls, f) {
  f.Field("GeoIp", &GeoUrls::GeoIp, "json:geo-ip");
  f.Field("Mmdb", &GeoUrls::Mmdb, "json:mmdb");
  f.Field("ASN", &GeoUrls::ASN, "json:asn");
  f.Field("GeoSite", &GeoUrls::GeoSite, "json:geo-site");
}

// In the order of the configuration's forms, which embed runs of it.
OSTREL_DESCRIBE(Settings, f) {
  f.Field("InboundTfo", &Settings::InboundTfo, K("inbound-tfo"));
  f.Field("InboundMPTCP", &Settings::InboundMPTCP, K("inbound-mptcp"));
  f.Field("Mode", &Settings::Mode, K("mode"));
  f.Field("UnifiedDelay", &Settings::UnifiedDelay, K("unified-delay"));
  f.Field("IPv6", &Settings::IPv6, K("ipv6"));
  f.Field("Interface", &Settings::Interface, K("interface-name"));
  f.Field("RoutingMark", &Settings::RoutingMark, K("routing-mark"));
  f.Field("GeoXUrl", &Settings::GeoXUrl, K("geox-url"));
  f.Field("GeoAutoUpdate", &Settings::GeoAutoUpdate, K("geo-auto-update"));
  f.Field("GeoUpdateInterval", &Settings::GeoUpdateInterval, K("geo-update-interval"));
  f.Field("GeodataMode", &Settings::GeodataMode, K("geodata-mode"));
  f.Field("GeodataLoader", &Settings::GeodataLoader, K("geodata-loader"));
  f.Field("GeositeMatcher", &Settings::GeositeMatcher, K("geosite-matcher"));
  f.Field("TCPConcurrent", &Settings::TCPConcurrent, K("tcp-concurrent"));
  f.Field("FindProcessMode", &Settings::FindProcessMode, K("find-process-mode"));
  f.Field("GlobalUA", &Settings::GlobalUA, K("global-ua"));
  f.Field("ETagSupport", &Settings::ETagSupport, K("etag-support"));
  f.Field("KeepAliveIdle", &Settings::KeepAliveIdle, K("keep-alive-idle"));
  f.Field("KeepAliveInterval", &Settings::KeepAliveInterval, K("keep-alive-interval"));
  f.Field("DisableKeepAlive", &Settings::DisableKeepAlive, K("disable-keep-alive"));
}

Settings Applied(Settings s) {
  s.GeodataLoader = NormalizeGeodataLoader(s.GeodataLoader);
  s.GeositeMatcher = NormalizeGeositeMatcher(s.GeositeMatcher);
  return s;
}

namespace {

// A kernel that has applied nothing gives no IPv6 answers.
Settings BeforeFirstApply() {
  Settings s = Applied(Settings{});
  s.IPv6 = false;
  return s;
}

atomic::TypedValue<SettingsPtr>& Slot() {
  static atomic::TypedValue<SettingsPtr> slot{std::make_shared<const Settings>(BeforeFirstApply())};
  return slot;
}

// Counts publishes. Each thread keeps the snapshot it read last with the
// count it read it at, so a read between publishes costs one load of a
// line that only publishes write, instead of read-modify-writes on the
// slot that every reading thread shares. The count is raised after the
// slot changed: a reader that sees the new count also sees the new slot.
std::atomic<std::uint64_t> publishes{0};

struct Cached {
  std::uint64_t count = ~std::uint64_t{0};
  SettingsPtr snapshot;
};
thread_local Cached cached;

}  // namespace

const Settings& ReadSettings() {
  const std::uint64_t now = publishes.load(std::memory_order_acquire);
  if (cached.count != now) {
    cached.snapshot = Slot().Load();
    cached.count = now;
  }
  return *cached.snapshot;
}

SettingsPtr CurrentSettings() {
  ReadSettings();
  return cached.snapshot;
}

SettingsPtr PublishSettings(Settings s) {
  SettingsPtr old = Slot().Swap(std::make_shared<const Settings>(std::move(s)));
  publishes.fetch_add(1, std::memory_order_release);
  return old;
}

void EditSettings(const std::function<void(Settings&)>& edit) {
  for (;;) {
    SettingsPtr old = Slot().Load();
    Settings next = *old;
    edit(next);
    if (Slot().CompareAndSwap(old, std::make_shared<const Settings>(std::move(next)))) {
      publishes.fetch_add(1, std::memory_order_release);
      return;
    }
  }
}

std::string NormalizeGeodataLoader(std::string_view name) {
  return name == "memc" ? std::string("memconservative") : std::string(name);
}

std::string NormalizeGeositeMatcher(std::string_view name) {
  return name == "mph" || name == "hybrid" ? "mph" : "succinct";
}

}  // namespace ostrel::constant
