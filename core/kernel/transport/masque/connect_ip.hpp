// The CONNECT-IP client: an IP tunnel over one HTTP/3 request whose packets
// travel in HTTP datagrams, or over one HTTP/2 request whose packets travel
// in DATAGRAM capsules on the stream; and the TLS pieces of the service: a
// client certificate made from the user's key and a pinned server key.
#pragma once

#include <openssl/evp.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/kernel/common/runtime/context.hpp"
#include "core/kernel/transport/http/h2.hpp"
#include "core/kernel/transport/http/notifier.hpp"
#include "core/kernel/transport/masque/capsule.hpp"
#include "core/kernel/transport/quic/endpoint.hpp"

namespace ostrel::transport::masque {

namespace h2 = transport::http::h2;

using PacketResult = errors::Result<std::vector<std::uint8_t>>;
using Packets = std::vector<std::vector<std::uint8_t>>;
using PacketsResult = errors::Result<Packets>;

// Packets for one writer, in order: the packet that finds the writer idle
// starts it, and the writer takes everything queued meanwhile at once.
class PacketQueue {
 public:
  explicit PacketQueue(std::size_t cap) : cap_(cap) {}
  // True when the caller must start the writer. A full queue drops p.
  bool Push(std::vector<std::uint8_t> p);
  // What is queued; empty when nothing is, and the writer then stops.
  Packets Take();
  // Drops what is queued; the writer stops.
  void Stop();

 private:
  std::mutex mu_;
  Packets q_;
  bool running_ = false;
  std::size_t cap_;
};

class IpConn {
 public:
  virtual ~IpConn() = default;
  // The next whole IP packet from the tunnel.
  virtual Task<PacketResult> ReadPacket() = 0;
  // Sends one packet; gives a packet for the local stack in reply (empty:
  // none). A packet that cannot be proxied is dropped without an error.
  virtual Task<PacketResult> WritePacket(std::vector<std::uint8_t> p) = 0;
  // Many packets in order, at the cost of one; the replies for the local
  // stack. An error means the tunnel cannot carry packets any more.
  virtual Task<PacketsResult> WritePackets(Packets ps);
  // Every packet that has arrived (at least one).
  virtual Task<PacketsResult> ReadPackets();
  virtual void Close() = 0;
  // What the server's capsules said so far.
  std::vector<AssignedAddress> Assigned() const;
  std::vector<IpRoute> Routes() const;

 protected:
  // A capsule other than DATAGRAM.
  void Note(const Capsule& c);
  mutable std::mutex noteMu_;
  std::vector<AssignedAddress> assigned_;
  std::vector<IpRoute> routes_;
};
using IpConnPtr = std::shared_ptr<IpConn>;

// Packets as DATAGRAM capsules on a request stream (HTTP/2).
class StreamIpConn final : public IpConn {
 public:
  explicit StreamIpConn(h2::StreamPtr st) : stream_(std::move(st)) {}
  ~StreamIpConn() override { Close(); }
  Task<PacketResult> ReadPacket() override;
  Task<PacketResult> WritePacket(std::vector<std::uint8_t> p) override;
  // All in one write to the stream.
  Task<PacketsResult> WritePackets(Packets ps) override;
  void Close() override;
  // One DATAGRAM capsule; capsules never interleave.
  Task<Error> SendDatagram(std::span<const std::uint8_t> payload);

 private:
  Error closedOr(const Error& e) const;
  // Whole capsules, written at once.
  Task<Error> WriteCapsules(std::vector<std::uint8_t> caps);
  h2::StreamPtr stream_;
  std::atomic<bool> closed_{false};
  std::mutex mu_;
  bool writing_ = false;
  transport::http::detail::NotifierPtr writable_ = std::make_shared<transport::http::detail::Notifier>();
};

// Packets in HTTP/3 datagrams of the request stream's QUIC connection;
// capsules on the stream are read alongside.
class DatagramIpConn final : public IpConn, public std::enable_shared_from_this<DatagramIpConn> {
 public:
  DatagramIpConn(quic::QuicConnPtr conn, h2::StreamPtr st, h2::SessionPtr session)
      : conn_(std::move(conn)), stream_(std::move(st)), session_(std::move(session)) {}
  ~DatagramIpConn() override { Close(); }
  // Starts reading the stream's capsules.
  void Start();
  Task<PacketResult> ReadPacket() override;
  Task<PacketResult> WritePacket(std::vector<std::uint8_t> p) override;
  Task<PacketsResult> WritePackets(Packets ps) override;
  Task<PacketsResult> ReadPackets() override;
  void Close() override;
  const h2::StreamPtr& Stream() const { return stream_; }

 private:
  static Task<void> ReadCapsules(std::weak_ptr<DatagramIpConn> weak, h2::StreamPtr st);
  quic::QuicConnPtr conn_;
  h2::StreamPtr stream_;
  h2::SessionPtr session_;
  std::atomic<bool> closed_{false};
};

// "https://host[:port]/path" without template variables.
struct TunnelUri {
  std::string scheme, authority, path;
};
errors::Result<TunnelUri> ParseUri(std::string_view uri);

// HTTP/2: a CONNECT on a session of its own (prior knowledge over TLS).
Task<errors::Result<IpConnPtr>> ConnectTunnelH2(ContextPtr ctx, h2::SessionPtr session, std::string uri);
// HTTP/3 on an established QUIC connection (datagrams on).
struct Tunnel3 {
  h2::SessionPtr session;
  IpConnPtr conn;
};
Task<errors::Result<Tunnel3>> ConnectTunnel(ContextPtr ctx, quic::QuicConnPtr conn, std::string uri);

// The service's refusal of our certificate reads as an access-denied alert.
Error LoginError(const Error& e);

// Keys: the user's SEC 1 private key and the service's PKIX public key, both
// standard Base64.
using PKeyPtr = std::shared_ptr<EVP_PKEY>;
errors::Result<PKeyPtr> ParsePrivateKey(std::string_view b64);
errors::Result<PKeyPtr> ParsePublicKey(std::string_view b64);

struct ClientCert {
  std::string certDer, keyDer;  // DER certificate, PKCS #8 DER key
  std::string certPem, keyPem;
};
// A self-signed certificate of the key: serial 0, empty names, valid for 24
// hours from now.
errors::Result<ClientCert> GenerateCert(EVP_PKEY* key);
// Every certificate the server sent must carry the pinned key.
Error CheckPinnedKey(const std::vector<std::string>& derChain, EVP_PKEY* pinned);

}  // namespace ostrel::transport::masque
