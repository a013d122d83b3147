/*
 * Supplies the parts of the packet-to-stream wrapper that do more than forward, and builds it over
 * the zero-copy form of the packet connection.
 */
#include "core/kernel/common/net/packet/bind.hpp"

#include "core/kernel/common/net/socket.hpp"

namespace ostrel::net {

// Each read takes one datagram; the sender's address in the result is dropped, so the reader
// cannot tell who sent it.
Task<IoResult> BindPacketConnImpl::Read(std::span<std::byte> p) {
  PacketReadResult r = co_await pc_->ReadFrom(p);
  co_return IoResult{r.n, std::move(r.err)};
}

Addr BindPacketConnImpl::LocalAddr() const {
  Addr a = pc_->LocalAddr();
  if (a.IsValid()) return a;
  return Addr::Udp(asio::ip::address_v4::any(), 0);
}

Executor BindPacketConnImpl::GetExecutor() const {
  if (auto* udp = FindCapability<UdpConn>(pc_.get())) return udp->GetExecutor();
  return Conn::GetExecutor();
}

ConnPtr NewBindPacketConn(PacketConnPtr conn, Addr peer) {
  return std::make_shared<BindPacketConnImpl>(packet::NewEnhancePacketConn(std::move(conn)), std::move(peer));
}

Addr NewCustomAddr(std::string network, std::string text, Addr raw) {
  return Addr::Custom(std::move(network), std::move(text), std::move(raw));
}

}  // namespace ostrel::net
