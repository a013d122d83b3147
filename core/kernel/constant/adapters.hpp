// The outbound side of the kernel's vocabulary: what an outbound protocol
// client offers (ProxyAdapter), an outbound with health state (Proxy), the
// chain every outbound connection carries, and the socket dialer.
//
// Outbound connections are the kernel's stream and packet connections
// (net::Conn, net::PacketConn). An outbound's own connection types also
// implement Connection (and PacketConnection), which callers find with
// net::FindCapability<Connection>.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/kernel/common/errors/errors.hpp"
#include "core/kernel/common/runtime/context.hpp"
#include "core/kernel/common/runtime/runtime.hpp"
#include "core/kernel/common/utils/ranges.hpp"
#include "core/kernel/constant/enum.hpp"
#include "core/kernel/constant/metadata.hpp"

namespace ostrel::net {
class Conn;
class PacketConn;
}  // namespace ostrel::net

namespace ostrel::constant {

using WallClock = std::chrono::system_clock;
using WallTime = WallClock::time_point;

struct AdapterType {
  enum E : std::int32_t {
    Direct = 0,
    Reject,
    RejectDrop,
    Compatible,
    Pass,
    PassRule,
    Dns,
    Relay,
    Selector,
    Fallback,
    URLTest,
    LoadBalance,
    Shadowsocks,
    ShadowsocksR,
    Snell,
    Socks5,
    Http,
    Vmess,
    Vless,
    Trojan,
    Hysteria,
    Hysteria2,
    WireGuard,
    Tuic,
    Ssh,
    Mieru,
    AnyTLS,
    Sudoku,
    Masque,
    TrustTunnel,
    OpenVPN,
    Tailscale,
    GostRelay,
  };
  OSTREL_ENUM_BODY(AdapterType);
};

// What an outbound reports about itself.
struct ProxyInfo {
  bool XUDP = false;
  bool TFO = false;
  bool MPTCP = false;
  bool SMUX = false;
  std::string Interface;
  std::int32_t RoutingMark = 0;
  std::string ProviderName;
  std::string DialerProxy;
};

struct DelayHistory {
  WallTime Time;
  std::uint16_t Delay = 0;  // milliseconds
};
// {"time": RFC 3339 with nanoseconds, "delay": n}
nlohmann::ordered_json ToJSON(const DelayHistory& h);

// The state kept per test URL.
struct ProxyState {
  bool Alive = false;
  std::vector<DelayHistory> History;
};
// {"alive": b, "history": [...]}
nlohmann::ordered_json ToJSON(const ProxyState& s);

// Outbound names in the order in which a connection appended them.
struct Chain {
  std::vector<std::string> Names;
  void Append(std::string name) { Names.push_back(std::move(name)); }
  bool Empty() const { return Names.empty(); }
  // "" for none, the name for one, else "last[first]".
  std::string String() const;
};

class ProxyAdapter;
class Proxy;
using ProxyAdapterPtr = std::shared_ptr<ProxyAdapter>;
using ProxyPtr = std::shared_ptr<Proxy>;
using ConnPtr = std::shared_ptr<net::Conn>;
using PacketConnPtr = std::shared_ptr<net::PacketConn>;

using DialResult = errors::Result<ConnPtr>;

using ListenPacketResult = errors::Result<PacketConnPtr>;

using URLTestResult = errors::Result<std::uint16_t>;

// What every outbound connection carries besides its stream.
class Connection {
 public:
  virtual ~Connection() = default;
  // Appends the adapter's name to the chain.
  virtual void AppendToChains(const ProxyAdapter& a) = 0;
  virtual constant::Chain Chains() const = 0;
  virtual constant::Chain ProviderChains() const = 0;
  virtual std::string RemoteDestination() const = 0;
};

// An outbound packet connection's extras.
class PacketConnection : public Connection {
 public:
  // Resolves the flow's destination for this outbound.
  virtual Task<Error> ResolveUDP(ContextPtr ctx, MetadataPtr metadata) = 0;
};

// One outbound protocol client.
class ProxyAdapter {
 public:
  virtual ~ProxyAdapter() = default;
  virtual std::string Addr() const = 0;
  // Releases what the outbound holds; the error of closing its client,
  // device or node, if any.
  virtual Error Close() = 0;
  virtual Task<DialResult> DialContext(ContextPtr ctx, MetadataPtr metadata) = 0;
  // The outbound carries IP packets rather than streams for this flow.
  virtual bool IsL3Protocol(const Metadata& metadata) const = 0;
  virtual Task<ListenPacketResult> ListenPacketContext(ContextPtr ctx, MetadataPtr metadata) = 0;
  virtual errors::Result<std::string> AsJSON() const = 0;
  virtual std::string Name() const = 0;
  virtual constant::ProxyInfo ProxyInfo() const = 0;
  virtual bool SupportUDP() const = 0;
  // UDP over TCP.
  virtual bool SupportUOT() const = 0;
  virtual AdapterType Type() const = 0;
  // The member a group would use for this flow; null for plain outbounds.
  virtual ProxyPtr Unwrap(const Metadata& metadata, bool touch) = 0;
};

// An outbound with health state per test URL.
class Proxy : public ProxyAdapter {
 public:
  virtual ProxyAdapterPtr Adapter() const = 0;
  virtual bool AliveForTestUrl(std::string_view url) const = 0;
  virtual std::vector<constant::DelayHistory> DelayHistory() const = 0;
  virtual std::map<std::string, ProxyState> ExtraDelayHistories() const = 0;
  virtual std::uint16_t LastDelayForTestUrl(std::string_view url) const = 0;
  virtual Task<URLTestResult> URLTest(ContextPtr ctx, std::string url,
                                      utils::IntRanges<std::uint16_t> expectedStatus) = 0;
};

// The socket dialer that outbounds use.
class Dialer {
 public:
  virtual ~Dialer() = default;
  virtual Task<DialResult> DialContext(ContextPtr ctx, std::string network, std::string address) = 0;
  virtual Task<ListenPacketResult> ListenPacket(ContextPtr ctx, std::string network, std::string address,
                                                constant::AddrPort rAddrPort) = 0;
};
using DialerPtr = std::shared_ptr<Dialer>;

}  // namespace ostrel::constant
