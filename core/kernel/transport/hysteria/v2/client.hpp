// The Hysteria 2 client: one QUIC connection at a time, authenticated over
// HTTP/3, one stream per TCP connection and UDP sessions in datagrams. It
// connects on first use and again after the connection has ended.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "core/kernel/common/net/packet/async.hpp"
#include "core/kernel/transport/http/h3.hpp"
#include "core/kernel/transport/hysteria/common.hpp"
#include "core/kernel/transport/hysteria/v2/protocol.hpp"
#include "core/kernel/transport/quic/endpoint.hpp"

namespace ostrel::transport::hysteria2 {

// "host:port" text to an address (a host name stays a name).
net::Addr AddrFromText(std::string_view text, std::string network = "udp");

struct ClientConfig {
  std::string password;
  std::uint64_t sendBps = 0;  // 0: unknown, the client asks for BBR
  std::uint64_t recvBps = 0;
  std::size_t udpMtu = 1197;  // largest datagram sent before fragmenting
  // Opens a fresh QUIC connection to the server (sockets, obfuscation and
  // hopping are the caller's).
  std::function<Task<errors::Result<quic::QuicConnPtr>>()> dial;
  // Installs BBR when the rates leave the choice to the client.
  std::function<void(quic::QuicConn&)> bbr;
};

class Client;

// One UDP session: datagrams to any destination, replies from any source.
class UdpSession final : public net::PacketConn {
 public:
  ~UdpSession() override;
  Task<net::PacketReadResult> ReadFrom(std::span<std::byte> p) override;
  Task<IoResult> WriteTo(std::span<const std::byte> p, const net::Addr& to) override;
  void Close() override;
  net::Addr LocalAddr() const override { return conn_->LocalAddr(); }
  Error SetReadDeadline(TimePoint) override { return {}; }
  Error SetWriteDeadline(TimePoint) override { return {}; }
  std::uint32_t Id() const { return id_; }

 private:
  friend class Client;
  struct Conn;
  UdpSession(std::shared_ptr<Conn> c, std::uint32_t id) : c_(std::move(c)), id_(id), queue_(1024) {}
  std::shared_ptr<Conn> c_;
  quic::QuicConnPtr conn_;
  std::uint32_t id_;
  std::size_t mtu_ = 1197;
  hysteria::MessageQueue<UdpMessage> queue_;
};

class Client : public std::enable_shared_from_this<Client> {
 public:
  static std::shared_ptr<Client> New(ClientConfig cfg);
  ~Client();
  // A stream to address ("host:port") once the server has accepted it.
  Task<errors::Result<net::ConnPtr>> DialTCP(std::string address);
  Task<errors::Result<std::shared_ptr<UdpSession>>> ListenUDP();
  void Close();
  // The rate Brutal sends at (0: BBR), once connected.
  std::uint64_t SendRate() const { return sendRate_; }
  bool ServerUDP() const { return serverUdp_; }
  // Whether the current connection has been seen to end (tests).
  bool ConnectionEnded();

 private:
  explicit Client(ClientConfig cfg) : cfg_(std::move(cfg)) {}
  Task<errors::Result<std::shared_ptr<UdpSession::Conn>>> Connected();
  Task<errors::Result<std::shared_ptr<UdpSession::Conn>>> Connect();
  static Task<void> ReceiveLoop(std::shared_ptr<UdpSession::Conn> c);

  ClientConfig cfg_;
  packet::AsyncMutex mu_;
  std::mutex stateMu_;
  std::shared_ptr<UdpSession::Conn> cur_;
  bool closed_ = false;
  std::atomic<std::uint64_t> sendRate_{0};
  std::atomic<bool> serverUdp_{false};
  std::uint32_t nextSession_ = 1;
};
using ClientPtr = std::shared_ptr<Client>;

// The connection state UDP sessions share with their client.
struct UdpSession::Conn {
  quic::QuicConnPtr quic;
  std::shared_ptr<transport::http3::Client> h3;
  std::mutex mu;
  std::map<std::uint32_t, std::weak_ptr<UdpSession>> sessions;
  Defragger defrag;  // used by the receive loop only
  std::atomic<bool> ended{false};  // its datagrams stopped: the connection is over
};

}  // namespace ostrel::transport::hysteria2
