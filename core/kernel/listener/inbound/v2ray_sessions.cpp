#include "core/kernel/listener/inbound/v2ray_sessions.hpp"

#include "core/kernel/transport/vless/xudp.hpp"

namespace ostrel::listener::inbound {

namespace {

Task<void> ServeSession(ListenerHandlerPtr handler, net::PacketConnPtr pc, net::Addr peer,
                        std::shared_ptr<const Additions> additions) {
  co_await handler->NewPacketConnection(std::move(pc), std::move(peer), *additions);
}

}  // namespace

net::PacketConnPtr PacketSession(net::PacketConnPtr framed, const socks5::Addr& target) {
  if (target.String() == std::string(vless::PacketAddrDomain) + ":" + std::to_string(vless::PacketAddrPort))
    return std::make_shared<vless::PacketAddrConn>(std::move(framed));
  return framed;
}

Task<void> ServeMuxCool(ListenerHandlerPtr handler, net::ConnPtr conn, net::Addr peer, Additions additions) {
  auto shared = std::make_shared<const Additions>(std::move(additions));
  vless::MuxUDPHandler udp = [handler, peer, shared](net::PacketConnPtr session) {
    rt::Spawn(rt::NewStrand(), ServeSession(handler, std::move(session), peer, shared), "mux.cool udp");
  };
  co_await vless::ServeMuxCool(conn, std::move(udp));
  conn->Close();
}

}  // namespace ostrel::listener::inbound
