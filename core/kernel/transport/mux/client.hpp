// The multiplexing client an outbound wrapper uses: underlying connections
// opened on demand through a dial function, each starting with a session
// header (version, protocol; version 1 adds the padding flag), streams
// placed by the connection settings, each stream starting with its request
// (flags, destination as a SOCKS address) and answered by a status byte.
// UDP rides a stream of its own in the packet-address form (each datagram:
// SOCKS address, length, payload). The server half accepts the same.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/kernel/common/queue/async_mutex.hpp"
#include "core/kernel/common/runtime/context.hpp"
#include "core/kernel/transport/mux/brutal.hpp"
#include "core/kernel/transport/mux/mux.hpp"

namespace ostrel::transport::mux {

struct ClientOptions {
  std::string protocol;  // "smux", "yamux", "h2mux"; empty: h2mux
  int maxConnections = 0;
  int minStreams = 0;
  int maxStreams = 0;
  bool padding = false;
  BrutalOptions brutal;
};

struct DialConnResult {
  net::ConnPtr conn;
  Error err;
};
using DialFunc = std::function<Task<DialConnResult>(ContextPtr)>;

// The protocol byte of the session header; -1 for an unknown name.
int ProtocolNumber(const std::string& name);

// Stream request flags.
inline constexpr std::uint16_t kFlagUDP = 1, kFlagAddr = 2;

class Client : public std::enable_shared_from_this<Client> {
 public:
  // "unknown protocol: <name>", or the Brutal rates' error.
  static errors::Result<std::shared_ptr<Client>> New(ClientOptions o, DialFunc dial);

  // A stream to the destination (SOCKS address bytes); the server's answer
  // is read at the first read.
  Task<DialConnResult> DialStream(ContextPtr ctx, std::vector<std::uint8_t> socksAddr);
  // A UDP association in the packet-address form; dest goes into the
  // request. The status is read before the first datagram.
  Task<errors::Result<net::PacketConnPtr>> ListenPacket(ContextPtr ctx, net::Addr dest);
  // Closes every connection and stream.
  void Reset();
  std::size_t Connections();

 private:
  struct Conn {
    SessionPtr session;
    net::ConnPtr conn;
  };
  // The session a new stream goes to, null when a new connection is due.
  SessionPtr pick();
  Task<errors::Result<SessionPtr>> openSession(ContextPtr ctx);
  // A stream carrying request (flags, destination) as its first bytes.
  Task<DialConnResult> openStream(ContextPtr ctx, std::uint16_t flags, const std::vector<std::uint8_t>& socksAddr);
  // The rate exchange on a fresh session; a refusal leaves the session in
  // use without Brutal.
  Task<Error> exchangeBrutal(const SessionPtr& s, net::Conn& raw);

  ClientOptions o_;
  DialFunc dial_;
  int proto_ = 2;
  std::mutex mu_;
  std::vector<Conn> conns_;
  // Placing a stream and opening a connection for it happen one at a time,
  // so concurrent streams see each other's connections.
  std::unique_ptr<queue::AsyncMutex> placeMu_ = std::make_unique<queue::AsyncMutex>();
};

// The server half: reads the session header of conn, then hands every
// stream with its destination to handler; the handler answers with
// Accept(stream) / Refuse(stream, why) before relaying. UDP streams are
// accepted here and handed to packets as packet connections whose
// datagrams name their destinations (or all go to the request's, in the
// form without addresses); without packets they are refused.
using StreamHandler = std::function<Task<void>(net::ConnPtr stream, std::vector<std::uint8_t> socksAddr)>;
using PacketHandler = std::function<Task<void>(net::PacketConnPtr pc)>;
struct ServerOptions {
  bool padding = false;  // refuse sessions that do not pad
  BrutalOptions brutal;
};
Task<Error> ServeConn(net::ConnPtr conn, StreamHandler handler, ServerOptions o = {}, PacketHandler packets = {});
// The server's end of a UDP stream whose request was read: datagrams that
// name their destinations, or, with dest, all to and from dest.
net::PacketConnPtr NewDatagramStream(net::ConnPtr stream, std::optional<net::Addr> dest);
Task<Error> AcceptStream(net::Conn& stream);
Task<Error> RefuseStream(net::Conn& stream, std::string why);

}  // namespace ostrel::transport::mux
