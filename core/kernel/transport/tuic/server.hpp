// The TUIC server: QUIC connections on one UDP socket, versions 4 and 5 told
// apart by the first byte of every stream and datagram. Nothing reaches the
// callbacks before the version's authentication succeeded; work that
// arrives before then waits, up to a bound, and a connection that does not
// authenticate in time is closed.
#pragma once

#include <array>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/kernel/transport/tuic/tuic.hpp"

namespace ostrel::transport::tuic {

struct ServerOption {
  // Takes over one relayed stream to a target in SOCKS form; user is the
  // version 5 user's UUID text, empty for version 4. An error closes it.
  std::function<Error(net::ConnPtr conn, std::vector<std::uint8_t> target, std::string user)> HandleTcpFn;
  // One new UDP association: reading pc gives the client's datagrams with
  // their targets, writing it sends replies. peer is the client's address.
  std::function<void(net::PacketConnPtr pc, net::Addr peer, std::string user)> HandleUdpFn;
  quic::TlsServerConfig Tls;
  quic::Config Quic;
  std::vector<std::array<std::uint8_t, 32>> Tokens;               // v4; non-empty enables it
  std::map<std::array<std::uint8_t, 16>, std::string> Users;       // v5; non-empty enables it
  std::string CongestionController;
  std::int64_t CWND = 32;
  std::string BBRProfile;
  Duration AuthenticationTimeout = std::chrono::seconds(1);
  std::size_t MaxUdpRelayPacketSize = 1373;
  // Streams and datagrams of one connection that may wait for their
  // version's authentication at once; beyond it they are dropped.
  std::size_t MaxPreAuth = 64;
  // UDP associations of one connection.
  std::size_t MaxAssociations = 1024;
};
using ServerOptionPtr = std::shared_ptr<const ServerOption>;

class Server : public std::enable_shared_from_this<Server> {
 public:
  static errors::Result<std::shared_ptr<Server>> New(ServerOption opt, net::PacketConnPtr socket);
  // The accept loop; returns once accepting fails (after Close).
  Task<Error> Serve();
  // Closes the QUIC listener; always succeeds.
  void Close();
  net::Addr LocalAddr() const { return listener_->LocalAddr(); }
  std::size_t Connections() const { return listener_->Connections(); }

 private:
  ServerOptionPtr opt_;
  std::shared_ptr<quic::QuicListener> listener_;
};
using ServerPtr = std::shared_ptr<Server>;

}  // namespace ostrel::transport::tuic
