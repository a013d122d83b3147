// The Hysteria v1 client: at most one QUIC connection at a time, opened on
// first use after a hello exchange on its first stream; one stream per TCP
// connection and per UDP session, UDP payloads in datagrams.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "core/kernel/transport/hysteria/protocol.hpp"
#include "core/kernel/transport/quic/congestion/controller.hpp"
#include "core/kernel/transport/quic/endpoint.hpp"

namespace ostrel::transport::hysteria {

struct ClientConfig {
  std::uint64_t sendBps = 0, recvBps = 0;
  std::string auth;
  // A fresh QUIC connection (carrier, obfuscation and hopping are the
  // caller's).
  std::function<Task<errors::Result<quic::QuicConnPtr>>()> dial;
  // The controller for the rate the server's hello gives; none keeps the
  // connection's own.
  std::function<quic::congestion::ControllerPtr(std::uint64_t bps)> congestion;
  bool fastOpen = false;
  Duration helloTimeout = std::chrono::seconds(10);
};

class UdpConn;

class Client : public std::enable_shared_from_this<Client> {
 public:
  static std::shared_ptr<Client> New(ClientConfig cfg);
  ~Client();
  Task<errors::Result<net::ConnPtr>> DialTCP(std::string host, std::uint16_t port);
  Task<errors::Result<std::shared_ptr<UdpConn>>> DialUDP();
  void Close();
  // Connections made so far (tests).
  int Connects() const { return connects_; }
  // Whether the current connection has been seen to end (tests).
  bool ConnectionEnded();

  struct Session;

 private:
  explicit Client(ClientConfig cfg) : cfg_(std::move(cfg)) {}
  Task<errors::Result<std::shared_ptr<Session>>> Connect();
  Task<errors::Result<std::pair<std::shared_ptr<Session>, std::shared_ptr<quic::QuicStream>>>> OpenStream();
  static Task<void> ReceiveLoop(std::shared_ptr<Session> s);

  ClientConfig cfg_;
  packet::AsyncMutex mu_;  // connecting and opening streams
  std::mutex stateMu_;     // the fields below
  std::shared_ptr<Session> cur_;
  bool closed_ = false;
  std::atomic<int> connects_{0};
};
using ClientPtr = std::shared_ptr<Client>;

// One UDP session; its stream is its lifeline, the payloads travel in
// datagrams.
class UdpConn final : public net::PacketConn {
 public:
  ~UdpConn() override;
  Task<net::PacketReadResult> ReadFrom(std::span<std::byte> p) override;
  Task<IoResult> WriteTo(std::span<const std::byte> p, const net::Addr& to) override;
  void Close() override;
  net::Addr LocalAddr() const override;
  Error SetReadDeadline(TimePoint) override { return {}; }
  Error SetWriteDeadline(TimePoint) override { return {}; }
  std::uint32_t Id() const { return id_; }

 private:
  friend class Client;
  UdpConn(std::shared_ptr<Client::Session> s, std::shared_ptr<quic::QuicStream> stream, std::uint32_t id)
      : s_(std::move(s)), stream_(std::move(stream)), id_(id), queue_(1024) {}
  static Task<void> Hold(std::shared_ptr<UdpConn> self);
  std::shared_ptr<Client::Session> s_;
  std::shared_ptr<quic::QuicStream> stream_;
  std::uint32_t id_;
  MessageQueue<UdpMessage> queue_;
};

struct Client::Session {
  quic::QuicConnPtr conn;
  std::shared_ptr<quic::QuicStream> control;
  std::mutex mu;
  std::map<std::uint32_t, std::weak_ptr<UdpConn>> sessions;
  Defragger<UdpMessage> defrag;
  std::atomic<bool> ended{false};  // its datagrams stopped: the connection is over
};

}  // namespace ostrel::transport::hysteria
