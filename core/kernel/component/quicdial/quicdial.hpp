// QUIC dialing through the kernel's outbound dialer, and choosing a live
// connection's congestion controller by name.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/kernel/common/net/conn.hpp"
#include "core/kernel/common/runtime/context.hpp"
#include "core/kernel/component/dialer/dialer.hpp"
#include "core/kernel/component/loopback/detector.hpp"
#include "core/kernel/component/tls/config.hpp"
#include "core/kernel/component/tls/server.hpp"
#include "core/kernel/constant/metadata.hpp"
#include "core/kernel/transport/quic/endpoint.hpp"

namespace ostrel::quicdial {

// The source of a QUIC dial's socket.
class PacketDialer {
 public:
  virtual ~PacketDialer() = default;
  virtual Task<constant::ListenPacketResult> ListenPacket(ContextPtr ctx, std::string network, std::string address,
                                                          constant::AddrPort rAddrPort) = 0;
};
using PacketDialerPtr = std::shared_ptr<PacketDialer>;

// The QUIC connection with the socket beneath it, in the shape of a stream
// connection so that it can travel through the outbound dialer. Only Close
// and the addresses are meant to be used; reads, writes and deadlines are
// programming errors.
class QuicNetConn final : public net::Conn {
 public:
  QuicNetConn(transport::quic::QuicConnPtr conn, net::PacketConnPtr pc) : conn_(std::move(conn)), pc_(std::move(pc)) {}
  Task<IoResult> Read(std::span<std::byte>) override;
  Task<IoResult> Write(std::span<const std::byte>) override;
  void Close() override;
  net::Addr LocalAddr() const override { return conn_->LocalAddr(); }
  net::Addr RemoteAddr() const override { return conn_->RemoteAddr(); }
  Error SetDeadline(TimePoint) override;
  Error SetReadDeadline(TimePoint) override;
  Error SetWriteDeadline(TimePoint) override;
  const transport::quic::QuicConnPtr& conn() const { return conn_; }
  const net::PacketConnPtr& pc() const { return pc_; }

 private:
  transport::quic::QuicConnPtr conn_;
  net::PacketConnPtr pc_;
};

struct DialQuicResult {
  net::PacketConnPtr pc;
  transport::quic::QuicConnPtr conn;
};

// Dials address ("host:port") through a dialer made of the caller's options
// followed by a QUIC net dialer; each attempt gets its own socket from pd
// and its own single-use transport, which owns the socket. The socket is
// remembered by the route-loop check with the trail of the flows it carries
// (none: the check cannot tell a chain through it from a loop).
Task<errors::Result<DialQuicResult>> DialQuic(ContextPtr ctx, std::string address, std::vector<dialer::Option> opts,
                                               PacketDialerPtr pd, transport::quic::TlsClientConfig tls, transport::quic::Config cfg,
                                               bool early, loopback::TrailPtr trail = nullptr);

// An outbound's dialer as the source of QUIC sockets.
PacketDialerPtr PacketsOf(constant::DialerPtr dialer);

// QUIC's client TLS settings from the kernel's TLS configuration (completed
// by tls::GetTLSConfig): the server's chain goes through tls::VerifyPeerChain
// (roots with the added certificates, pins, skip-verify), the client
// certificate is the configuration's, the ALPN its NextProtos.
transport::quic::TlsClientConfig ClientTLS(tls::ConfigPtr cfg);

// A QUIC server's (or client's) certificate from a key pair loader; each
// handshake setup takes the pair in service then.
transport::quic::KeyPairSource KeyPairOf(tls::KeyPairLoaderPtr pair);

// A QUIC server's request for client certificates from the policy of a TLS
// server configuration: asked for unless none, demanded by the two
// "require" modes, and checked by the two checking ones as the TCP servers
// check them (tls::VerifyClientChain).
void SetClientAuth(transport::quic::TlsServerConfig& t, tls::ServerConfigPtr cfg);

// A QUIC server's ECH keys from an `ech-key` value (PEM, or a watched PEM
// file), as the TCP listeners load theirs. Empty text does nothing.
Error SetEchKey(transport::quic::TlsServerConfig& t, std::string_view text);

// Replaces the connection's controller by the one a configuration name
// stands for; w is the BBR initial window in packets (0: 32). Unknown names
// leave the connection's own controller.
void SetCongestionController(transport::quic::QuicConn& conn, std::string_view name, std::int64_t w, std::string_view bbrProfile);

}  // namespace ostrel::quicdial
