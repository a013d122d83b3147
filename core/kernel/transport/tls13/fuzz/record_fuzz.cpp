// libFuzzer entry for the engine's input side: the ClientHello parser, the
// server and the client handshakes reading a peer's byte stream through the
// record layer, the REALITY hello check, and the QUIC handshake of either
// side fed the peer's bytes by level. The first byte picks one.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "core/kernel/transport/fuzz/bytes_conn.hpp"
#include "core/kernel/transport/tls13/conn.hpp"
#include "core/kernel/transport/tls13/quic.hpp"
#include "core/kernel/transport/tls13/reality.hpp"

namespace tls13_record_fuzz {

using namespace ostrel;

// The input as the peer's byte stream is read in pieces of at most this, so
// the record layer meets short reads.
constexpr std::size_t kReadPiece = 13;

std::shared_ptr<const transport::tls13::ServerConfig> Server() {
  static const auto cfg = [] {
    auto c = std::make_shared<transport::tls13::ServerConfig>();
    transport::tls13::Bytes key(32, 1);
    c->certificate = transport::tls13::MakeRealityCertificate(key, "fuzz").value();
    c->forceScheme = transport::tls13::kEd25519;
    return c;
  }();
  return cfg;
}

Task<void> Handshake(std::string_view in, bool server) {
  auto inner = std::make_shared<fuzz::BytesConn>(std::string(in), kReadPiece);
  std::shared_ptr<transport::tls13::Conn> c;
  if (server) {
    c = transport::tls13::Conn::Server(inner, Server());
  } else {
    auto cfg = std::make_shared<transport::tls13::ClientConfig>();
    cfg->serverName = "fuzz.example";
    cfg->insecureSkipVerify = true;
    c = transport::tls13::Conn::Client(inner, cfg);
  }
  std::byte b[64];
  IoResult r = co_await c->Read(b);
  (void)r;
}

// The input as CRYPTO data: chunks of a level byte, a length byte and the
// bytes, until the handshake fails or the input ends.
void QuicHandshake(transport::tls13::ByteView in, bool server) {
  transport::tls13::QuicEvents ev;
  ev.peerParams = [](transport::tls13::ByteView) { return true; };
  std::unique_ptr<transport::tls13::QuicHandshake> h;
  if (server) {
    static const auto state = [] {
      transport::tls13::QuicServerSettings s;
      auto cert = std::make_shared<const transport::tls13::Certificate>(Server()->certificate);
      s.certificate = [cert] { return cert; };
      s.alpn = {"fuzz"};
      s.earlyData = true;
      s.requestClientCertificate = true;
      s.verifyClient = [](const std::vector<transport::tls13::Bytes>&) { return Error{}; };
      return std::make_shared<transport::tls13::QuicServerState>(std::move(s));
    }();
    h = transport::tls13::QuicHandshake::Server(state, {1}, ev);
  } else {
    transport::tls13::QuicClientSettings s;
    s.serverName = "fuzz.example";
    s.alpn = {"fuzz"};
    s.verify = [](const std::vector<transport::tls13::Bytes>&, const std::string&) { return Error{}; };
    h = transport::tls13::QuicHandshake::Client(std::move(s), ev);
    if (h->Start()) return;
  }
  while (in.size() >= 2) {
    auto level = static_cast<transport::tls13::QuicLevel>(in[0] % 4);
    std::size_t n = std::min<std::size_t>(in[1], in.size() - 2);
    if (h->Provide(level, in.subspan(2, n))) return;
    in = in.subspan(2 + n);
  }
}

}  // namespace tls13_record_fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tls13_record_fuzz;
  if (size == 0) return 0;
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  transport::tls13::ByteView bytes(data + 1, size - 1);
  switch (data[0] % 6) {
    case 0: {
      auto [h, err] = transport::tls13::ParseClientHello(bytes);
      (void)h;
      (void)err;
      break;
    }
    case 3: {
      transport::tls13::RealityServerConfig cfg;
      cfg.privateKey.fill(7);
      cfg.serverNames = {"fuzz.example"};
      (void)transport::tls13::CheckRealityHello(cfg, bytes);
      break;
    }
    case 4:
    case 5: QuicHandshake(bytes, data[0] % 6 == 4); break;
    default: {
      boost::asio::io_context ioc;
      boost::asio::co_spawn(ioc, Handshake(in, data[0] % 6 == 1), boost::asio::detached);
      ioc.run();
      break;
    }
  }
  return 0;
}
