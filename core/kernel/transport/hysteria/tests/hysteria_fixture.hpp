// Loopback QUIC servers and client sockets for the Hysteria tests.
#pragma once

#include <boost/asio/ip/udp.hpp>

#include "core/kernel/common/net/socket.hpp"
#include "core/kernel/transport/hysteria/common.hpp"
#include "core/kernel/transport/quic/endpoint.hpp"
#include "core/kernel/transport/quic/tests/quic_fixture.hpp"

namespace ostrel::transport::hysteria::test {

namespace ip = boost::asio::ip;

// Port 0 lets the system pick a free port, so callers read the real one back through LocalAddr().
// A failed bind gives null instead of an error.
inline net::PacketConnPtr Udp(std::uint16_t port = 0) {
  auto [u, err] = net::ListenUdp(rt::NewStrand(), ip::udp::endpoint(ip::make_address("127.0.0.1"), port));
  if (err) return nullptr;
  return u;
}

// Shared by both ends: Listen takes it by default and DialLoopback passes it. A non-zero
// maxDatagramFrameSize is what announces QUIC datagram support to the peer, and the handshake
// limit keeps a dial to a mute server from hanging a test.
inline quic::Config DatagramConfig() {
  quic::Config c;
  c.maxDatagramFrameSize = 65535;
  c.handshakeTimeoutMs = 3000;
  return c;
}

inline net::PacketConnPtr Obfs(net::PacketConnPtr pc, ObfuscatorPtr o) {
  if (!o) return pc;
  return std::make_shared<ObfsPacketConn>(std::move(pc), std::move(o));
}

inline std::shared_ptr<quic::QuicListener> Listen(std::vector<std::string> alpn, ObfuscatorPtr obfs = nullptr,
                                                  net::PacketConnPtr socket = nullptr,
                                                  std::vector<tls13::EchKey> echKeys = {},
                                                  quic::Config cfg = DatagramConfig()) {
  // A null socket means a fresh loopback one. The lambda holds its own copy of echKeys because the
  // TLS options call it after this function has returned.
  quic::ListenerOptions o;
  if (!echKeys.empty()) o.tls.echKeys = [echKeys] { return echKeys; };
  o.cfg = cfg;
  o.tls.certFile = quic::test::TestCert().cert;
  o.tls.keyFile = quic::test::TestCert().key;
  o.tls.alpn = std::move(alpn);
  auto [l, err] = quic::QuicListener::Listen(Obfs(socket ? socket : Udp(), std::move(obfs)), o);
  return l;
}

inline Task<errors::Result<quic::QuicConnPtr>> DialLoopback(net::Addr to, std::vector<std::string> alpn,
                                                             ObfuscatorPtr obfs = nullptr) {
  co_return co_await quic::Dial(Obfs(Udp(), std::move(obfs)), to, quic::test::ClientTls(std::move(alpn)),
                                DatagramConfig(), false);
}

// The shift by 7 breaks the 256-byte period of the product: v[0] is 7, while v[256] is 7 ^ 2 = 5,
// so a block that is lost, repeated or moved shows up in a comparison.
inline std::vector<std::uint8_t> Pattern(std::size_t n, unsigned seed = 7) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>((i * 131 + seed) ^ (i >> 7));
  return v;
}

// Echoes a stream until its end.
inline Task<void> EchoStream(net::ConnPtr s) {
  std::vector<std::byte> buf(65536);
  for (;;) {
    auto [n, err] = co_await s->Read(buf);
    // Bytes that arrive together with an error are echoed before the error ends the loop.
    if (n) {
      auto w = co_await s->Write(std::span(buf.data(), n));
      if (w.err()) break;
    }
    if (err) break;
  }
  // Closing only the write side lets the peer read the whole echo up to its end; a connection
  // without half-close is closed outright.
  if (auto* h = dynamic_cast<net::HalfCloser*>(s.get())) (void)h->CloseWrite();
  else s->Close();
}

// Sends each datagram back as coming from its destination.
inline Task<void> EchoPackets(net::PacketConnPtr pc) {
  std::vector<std::byte> buf(65536);
  for (;;) {
    auto r = co_await pc->ReadFrom(buf);
    if (r.err) break;
    co_await pc->WriteTo(std::span(buf.data(), r.n), r.addr);
  }
  pc->Close();
}

// Writes data, half-closes and reads everything back.
inline Task<errors::Result<std::vector<std::uint8_t>>> RoundTrip(net::ConnPtr s, std::vector<std::uint8_t> data) {
  auto w = co_await s->Write(std::as_bytes(std::span(data)));
  if (w.err()) co_return w.err();
  if (auto* h = dynamic_cast<net::HalfCloser*>(s.get())) (void)h->CloseWrite();
  std::vector<std::uint8_t> got;
  std::vector<std::byte> buf(65536);
  // Stops once the expected count has arrived, without waiting for the end of the stream. An early
  // end is not reported: the result is then shorter with an empty error, so callers must compare
  // the contents.
  while (got.size() < data.size()) {
    auto [n, err] = co_await s->Read(buf);
    auto* b = reinterpret_cast<const std::uint8_t*>(buf.data());
    got.insert(got.end(), b, b + n);
    if (err) break;
  }
  s->Close();
  co_return errors::Result<std::vector<std::uint8_t>>(std::move(got), Error{});
}

}  // namespace ostrel::transport::hysteria::test
