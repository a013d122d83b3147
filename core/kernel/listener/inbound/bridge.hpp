// The bridge between the protocol servers of the listeners and the tunnel:
// a protocol hands each authenticated stream or UDP session here, and the
// bridge builds the Metadata and passes it on. Streams to the stream
// multiplexer's reserved name are served as multiplexed sessions whose inner
// streams come back through the same bridge.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "core/kernel/common/net/conn.hpp"
#include "core/kernel/common/pool/pool.hpp"
#include "core/kernel/common/structure/record.hpp"
#include "core/kernel/constant/listener.hpp"
#include "core/kernel/listener/inbound/addition.hpp"
#include "core/kernel/transport/mux/client.hpp"
#include "core/kernel/transport/socks5/socks5.hpp"

namespace ostrel::listener::inbound {

struct BrutalOptions {
  bool Enabled = false;
  std::string Up;
  std::string Down;
};
OSTREL_RECORD(BrutalOptions);

struct MuxOption {
  bool Padding = false;
  BrutalOptions Brutal;
};
OSTREL_RECORD(MuxOption);

struct ListenerConfig {
  constant::TunnelPtr Tunnel;
  constant::Type Type = constant::Type::INNER;
  inbound::Additions Additions;
  Duration UDPTimeout{};
  inbound::MuxOption MuxOption;
  // Lets peers on other hosts reach loopback and link-local destinations.
  bool AllowLocalTargets = false;
};

// The way back to the client of a datagram handed over on its own: sends
// a reply that comes from `from`.
class PacketWriter {
 public:
  virtual ~PacketWriter() = default;
  virtual Task<IoResult> WriteTo(std::span<const std::byte> b, const net::Addr& from) = 0;
  // The address the datagram arrived on; invalid when the writer has none.
  virtual net::Addr LocalAddr() const { return {}; }
};
using PacketWriterPtr = std::shared_ptr<PacketWriter>;

// What a protocol layer reports of one datagram: the client that sent it
// and the destination it names, in SOCKS form.
struct PacketInfo {
  net::Addr Source;
  transport::socks5::AddrView Destination;
};

class ListenerHandler : public std::enable_shared_from_this<ListenerHandler> {
 public:
  static errors::Result<std::shared_ptr<ListenerHandler>> New(ListenerConfig config);

  // A stream whose destination the protocol decoded in SOCKS form; the
  // additions of the connection (the user among them) come after the
  // listener's own. Closes conn when the destination is refused.
  Task<void> HandleSocket(transport::socks5::AddrView target, net::ConnPtr conn, Additions additions);

  // Serves a stream to a reserved name: a multiplexed session (the stream
  // multiplexer's or Mux.Cool) or UDP over TCP (versions 1 and 2); "not
  // special fqdn" for any other host.
  Task<Error> ParseSpecialFqdn(net::ConnPtr conn, std::string host, Additions additions);

  // A UDP session whose datagrams each carry their destination; read until
  // the first failed read, then closed. All datagrams of one session share
  // one NAT key. peer is the client, for the destination check.
  Task<Error> NewPacketConnection(net::PacketConnPtr pc, net::Addr peer, Additions additions);

  // One datagram of a session the protocol layer keeps itself, keyed by the
  // client's address and port. Its NAT key is the handler id with key (the
  // TUN's is key alone), so two listeners never share an entry. payload lies
  // in buffer, which the packet gives back when the tunnel drops it; init
  // gives the writer of the replies.
  void NewPacket(const net::Addr& key, pool::Block buffer, std::span<const std::byte> payload, const PacketInfo& info,
                 const std::function<PacketWriterPtr()>& init, const Additions& additions = {});

  // A failure a protocol layer reports.
  void NewError(const Error& err) const;

  // Time-outs, closed streams and cancelled contexts end sessions quietly.
  static bool ShouldIgnorePacketError(const Error& err);

  // Whether a client at peer may reach m's destination: a peer on another
  // host never reaches loopback or link-local targets unless allowed.
  bool TargetAllowed(const net::Addr& peer, const constant::Metadata& m) const;

  constant::Type Type() const noexcept { return config_.Type; }
  const std::string& Id() const noexcept { return id_; }

 private:
  explicit ListenerHandler(ListenerConfig c) : config_(std::move(c)) {}
  Task<void> ServeMux(net::ConnPtr conn, Additions additions);
  static Task<void> HandleInner(std::shared_ptr<ListenerHandler> self, std::shared_ptr<const Additions> additions,
                                net::ConnPtr stream, std::vector<std::uint8_t> socksAddr);
  static Task<void> HandleInnerPacket(std::shared_ptr<ListenerHandler> self,
                                      std::shared_ptr<const Additions> additions, net::Addr peer,
                                      net::PacketConnPtr pc);

  ListenerConfig config_;
  std::string id_;
  transport::mux::ServerOptions mux_;
};
using ListenerHandlerPtr = std::shared_ptr<ListenerHandler>;

// The handler of a protocol's listener. Without additions it is the default
// listener of its type: they become defaultName's and no special rules.
errors::Result<ListenerHandlerPtr> NewProtocolHandler(constant::TunnelPtr tunnel, constant::Type type,
                                                      Additions& additions, std::string_view defaultName,
                                                      const MuxOption& mux);

// Opens TCP connections through the kernel itself, routed by the rules or
// through proxy when it is set.
class Dialer {
 public:
  Dialer(constant::TunnelPtr t, std::string proxy) : t_(std::move(t)), proxy_(std::move(proxy)) {}
  errors::Result<net::ConnPtr> DialContext(std::string_view network, std::string_view destination) const;
  errors::Result<net::PacketConnPtr> ListenPacket(std::string_view destination) const;

 private:
  constant::TunnelPtr t_;
  std::string proxy_;
};

// The stream multiplexer's reserved destination name.
inline constexpr std::string_view kMuxDestinationHost = "sp.mux.sing-box.arpa";
// Mux.Cool's reserved name, as v2ray-style clients dial it over any protocol.
inline constexpr std::string_view kMuxCoolHost = "v1.mux.cool";

}  // namespace ostrel::listener::inbound
