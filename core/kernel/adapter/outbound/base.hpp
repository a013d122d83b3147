// The common base of every outbound: the shared option keys, the settings all
// outbounds hold, the connection wrappers that carry the chain of proxy names,
// the wrapper that closes an outbound once nothing uses it, and the address
// helpers several outbounds share.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/kernel/adapter/outbound/dialer.hpp"
#include "core/kernel/component/loopback/detector.hpp"
#include "core/kernel/component/resolver/resolver.hpp"
#include "core/kernel/common/net/conn.hpp"
#include "core/kernel/common/net/conn_wrapper.hpp"
#include "core/kernel/common/net/packet/packet.hpp"
#include "core/kernel/common/structure/record.hpp"
#include "core/kernel/common/utils/uuid.hpp"
#include "core/kernel/constant/adapters.hpp"
#include "core/kernel/constant/dns.hpp"
#include "core/kernel/constant/listener.hpp"

namespace ostrel::outbound {

using constant::AdapterType;
using constant::MetadataPtr;

// An outbound as the kernel drives it: the shared outbound operations plus the
// socket settings for its own connections and the UDP destination step.
class ProxyAdapter : public constant::ProxyAdapter {
 public:
  virtual outbound::DialOptions DialOptions() const = 0;
  // Makes sure a datagram's destination has an IP before it is sent.
  virtual Task<Error> ResolveUDP(ContextPtr ctx, MetadataPtr metadata) = 0;
};
using ProxyAdapterPtr = std::shared_ptr<ProxyAdapter>;

// What the outbound base is made from.
struct BaseOption {
  std::string Name;
  std::string Addr;
  AdapterType Type;
  std::string ProviderName;
  bool UDP = false;
  bool XUDP = false;
  bool TFO = false;
  bool MPTCP = false;
  std::string Interface;
  int RoutingMark = 0;
  constant::DNSPrefer Prefer;
};

// The keys every outbound's option record starts with.
struct BasicOption {
  bool TFO = false;
  bool MPTCP = false;
  std::string Interface;
  int RoutingMark = 0;
  constant::DNSPrefer IPVersion;
  std::string DialerProxy;
  // Set by the factory, never read from an entry.
  constant::DialerPtr DialerForAPI;
  constant::TunnelPtr TunnelForAPI;
  std::string ProviderName;

  // The dialer for the outbound's own connections: DialerForAPI when set,
  // else the proxy named by dialer-proxy, else a socket dialer with options.
  constant::DialerPtr NewDialer(outbound::DialOptions options) const;
  // The base record of an outbound with these dial settings.
  BaseOption Base(std::string name, std::string addr, AdapterType type) const;
};
OSTREL_RECORD(BasicOption);

// Answers every outbound operation an outbound does not answer itself.
class Base : public ProxyAdapter, public std::enable_shared_from_this<Base> {
 public:
  explicit Base(BaseOption opt);

  std::string Addr() const override { return addr_; }
  Error Close() override { return {}; }
  Task<constant::DialResult> DialContext(ContextPtr ctx, MetadataPtr metadata) override;
  bool IsL3Protocol(const constant::Metadata&) const override { return false; }
  Task<constant::ListenPacketResult> ListenPacketContext(ContextPtr ctx, MetadataPtr metadata) override;
  errors::Result<std::string> AsJSON() const override;
  std::string Name() const override { return name_; }
  constant::ProxyInfo ProxyInfo() const override;
  bool SupportUDP() const override { return udp_; }
  bool SupportUOT() const override { return false; }
  AdapterType Type() const override { return tp_; }
  constant::ProxyPtr Unwrap(const constant::Metadata&, bool) override { return nullptr; }
  outbound::DialOptions DialOptions() const override;
  Task<Error> ResolveUDP(ContextPtr ctx, MetadataPtr metadata) override;
  // The record Base's DialOptions() makes, without building the list; its
  // settings are left for the dial to take.
  dialer::Options DialOption() const;

  const utils::UUID& Id() const noexcept { return id_; }
  constant::DNSPrefer Prefer() const noexcept { return prefer_; }
  const constant::DialerPtr& Dialer() const noexcept { return dialer_; }
  // Set once by the constructor of the outbound.
  void SetDialer(constant::DialerPtr d) { dialer_ = std::move(d); }
  // Makes id the all-zero UUID (PASS and PASS-RULE).
  void ClearId() noexcept { id_ = utils::UUID{}; }

  // The route-loop check of an outbound whose server connections many flows
  // share: "reject loopback connection" for a flow that came back into one
  // of our listeners and would cycle through this outbound. A flow along a
  // chain passes, and its trail joins that of the server connections.
  Error CheckRouteLoop(const constant::Metadata& metadata);
  // A stream to the server (a session or carrier), remembered by the check
  // with this outbound's trail until it closes.
  net::ConnPtr TrackServerConn(net::ConnPtr c);
  // The same for a UDP socket towards serverPort.
  void TrackServerSocket(const net::PacketConnPtr& pc, std::uint16_t serverPort);
  // The trail of the flows this outbound's server connections carry.
  const loopback::TrailPtr& RouteTrail() const noexcept { return routeTrail_; }

 protected:
  // A UDP socket of the dialer towards the server, and the server's address
  // (resolved by the preference).
  struct ServerSocket {
    net::PacketConnPtr pc;
    net::Addr server;
  };
  Task<errors::Result<ServerSocket>> ListenTowardsServer(ContextPtr ctx);

  std::string name_;
  std::string addr_;
  AdapterType tp_;
  std::string pdName_;
  bool udp_ = false;
  bool xudp_ = false;
  bool tfo_ = false;
  bool mpTcp_ = false;
  std::string iface_;
  int rmark_ = 0;
  constant::DNSPrefer prefer_;
  constant::DialerPtr dialer_;
  utils::UUID id_;
  loopback::TrailPtr routeTrail_;
};

std::shared_ptr<Base> NewBase(BaseOption opt);

// The no-support error ("no support") of outbounds that lack an operation.
const Error& ErrNotSupport();

// --- connection wrappers --------------------------------------------------

// Keeps a reference alive for as long as the connection lives.
class AddRef {
 public:
  virtual ~AddRef() = default;
  virtual void AddReference(std::shared_ptr<void> ref) = 0;
};

// A stream an outbound opened, with its chains.
class OutboundConn final : public net::ConnWrapper<OutboundConn>, public constant::Connection, public AddRef {
 public:
  OutboundConn(net::ConnPtr inner, std::string adapterAddr) : ConnWrapper(std::move(inner)), adapterAddr_(std::move(adapterAddr)) {}

  void AppendToChains(const constant::ProxyAdapter& a) override;
  constant::Chain Chains() const override { return chain_; }
  constant::Chain ProviderChains() const override { return pdChain_; }
  std::string RemoteDestination() const override;
  void AddReference(std::shared_ptr<void> ref) override;
  void Close() override;

  // The loopback detector's entry for this stream, forgotten when it closes.
  void TrackLoopback(loopback::Entry e) { loopback_ = std::move(e); }
  // The route-loop check's entry of a stream whose outbound has a detector
  // of its own as well.
  void TrackRoute(loopback::Entry e) { route_ = std::move(e); }

 private:
  constant::Chain chain_;
  constant::Chain pdChain_;
  std::string adapterAddr_;
  loopback::Entry loopback_;
  loopback::Entry route_;
};

// A packet connection an outbound opened, with its chains.
class OutboundPacketConn final : public packet::EnhancePacketConnWrapper<OutboundPacketConn>,
                         public constant::PacketConnection,
                         public AddRef {
 public:
  OutboundPacketConn(packet::EnhancePacketConnPtr inner, std::string adapterName, std::string adapterAddr,
             std::shared_ptr<ProxyAdapter> resolver);

  // A distinct address per packet connection: the outbound's name, the
  // connection's id and the socket's own address.
  net::Addr LocalAddr() const override;

  void AppendToChains(const constant::ProxyAdapter& a) override;
  constant::Chain Chains() const override { return chain_; }
  constant::Chain ProviderChains() const override { return pdChain_; }
  std::string RemoteDestination() const override;
  Task<Error> ResolveUDP(ContextPtr ctx, MetadataPtr metadata) override;
  void AddReference(std::shared_ptr<void> ref) override;

 private:
  constant::Chain chain_;
  constant::Chain pdChain_;
  std::string adapterName_;
  std::string connID_;
  std::string adapterAddr_;
  std::shared_ptr<ProxyAdapter> resolver_;  // whose ResolveUDP this offers
};

// Wraps a stream opened by `a`; the chain starts with a's name.
std::shared_ptr<OutboundConn> NewConn(net::ConnPtr c, const constant::ProxyAdapter& a);
// Wraps a packet connection opened by `a`, whose ResolveUDP it offers.
std::shared_ptr<OutboundPacketConn> NewPacketConn(net::PacketConnPtr pc, const std::shared_ptr<ProxyAdapter>& a);

// --- auto-closing wrapper ---------------------------------------------------

// Shares ownership of an outbound among its Proxy record and the connections
// it opened; the outbound is closed once, when the last owner lets go (or at
// the first explicit Close). Every Close returns that close's error; the
// close of the last owner has no caller to hand it to, so it is logged.
class AutoCloseProxyAdapter final : public ProxyAdapter, public std::enable_shared_from_this<AutoCloseProxyAdapter> {
 public:
  explicit AutoCloseProxyAdapter(ProxyAdapterPtr a) : a_(std::move(a)) {}
  ~AutoCloseProxyAdapter() override;

  std::string Addr() const override { return a_->Addr(); }
  Error Close() override;
  Task<constant::DialResult> DialContext(ContextPtr ctx, MetadataPtr metadata) override;
  bool IsL3Protocol(const constant::Metadata& m) const override { return a_->IsL3Protocol(m); }
  Task<constant::ListenPacketResult> ListenPacketContext(ContextPtr ctx, MetadataPtr metadata) override;
  errors::Result<std::string> AsJSON() const override { return a_->AsJSON(); }
  std::string Name() const override { return a_->Name(); }
  constant::ProxyInfo ProxyInfo() const override { return a_->ProxyInfo(); }
  bool SupportUDP() const override { return a_->SupportUDP(); }
  bool SupportUOT() const override { return a_->SupportUOT(); }
  AdapterType Type() const override { return a_->Type(); }
  constant::ProxyPtr Unwrap(const constant::Metadata& m, bool touch) override { return a_->Unwrap(m, touch); }
  outbound::DialOptions DialOptions() const override { return a_->DialOptions(); }
  Task<Error> ResolveUDP(ContextPtr ctx, MetadataPtr metadata) override { return a_->ResolveUDP(ctx, metadata); }

  const ProxyAdapterPtr& Wrapped() const noexcept { return a_; }

 private:
  // True when this call was the one that closed the wrapped outbound.
  bool CloseOnce();

  ProxyAdapterPtr a_;
  std::once_flag once_;
  Error closeErr_;
};

std::shared_ptr<AutoCloseProxyAdapter> NewAutoCloseProxyAdapter(ProxyAdapterPtr a);

// --- shared steps of the outbounds ----------------------------------------

// "server:port", the server in brackets when it has a colon.
std::string JoinServerPort(std::string_view server, int port);

// The destination in SOCKS address form: the host, else the IP, then the
// port. A host longer than 255 bytes cannot be written: empty result.
std::vector<std::uint8_t> serializesSocksAddr(const constant::Metadata& metadata);

// One address of host by the preference: ipv4 and ipv6 ask for that family
// only, ipv6-prefer picks IPv6 first, the others IPv4 first.
Task<resolver::ResolveResult> resolveIPWithResolver(ContextPtr ctx, std::string host, constant::DNSPrefer prefer,
                                                    resolver::ResolverPtr r);

using UDPAddrResult = errors::Result<net::Addr>;
// Resolves "host:port" with the proxy-server resolver (and the IP4P
// conversion).
Task<UDPAddrResult> resolveUDPAddr(ContextPtr ctx, std::string network, std::string address,
                                   constant::DNSPrefer prefer);

// The route-loop entries of server connections that something beyond them
// stands for: a tunnel whose first exchange names it at the server, on a
// connection that may close while the tunnel lives on. An entry is
// forgotten once its connection and every keeper have closed.
class HeldEntries {
 public:
  // c, its entry (with trail) held by c until it closes and by this until
  // Keep.
  net::ConnPtr Hold(net::ConnPtr c, loopback::TrailPtr trail);
  // c holding the entries held so far until it closes.
  net::ConnPtr Keep(net::ConnPtr c);

 private:
  std::mutex mu_;
  std::vector<std::shared_ptr<loopback::Entry>> entries_;
};

// Ties a handshake on c to ctx: the end of ctx closes c. Call the result once
// with the handshake's error slot when the step ends.
std::function<void(Error*)> ContextGuard(const ContextPtr& ctx, const net::ConnPtr& c);

}  // namespace ostrel::outbound
