// The kernel's description of one TCP connection or UDP flow. Its JSON form is
// what the client sees for every connection.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <nlohmann/json_fwd.hpp>

#include "core/kernel/common/errors/errors.hpp"
#include "core/kernel/common/net/addr.hpp"
#include "core/kernel/constant/enum.hpp"
#include "core/kernel/constant/version.hpp"

namespace ostrel::constant {

using IPAddr = boost::asio::ip::address;

// Transport of a flow.
struct NetWork {
  enum E : std::int32_t { TCP = 0, UDP = 1, ALLNet = 2 };
  OSTREL_ENUM_BODY(NetWork);
};

// Kind of inbound that accepted a flow.
struct Type {
  enum E : std::int32_t {
    HTTP = 0,
    HTTPS,
    SOCKS4,
    SOCKS5,
    SHADOWSOCKS,
    SNELL,
    VMESS,
    VLESS,
    REDIR,
    TPROXY,
    TROJAN,
    TUNNEL,
    TUN,
    TUIC,
    HYSTERIA2,
    ANYTLS,
    MIERU,
    SUDOKU,
    TRUSTTUNNEL,
    INNER,
  };
  OSTREL_ENUM_BODY(Type);
};

// Reads the upper-case name of an inbound kind ("SOCKS5"); exact, no case
// folding. Fails with "unknown type: %s".
errors::Result<Type> ParseType(std::string_view text);

// How a destination name was mapped.
struct DNSMode {
  enum E : std::int32_t { Normal = 0, FakeIP = 1, Mapping = 2, Hosts = 3 };
  static constexpr std::string_view kTypeName = "constant.DNSMode";
  OSTREL_ENUM_BODY(DNSMode);
  std::string AsTextForm() const { return String(); }
  // Lower-cases its input; accepts "normal", "fake-ip" and "redir-host",
  // else "invalid mode".
  Error SetFromText(std::string_view text);
};

// An IP address and port; the address may be unset.
struct AddrPort {
  std::optional<IPAddr> Addr;
  std::uint16_t Port = 0;
};

// An IPv4-mapped IPv6 address turned into plain IPv4; others unchanged.
IPAddr Unmap(const IPAddr& a);
// The text form of an address, "" when unset.
std::string AddrText(const std::optional<IPAddr>& a);

struct Metadata {
  constant::NetWork NetWork;
  constant::Type Type;
  std::optional<IPAddr> SrcIP;
  std::optional<IPAddr> DstIP;
  std::vector<std::string> SrcGeoIP;
  std::vector<std::string> DstGeoIP;
  std::string SrcIPASN;
  std::string DstIPASN;
  std::uint16_t SrcPort = 0;
  std::uint16_t DstPort = 0;
  std::optional<IPAddr> InIP;
  std::uint16_t InPort = 0;
  std::string InName;
  std::string InUser;
  std::string Host;
  constant::DNSMode DNSMode;
  std::uint32_t Uid = 0;
  std::string Process;
  std::string ProcessPath;
  std::string SpecialProxy;
  std::string SpecialRules;
  std::string RemoteDst;
  std::uint8_t DSCP = 0;
  net::Addr RawSrcAddr;  // not written to JSON
  net::Addr RawDstAddr;  // not written to JSON
  std::string SniffHost;

  // A host name or a destination address is known.
  bool Valid() const { return !Host.empty() || DstIP.has_value(); }
  bool Resolved() const { return DstIP.has_value(); }
  // The host that domain rules match: the sniffed host when there is one.
  const std::string& RuleHost() const { return SniffHost.empty() ? Host : SniffHost; }
  // "host:port" of the destination, IPv6 in brackets.
  std::string RemoteAddress() const;
  // The destination host part alone: Host, the DstIP text, or "<nil>".
  std::string String() const;
  std::string SourceAddress() const;
  // The source for log lines, with the owning process and uid when known.
  std::string SourceDetail() const;
  constant::AddrPort AddrPort() const;
  // The UDP destination; none unless this is a UDP flow with a known address.
  std::optional<net::Addr> UDPAddr() const;
  // Sets the destination from "host:port". A port that does not parse
  // becomes 0; a text that cannot be split is an error and changes nothing.
  Error SetRemoteAddress(std::string_view rawAddress);
  // Sets the destination from an address object; a null object changes
  // nothing.
  Error SetRemoteAddr(const net::Addr* addr);
  // Exchanges source and destination addresses, ports, ASN and GEO codes.
  void SwapSrcDst();

  // The JSON form the client reads.
  nlohmann::ordered_json AsJSON() const;
  // The same as compact text (AsJSON().dump()), appended to out
  // without building the tree.
  void AppendJSON(std::string& out) const;
};
using MetadataPtr = std::shared_ptr<Metadata>;


}  // namespace ostrel::constant
