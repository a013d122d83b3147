#include "core/kernel/listener/tunnel/tunnel.hpp"

#include "core/kernel/common/errors/format.hpp"
#include "core/kernel/listener/inbound/access.hpp"
#include "core/kernel/listener/inbound/pooled_packet.hpp"

namespace ostrel::listener::tunnel {

namespace ip = boost::asio::ip;

namespace {

class TunnelPacket final : public inbound::PooledPacket {
 public:
  using PooledPacket::PooledPacket;
  // A reply always goes to the sender, whatever it came from.
  Task<IoResult> WriteBack(std::span<const std::byte> b, net::Addr) override { co_return co_await pc_->WriteTo(b, rAddr_); }
};

inbound::Additions WithProxy(std::string_view proxy, inbound::Additions additions) {
  if (proxy.empty()) return additions;
  additions.insert(additions.begin(), inbound::WithSpecialProxy(std::string(proxy)));
  return additions;
}

}  // namespace

errors::Result<std::shared_ptr<Listener>> Listener::New(std::string_view addr, std::string_view target,
                                                          std::string_view proxy, constant::TunnelPtr tunnel,
                                                          inbound::Additions additions) {
  auto [ln, err] = inbound::ListenContext(Context::Background(), "tcp", addr);
  if (err) return {nullptr, err};
  transport::socks5::Addr t = transport::socks5::ParseAddr(target);
  if (t.empty()) {
    ln->Close();
    return {nullptr, Errorf("invalid target address %s", target)};
  }
  std::shared_ptr<Listener> l(new Listener());
  l->target_ = std::move(t);
  Start(l, std::move(ln), addr, std::move(tunnel), WithProxy(proxy, std::move(additions)), "tunnel");
  return {l, {}};
}

Task<void> Listener::Handle(net::ConnPtr conn) {
  auto [c, metadata] = inbound::NewSocket(target_, std::move(conn), constant::Type::TUNNEL, *additions_);
  co_await tunnel_->HandleTCPConn(std::move(c), std::move(metadata));
}

errors::Result<std::shared_ptr<PacketConn>> PacketConn::NewUDP(std::string_view addr, std::string_view target,
                                                                 std::string_view proxy, constant::TunnelPtr tunnel,
                                                                 inbound::Additions additions) {
  // The plain UDP listen: an empty host means every interface.
  auto [endpoint, e] = inbound::ParseListenEndpoint(addr);
  if (e) return {nullptr, e};
  auto [conn, err] = net::ListenUdp(rt::NewStrand(), ip::udp::endpoint(endpoint.ip, endpoint.port));
  if (err) return {nullptr, errors::OpError("listen", "udp", err)};
  transport::socks5::Addr t = transport::socks5::ParseAddr(target);
  if (t.empty()) {
    conn->Close();
    return {nullptr, Errorf("invalid target address %s", target)};
  }
  std::shared_ptr<PacketConn> l(new PacketConn());
  l->conn_ = packet::NewEnhancePacketConn(conn);
  l->addr_ = addr;
  l->target_ = std::move(t);
  l->proxy_ = proxy;
  l->tunnel_ = std::move(tunnel);
  l->additions_ = WithProxy(proxy, std::move(additions));
  rt::Spawn(conn->GetExecutor(), ReadLoop(l), "tunnel udp");
  return {l, {}};
}

PacketConn::~PacketConn() {
  if (conn_) conn_->Close();
}
std::string PacketConn::Address() const { return conn_->LocalAddr().String(); }
void PacketConn::Close() {
  closed_.store(true);
  conn_->Close();
}

Task<void> PacketConn::ReadLoop(std::shared_ptr<PacketConn> self) {
  for (;;) {
    packet::WaitReadResult r = co_await self->conn_->WaitReadFrom();
    if (r.err) {
      r.put();
      if (self->closed_.load()) co_return;
      continue;
    }
    auto pkt = std::make_shared<TunnelPacket>(self->conn_, r.addr, r.data, std::move(r.put));
    auto [p, metadata] = inbound::NewPacket(self->target_, pkt, constant::Type::TUNNEL, self->additions_);
    self->tunnel_->HandleUDPPacket(std::move(p), std::move(metadata));
  }
}

}  // namespace ostrel::listener::tunnel
