/*
 * Gives the vocabulary types their text and JSON forms, and builds the two objects that carry a
 * datagram or an accepted connection together with its metadata. An enumeration prints by indexing
 * a fixed table with its integer value; the SetFromText readers go the other way, lower-casing the
 * input and storing the position where it is found. The order of a table is therefore part of its
 * meaning and must follow the enum's numbering. The packet adapter and the connection context stay
 * hidden behind factory functions that hand out shared pointers to their interfaces.
 */
#include <array>
#include <ctime>

#include <nlohmann/json.hpp>

#include "core/kernel/common/errors/format.hpp"
#include "core/kernel/common/net/bufio_conn.hpp"
#include "core/kernel/common/utils/timefmt.hpp"
#include "core/kernel/constant/adapters.hpp"
#include "core/kernel/constant/dns.hpp"
#include "core/kernel/constant/listener.hpp"
#include "core/kernel/constant/mode.hpp"
#include "core/kernel/constant/provider/provider.hpp"
#include "core/kernel/constant/rule.hpp"
#include "core/kernel/constant/sniffer/sniffer.hpp"
#include "core/kernel/constant/tun.hpp"

namespace ostrel::constant {

namespace {

// The enum's integer is the index here, so inserting a name in the middle shifts the text of the
// values after it.
constexpr std::array<std::string_view, 33> kAdapterType = {
    "Direct",    "Reject",    "RejectDrop", "Compatible", "Pass",   "PassRule",    "Dns",     "Relay",
    "Selector",  "Fallback",  "URLTest",    "LoadBalance", "Shadowsocks", "ShadowsocksR", "Snell", "Socks5",
    "Http",      "Vmess",     "Vless",      "Trojan",     "Hysteria", "Hysteria2", "WireGuard", "Tuic",
    "Ssh",       "Mieru",     "AnyTLS",     "Sudoku",     "Masque", "TrustTunnel", "OpenVPN", "Tailscale",
    "GostRelay"};

constexpr std::array<std::string_view, 35> kRuleType = {
    "Domain",           "DomainSuffix",     "DomainKeyword",       "DomainRegex",         "DomainWildcard",
    "GeoSite",          "GeoIP",            "SrcGeoIP",            "IPASN",               "SrcIPASN",
    "IPCIDR",           "SrcIPCIDR",        "IPSuffix",            "SrcIPSuffix",         "SrcPort",
    "DstPort",          "InPort",           "DSCP",                "InUser",              "InName",
    "InType",           "ProcessName",      "ProcessPath",         "ProcessNameRegex",    "ProcessPathRegex",
    "ProcessNameWildcard", "ProcessPathWildcard", "RuleSet",       "Network",             "Uid",
    "SubRules",         "Match",            "AND",                 "OR",                  "NOT"};

// The lookup tables of the text readers.
constexpr std::array<std::string_view, 5> kDNSPrefer = {"dual", "ipv4", "ipv6", "ipv4-prefer", "ipv6-prefer"};
constexpr std::array<std::string_view, 3> kFilterMode = {"blacklist", "whitelist", "rule"};
constexpr std::array<std::string_view, 3> kTUNStack = {"gVisor", "System", "Mixed"};
// Must keep the order of kTUNStack: the reader searches this table, and String() uses the stored
// position in the other one. "GVISOR" becomes "gvisor", position 0, and prints as "gVisor".
constexpr std::array<std::string_view, 3> kTUNStackLower = {"gvisor", "system", "mixed"};
constexpr std::array<std::string_view, 3> kTunnelMode = {"global", "rule", "direct"};
constexpr std::array<std::string_view, 3> kFindProcess = {"strict", "always", "off"};

// Compares exactly, so the table entries must be lower-case already; the callers lower-case only
// the input.
template <std::size_t N>
int Lookup(const std::array<std::string_view, N>& table, std::string_view lowered) {
  for (std::size_t i = 0; i < N; ++i)
    if (table[i] == lowered) return static_cast<int>(i);
  // No position is negative, so callers can test for i < 0 before they store anything.
  return -1;
}

// RFC 3339 with nanoseconds, trailing zeros trimmed, local zone.
std::string TimeText(WallTime t) { return utils::FormatRFC3339Nano(t, true); }

}  // namespace

std::string AdapterType::String() const { return std::string(EnumText(v, kAdapterType, "Unknown")); }
std::string RuleType::String() const { return std::string(EnumText(v, kRuleType, "Unknown")); }

// A value outside the table prints as "dual", the same fallback SetFromText uses for an unknown
// text.
std::string DNSPrefer::String() const { return std::string(EnumText(v, kDNSPrefer, "dual")); }
Error DNSPrefer::SetFromText(std::string_view text) {
  // For example "IPv6" is lowered to "ipv6", found at position 2, and so becomes IPv6Only.
  int i = Lookup(kDNSPrefer, ToLower(text));
  // An unknown text replaces the earlier preference with 0, while the other readers here leave v
  // as it was when they fail.
  v = i < 0 ? 0 : i;
  return {};
}

std::string FilterMode::String() const { return std::string(EnumText(v, kFilterMode, "unknown")); }
Error FilterMode::SetFromText(std::string_view text) {
  int i = Lookup(kFilterMode, ToLower(text));
  // Returning before the assignment keeps the previous mode when the text is refused.
  if (i < 0) return Error::New("invalid mode");
  v = i;
  return {};
}

std::string TUNStack::String() const { return std::string(EnumText(v, kTUNStack, "unknown")); }
Error TUNStack::SetFromText(std::string_view text) {
  int i = Lookup(kTUNStackLower, ToLower(text));
  if (i < 0) return Error::New("invalid tun stack");
  v = i;
  return {};
}

std::string TunnelMode::String() const { return std::string(EnumText(v, kTunnelMode, "Unknown")); }
Error TunnelMode::SetFromText(std::string_view text) {
  int i = Lookup(kTunnelMode, ToLower(text));
  if (i < 0) return Error::New("invalid mode");
  v = i;
  return {};
}

std::string FindProcessMode::String() const { return std::string(EnumText(v, kFindProcess, "unknown")); }
Error FindProcessMode::SetFromText(std::string_view text) {
  int i = Lookup(kFindProcess, ToLower(text));
  if (i < 0) return Error::New("invalid find process mode");
  v = i;
  return {};
}

// Shows only the two ends of the chain, last name first: {"a", "b", "c"} gives "c[a]", and a
// single name stands without brackets.
std::string Chain::String() const {
  if (Names.empty()) return {};
  if (Names.size() == 1) return Names.front();
  return Names.back() + "[" + Names.front() + "]";
}

// The ordered JSON type keeps insertion order, so "time" is written before "delay".
nlohmann::ordered_json ToJSON(const DelayHistory& h) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["time"] = TimeText(h.Time);
  j["delay"] = h.Delay;
  return j;
}

nlohmann::ordered_json ToJSON(const ProxyState& s) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["alive"] = s.Alive;
  // An empty history is written as null, not as []; the loop below then has nothing to push.
  nlohmann::ordered_json hist = s.History.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json::array();
  for (const auto& h : s.History) hist.push_back(ToJSON(h));
  j["history"] = std::move(hist);
  return j;
}

namespace {

class PacketAdapterImpl final : public PacketAdapter {
 public:
  // The packet must not be null, because the constructor already asks it for its address.
  PacketAdapterImpl(UDPPacketPtr p, MetadataPtr m) : packet_(std::move(p)), metadata_(std::move(m)) {
    // Reads through packet_, since p has been moved from by now. Storing the text keeps Key() the
    // same for the adapter's whole life, whatever happens to the packet later.
    key_ = packet_->LocalAddr().String();
  }
  std::span<const std::byte> Data() const override { return packet_->Data(); }
  // Data, Drop and WriteBack go straight to the wrapped packet, so dropping the adapter's datagram
  // drops it for other holders of that packet too.
  void Drop() override { packet_->Drop(); }
  net::Addr LocalAddr() const override { return packet_->LocalAddr(); }
  Task<IoResult> WriteBack(std::span<const std::byte> b, net::Addr addr) override {
    return packet_->WriteBack(b, std::move(addr));
  }
  std::string Key() const override { return key_; }
  MetadataPtr Metadata() const override { return metadata_; }

 private:
  UDPPacketPtr packet_;
  MetadataPtr metadata_;
  std::string key_;
};

class ConnContextImpl final : public ConnContext {
 public:
  // The id is drawn once here, so ID() gives the same value on each call. The metadata is shared,
  // not copied: a change made through Metadata() is seen by whoever else holds the pointer.
  ConnContextImpl(ConnPtr c, MetadataPtr m) : id_(utils::NewIDV4()), metadata_(std::move(m)), conn_(std::move(c)) {}
  ConnPtr Conn() const override { return conn_; }
  UUID ID() const override { return id_; }
  MetadataPtr Metadata() const override { return metadata_; }

 private:
  UUID id_;
  MetadataPtr metadata_;
  ConnPtr conn_;
};

}  // namespace

PacketAdapterPtr NewPacketAdapter(UDPPacketPtr packet, MetadataPtr metadata) {
  return std::make_shared<PacketAdapterImpl>(std::move(packet), std::move(metadata));
}

ConnContextPtr NewConnContext(ConnPtr conn, MetadataPtr metadata) {
  // Wrapping happens here and not in the class, so Conn() hands out the buffered connection and
  // never the bare one passed in.
  return std::make_shared<ConnContextImpl>(net::NewBufferedConn(std::move(conn)), std::move(metadata));
}

namespace provider {

namespace {
constexpr std::array<std::string_view, 4> kVehicle = {"File", "HTTP", "Compatible", "Inline"};
constexpr std::array<std::string_view, 2> kProviderType = {"Proxy", "Rule"};
constexpr std::array<std::string_view, 3> kBehavior = {"Domain", "IPCIDR", "Classical"};
constexpr std::array<std::string_view, 3> kFormat = {"YamlRule", "TextRule", "QtbRule"};
}  // namespace

std::string VehicleType::String() const { return std::string(EnumText(v, kVehicle, "Unknown")); }
std::string ProviderType::String() const { return std::string(EnumText(v, kProviderType, "Unknown")); }
std::string RuleBehavior::String() const { return std::string(EnumText(v, kBehavior, "Unknown")); }
std::string RuleFormat::String() const { return std::string(EnumText(v, kFormat, "Unknown")); }

// Matches exact lower-case words and does not fold case. The text printed by String() is therefore
// not accepted back: "Domain" is an error, "domain" is not.
errors::Result<RuleBehavior> ParseBehavior(std::string_view s) {
  if (s == "domain") return {RuleBehavior::Domain, {}};
  if (s == "ipcidr") return {RuleBehavior::IPCIDR, {}};
  if (s == "classical") return {RuleBehavior::Classical, {}};
  return Errorf("unsupported behavior type: %s", s);
}

errors::Result<RuleFormat> ParseRuleFormat(std::string_view s) {
  // A missing format counts as "yaml". The accepted words also differ from the printed ones,
  // "yaml" against "YamlRule".
  if (s.empty() || s == "yaml") return {RuleFormat::YamlRule, {}};
  if (s == "text") return {RuleFormat::TextRule, {}};
  if (s == "qtb") return {RuleFormat::QtbRule, {}};
  return Errorf("unsupported format type: %s", s);
}

}  // namespace provider

namespace sniffer {
namespace {
constexpr std::array<std::string_view, 3> kSniffer = {"TLS", "HTTP", "QUIC"};
}
std::string Type::String() const { return std::string(EnumText(v, kSniffer, "Unknown")); }
}  // namespace sniffer

}  // namespace ostrel::constant
