/*
 * Coroutine wrappers through which QUIC outbounds reach their server; both run under the
 * background context, so no caller's cancellation or deadline cuts them short.
 */
#include "core/kernel/adapter/outbound/quic_server.hpp"

namespace ostrel::outbound {

// Holding a by value keeps the dial options alive across the suspension.
Task<errors::Result<transport::quic::QuicConnPtr>> DialQuicServer(std::shared_ptr<const QuicServerDial> a) {
  auto [r, err] = co_await quicdial::DialQuic(Context::Background(), a->address, a->opts, a->pd, a->tls, a->cfg, false, a->trail);
  if (err) co_return err;
  co_return errors::Result<transport::quic::QuicConnPtr>(r.conn, Error{});
}

Task<errors::Result<net::PacketConnPtr>> OpenServerSocket(constant::DialerPtr d, constant::AddrPort rap) {
  auto [pc, err] = co_await d->ListenPacket(Context::Background(), "udp", "", rap);
  if (err) co_return err;
  co_return errors::Result<net::PacketConnPtr>(pc, Error{});
}

}  // namespace ostrel::outbound
