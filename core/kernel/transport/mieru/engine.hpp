// The mieru client and server engines over underlays. A client keeps a few
// underlays to its server and opens one session per proxied stream, whose
// first bytes are a SOCKS5-style request (version 5, command, reserved byte,
// address); the server answers each with a SOCKS5-style reply. A UDP
// association carries datagrams on its session as a 2-byte length and a
// SOCKS5 UDP datagram.
#pragma once

#include <boost/asio/ip/address.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/kernel/common/net/conn.hpp"
#include "core/kernel/common/queue/chan.hpp"
#include "core/kernel/common/runtime/context.hpp"
#include "core/kernel/transport/addr/socks.hpp"
#include "core/kernel/transport/mieru/udp_underlay.hpp"
#include "core/kernel/transport/mieru/underlay.hpp"

namespace ostrel::transport::mieru {

enum class TransportProtocol { TCP, UDP };
// The numbers are the profile's.
enum class MultiplexingLevel : int { Default = 0, Off = 1, Low = 2, Middle = 3, High = 4 };
enum class HandshakeMode : int { Default = 0, Standard = 1, NoWait = 2 };

// The traffic pattern (shaping.hpp) from its text: standard Base64 of its
// binary message (protobuf wire form).
errors::Result<TrafficPattern> DecodeTrafficPattern(std::string_view text);
Error ValidateTrafficPattern(const TrafficPattern& p);
// A configured pattern text decodes and is valid; an empty text sets none.
Error CheckTrafficPattern(const std::string& text);

struct PortBinding {
  int port = 0;
  std::string portRange;  // "begin-end"; used when port is 0
  TransportProtocol protocol = TransportProtocol::TCP;
};

struct ServerEndpoint {
  std::string ipAddress;
  std::string domainName;
  std::vector<PortBinding> portBindings;
};

struct ClientProfile {
  std::string profileName;
  std::string user;
  std::string password;
  std::vector<ServerEndpoint> servers;
  MultiplexingLevel multiplexing = MultiplexingLevel::Default;
  HandshakeMode handshakeMode = HandshakeMode::Default;
  std::optional<TrafficPattern> trafficPattern;
};

// A stream to "host:port" (network "tcp").
using StreamDialer = std::function<Task<errors::Result<net::ConnPtr>>(ContextPtr, std::string network, std::string address)>;
// A UDP socket aimed at "ip:port".
using PacketDialer =
    std::function<Task<errors::Result<net::PacketConnPtr>>(ContextPtr, std::string network, std::string local, std::string remote)>;
using HostResolver = std::function<Task<errors::Result<boost::asio::ip::address>>(ContextPtr, std::string host)>;

struct ClientConfig {
  ClientProfile profile;
  // The server's host goes to the dialer unresolved.
  bool bypassDNS = false;
  StreamDialer dialer;
  PacketDialer packetDialer;
  HostResolver resolver;
};

// Where a session goes.
struct NetAddrSpec {
  std::string network;  // "tcp", "udp", "all" or "invalid"
  std::string fqdn;
  std::vector<std::uint8_t> ip;  // 4 or 16 bytes, or none
  std::uint16_t port = 0;
  std::string String() const;
  socks5::Addr SocksAddr() const;
};

// Sessions a level lets one underlay carry at once.
std::size_t SessionsPerUnderlay(MultiplexingLevel l);

class Client {
 public:
  Error Store(ClientConfig c);
  errors::Result<ClientConfig> Load() const;
  Error Start();
  Error Stop();
  bool IsRunning() const;
  // A session to dst, its request answered (or, without waiting, answered
  // before its first read).
  Task<errors::Result<net::ConnPtr>> DialContext(ContextPtr ctx, NetAddrSpec dst);
  std::size_t UnderlayCount();
  // The open underlays (tests).
  std::vector<CarrierPtr> Underlays();

 private:
  // An underlay and the dials that picked it but have not opened their
  // session on it yet: they count as its sessions, so a concurrent dial
  // neither closes it as idle nor fills it past its share.
  struct Pooled {
    CarrierPtr carrier;
    std::size_t opening = 0;
    std::size_t Load() const { return carrier->SessionCount() + opening; }
  };
  Task<errors::Result<CarrierPtr>> underlay(ContextPtr ctx);
  void opened(const CarrierPtr& u);

  mutable std::mutex mu_;
  std::optional<ClientConfig> config_;
  bool running_ = false;
  std::vector<Pooled> underlays_;
};

// What the server's sockets are opened with.
using ListenFunc = std::function<errors::Result<net::ListenerPtr>(ContextPtr, std::string network, std::string address)>;
using ListenPacketFunc =
    std::function<errors::Result<net::PacketConnPtr>(ContextPtr, std::string network, std::string address)>;

struct ServerConfig {
  std::vector<PortBinding> portBindings;
  std::vector<std::pair<std::string, std::string>> users;
  TrafficPattern trafficPattern;
  bool userHintIsMandatory = false;
  // The host every binding listens on.
  std::string listenHost;
  ListenFunc listen;
  ListenPacketFunc listenPacket;  // for UDP bindings
};

// One proxied request the server took.
struct Request {
  net::ConnPtr conn;
  std::string user;
  std::uint8_t command = 0;
  socks5::Addr destination;
};

class Server : public std::enable_shared_from_this<Server> {
 public:
  Error Store(ServerConfig c);
  Error Start();
  Error Stop();
  bool IsRunning() const;
  // The next request; an error once the server has stopped.
  Task<errors::Result<Request>> Accept();
  std::vector<net::Addr> Addrs() const;

 private:
  static Task<void> acceptLoop(std::weak_ptr<Server> weak, net::ListenerPtr l, ServerParams params);
  // One UDP socket: its peers' datagrams go to their underlays; a datagram
  // from a new peer must open a session, with a fresh timestamp and nonce.
  static Task<void> packetLoop(std::weak_ptr<Server> weak, net::PacketConnPtr pc, ServerParams params);
  static Task<void> readRequest(std::shared_ptr<queue::Chan<Request>> ch, SessionPtr s, std::string user);

  mutable std::mutex mu_;
  std::optional<ServerConfig> config_;
  bool running_ = false;
  std::vector<net::ListenerPtr> listeners_;
  std::vector<net::PacketConnPtr> packetConns_;
  std::shared_ptr<queue::Chan<Request>> requests_;
  std::shared_ptr<ReplayCache> replay_ = std::make_shared<ReplayCache>();
};

// The SOCKS5-style reply: version 5, code, reserved, IPv4 0.0.0.0 port 0.
Task<Error> WriteReply(net::Conn& c, std::uint8_t code);
// The request bytes of a session.
std::vector<std::uint8_t> EncodeRequest(std::uint8_t command, const socks5::Addr& dst);

// Datagrams on a session: each read gives the datagram's address (its
// destination at the server, its source at the client) and each write
// names it.
net::PacketConnPtr NewPacketStream(net::ConnPtr conn);

}  // namespace ostrel::transport::mieru
