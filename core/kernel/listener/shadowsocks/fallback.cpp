/*
 * Runs a Shadowsocks server for ciphers taken from the general registry. New checks the cipher,
 * handler and obfs settings first and opens sockets last, so a bad setting binds nothing. A TCP
 * connection goes from the stream server through Serve to HandleConn, which decrypts it, reads its
 * target and gives it to the handler; UDP sockets share the same cipher and handler.
 */
#include "core/kernel/listener/shadowsocks/fallback.hpp"


namespace ostrel::listener::shadowsocks {

namespace ss = transport::shadowsocks;

errors::Result<std::shared_ptr<FallbackListener>> FallbackListener::New(const ShadowsocksServer& config,
                                                                          constant::TunnelPtr tunnel,
                                                                          Additions additions) {
  auto [cipher, err] = ss::PickCipher(config.Cipher, {}, config.Password);
  if (err) return {nullptr, err};
  inbound::ListenerConfig hc;
  hc.Tunnel = tunnel;
  hc.Type = constant::Type::SHADOWSOCKS;
  hc.Additions = additions;
  auto [handler, herr] = inbound::ListenerHandler::New(std::move(hc));
  if (herr) return {nullptr, herr};
  std::shared_ptr<FallbackListener> l(new FallbackListener());
  l->config_ = config;
  l->cipher_ = cipher;
  // One filter serves all TCP connections of this listener, whichever address they came in on.
  l->filter_ = std::make_shared<ss::SaltFilter>();
  l->handler_ = std::move(handler);
  auto [obfs, oerr] = SimpleObfsOf(config);
  if (oerr) return {nullptr, oerr};
  l->simpleObfs_ = obfs;
  // The sockets hold the listener weakly, so dropping it still closes them.
  std::weak_ptr<FallbackListener> weak = l;
  inbound::StreamServer::Handler serve = [weak](net::ConnPtr c) -> Task<void> {
    return Serve(weak.lock(), std::move(c));
  };
  l->server_ = std::make_shared<inbound::StreamServer>(inbound::Security{}, "", "", std::move(serve));
  for (const std::string& addr : ListenAddrs(config.Listen)) {
    if (config.UDP) {
      auto [u, uerr] = UDPListener::New(addr, cipher, l->handler_);
      // A failure on a later address closes the sockets already opened for earlier ones.
      if (uerr) {
        l->Close();
        return {nullptr, uerr};
      }
      l->udpListeners_.push_back(u);
    }
    if (Error terr = l->server_->Open(addr)) {
      l->Close();
      return {nullptr, terr};
    }
  }
  return {l, {}};
}

FallbackListener::~FallbackListener() { Close(); }

void FallbackListener::Close() {
  // The server is still null when New gives up on the obfs setting and the half-built listener is
  // destroyed.
  if (server_) server_->Close();
  for (auto& u : udpListeners_) u->Close();
}

std::vector<net::Addr> FallbackListener::AddrList() const {
  std::vector<net::Addr> out = server_ ? server_->AddrList() : std::vector<net::Addr>{};
  for (const auto& u : udpListeners_) out.push_back(u->LocalAddr());
  return out;
}

Task<void> FallbackListener::Serve(std::shared_ptr<FallbackListener> self, net::ConnPtr conn) {
  // The listener may be gone by the time a connection arrives; nobody else would close the
  // connection then.
  if (!self) {
    conn->Close();
    co_return;
  }
  co_await self->HandleConn(std::move(conn));
}

Task<void> FallbackListener::HandleConn(net::ConnPtr conn) {
  // Keeps the listener alive while the coroutine is suspended, since its members are used again
  // afterwards.
  auto self = shared_from_this();
  OpenedStream s = co_await OpenServerStream(std::move(conn), simpleObfs_, cipher_, filter_);
  if (!s.conn) co_return;
  co_await handler_->HandleSocket(s.target, std::move(s.conn), {});
}

}  // namespace ostrel::listener::shadowsocks
