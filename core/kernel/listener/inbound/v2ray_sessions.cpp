/*
 * Splits a Mux.Cool connection into separate tasks, one per session. ServeMuxCool supplies two
 * callbacks, and each spawns a helper that hands its stream or packet flow to the handler.
 * PacketSession picks the packet reader for a single UDP request.
 */
#include "core/kernel/listener/inbound/v2ray_sessions.hpp"

#include "core/kernel/transport/vless/xudp.hpp"

namespace ostrel::listener::inbound {

namespace {

// The shared pointer is taken by value, so the additions live in the coroutine frame until the
// session ends.
Task<void> ServeSession(ListenerHandlerPtr handler, net::PacketConnPtr pc, net::Addr peer,
                        std::shared_ptr<const Additions> additions) {
  co_await handler->NewPacketConnection(std::move(pc), std::move(peer), *additions);
}

Task<void> ServeStream(ListenerHandlerPtr handler, net::ConnPtr stream, transport::socks5::Addr target,
                       std::shared_ptr<const Additions> additions) {
  co_await handler->HandleSocket(target, std::move(stream), *additions);
}

}  // namespace

net::PacketConnPtr PacketSession(net::PacketConnPtr framed, const transport::socks5::Addr& target) {
  if (target == transport::vless::PacketAddrTarget())
    return std::make_shared<transport::vless::PacketAddrConn>(std::move(framed));
  return framed;
}

Task<void> ServeMuxCool(ListenerHandlerPtr handler, net::ConnPtr conn, net::Addr peer, Additions additions) {
  auto shared = std::make_shared<const Additions>(std::move(additions));
  transport::vless::MuxUDPHandler udp = [handler, peer, shared](net::PacketConnPtr session) {
    rt::Spawn(rt::NewStrand(), ServeSession(handler, std::move(session), peer, shared), "mux.cool udp");
  };
  transport::vless::MuxTCPHandler tcp = [handler, shared](net::ConnPtr stream, transport::socks5::Addr target) {
    rt::Spawn(rt::NewStrand(), ServeStream(handler, std::move(stream), std::move(target), shared), "mux.cool stream");
  };
  // Waits for the whole connection. The spawned tasks run on their own strands and may outlast it,
  // so they hold their own copies of handler and shared.
  co_await transport::vless::ServeMuxCool(conn, std::move(udp), std::move(tcp));
  conn->Close();
}

}  // namespace ostrel::listener::inbound
