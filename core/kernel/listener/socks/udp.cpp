/*
 * Runs the SOCKS5 UDP relay. New opens the socket and spawns ReadLoop, which checks the sender,
 * takes off the SOCKS5 header and gives the payload to the tunnel as a SocksPacket; its WriteBack
 * puts a header on the reply and sends it to that sender. When credentials are needed, a sender is
 * recognised by the association its TCP connection registered. Close ends the loop.
 */
#include <atomic>

#include "core/kernel/common/sockopt/sockopt.hpp"
#include "core/kernel/listener/inbound/access.hpp"
#include "core/kernel/listener/inbound/pooled_packet.hpp"
#include "core/kernel/listener/socks/socks.hpp"
#include "core/kernel/log/log.hpp"
#include "core/kernel/transport/socks5/socks5.hpp"

namespace ostrel::listener::socks {

namespace {

// One relayed datagram; the reply goes back in the SOCKS5 UDP header.
class SocksPacket final : public inbound::PooledPacket {
 public:
  using PooledPacket::PooledPacket;

  // The header names the source of the reply, from, so the client can tell its targets apart; the
  // datagram itself goes to rAddr_, the client.
  Task<IoResult> WriteBack(std::span<const std::byte> b, net::Addr from) override {
    transport::socks5::Addr src = transport::socks5::ParseAddrToSocksAddr(from);
    auto [datagram, err] =
        transport::socks5::EncodeUDPPacket(src, std::span(reinterpret_cast<const std::uint8_t*>(b.data()), b.size()));
    if (err) co_return IoResult{0, err};
    co_return co_await pc_->WriteTo(std::as_bytes(std::span(datagram)), rAddr_);
  }
};

}  // namespace

errors::Result<std::shared_ptr<UDPListener>> UDPListener::New(std::string_view address, constant::TunnelPtr tunnel,
                                                                UDPAccess access, Additions additions) {
  std::shared_ptr<UDPListener> l(new UDPListener());
  // An empty list selects the default names, and isDefault_ remembers this for the peer check in
  // ReadLoop.
  if (additions.empty()) {
    additions = {inbound::WithInName("DEFAULT-SOCKS"), inbound::WithSpecialRules("")};
    l->isDefault_ = true;
  }
  auto [conn, err] = inbound::ListenPacketContext(Context::Background(), "udp", address);
  if (err) return {nullptr, err};
  // The socket is already open, so a failure here is logged and the relay starts all the same.
  if (Error e = sockopt::UDPReuseaddr(*conn)) log::Warnln("Failed to Reuse UDP Address: %s", e);
  l->packetConn_ = packet::NewEnhancePacketConn(conn);
  l->addr_ = address;
  l->access_ = std::move(access);
  l->tunnel_ = std::move(tunnel);
  l->additions_ = std::move(additions);
  // Spawned last because the loop reads the fields set above. It holds a shared pointer to the
  // listener, so Close has to be called to end it.
  rt::Spawn(conn->GetExecutor(), ReadLoop(l), "socks udp");
  return {l, {}};
}

UDPListener::~UDPListener() {
  if (packetConn_) packetConn_->Close();
}

std::string UDPListener::Address() const { return packetConn_->LocalAddr().String(); }
net::Addr UDPListener::LocalAddr() const { return packetConn_->LocalAddr(); }

void UDPListener::Close() {
  // The flag is set before the socket closes, so the read that fails as a result finds it set and
  // the loop returns instead of reading again.
  closed_.store(true, std::memory_order_release);
  packetConn_->Close();
}

Task<void> UDPListener::ReadLoop(std::shared_ptr<UDPListener> self) {
  for (;;) {
    // r.put gives the receive buffer back. A path that drops the datagram has to call it; the one
    // that forwards it moves it into the packet.
    packet::WaitReadResult r = co_await self->packetConn_->WaitReadFrom();
    if (r.err) {
      r.put();
      if (self->closed_.load(std::memory_order_acquire)) co_return;
      continue;
    }
    // The same peer checks as the TCP side.
    auth::AuthStorePtr store = inbound::StoreForPeer(r.addr, self->access_.store, self->isDefault_);
    // No store means the peer is refused. A store without an authenticator lets it through with no
    // user.
    if (!store) {
      r.put();
      continue;
    }
    std::optional<std::string> user;
    if (store->Authenticator() != nullptr) {
      if (self->access_.associations && r.addr.IsIp())
        user = self->access_.associations->Lookup(r.addr.IpAddr(), r.addr.Port());
      // A sender without an association gets no answer; its datagram is dropped.
      if (!user) {
        r.put();
        continue;
      }
    }
    transport::socks5::DecodedPacket d =
        transport::socks5::DecodeUDPPacket(std::span(reinterpret_cast<const std::uint8_t*>(r.data.data()), r.data.size()));
    if (d.err) {
      r.put();
      continue;
    }
    auto payload = std::as_bytes(d.payload);
    transport::socks5::Addr target(d.addr);
    // payload is a view into the received buffer, so the right to release that buffer moves into
    // the packet with it. r.put must not be called after this.
    auto pkt = std::make_shared<SocksPacket>(self->packetConn_, r.addr, payload, std::move(r.put));
    // Without a user the shared list is used as it is, uncopied. With one, a copy gets the name,
    // so it does not stick to later datagrams; withUser is declared out here so that the pointer
    // to it stays valid for NewPacket.
    const Additions* additions = &self->additions_;
    Additions withUser;
    if (user) {
      withUser = self->additions_;
      withUser.push_back(inbound::WithInUser(*user));
      additions = &withUser;
    }
    auto [p, metadata] = inbound::NewPacket(target, pkt, constant::Type::SOCKS5, *additions);
    self->tunnel_->HandleUDPPacket(std::move(p), std::move(metadata));
  }
}

}  // namespace ostrel::listener::socks
