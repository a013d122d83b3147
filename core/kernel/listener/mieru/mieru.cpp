#include "core/kernel/listener/mieru/mieru.hpp"

namespace ostrel::listener::mieru {

namespace {

// An IPv4-mapped IPv6 destination is an IPv4 one.
transport::socks5::Addr Unmapped(const transport::socks5::Addr& a) {
  const auto& b = a.Bytes();
  static constexpr std::uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (b.size() != 19 || b[0] != transport::socks5::AtypIPv6 || !std::equal(kMapped, kMapped + 12, b.begin() + 1)) return a;
  std::vector<std::uint8_t> v{transport::socks5::AtypIPv4};
  v.insert(v.end(), b.begin() + 13, b.end());
  return transport::socks5::Addr(std::move(v));
}

}  // namespace

Task<void> Handle(transport::mieru::Request r, inbound::ListenerHandlerPtr handler) {
  // The reply goes out before the command is looked at.
  if (co_await transport::mieru::WriteReply(*r.conn, 0)) {
    r.conn->Close();
    co_return;
  }
  inbound::Additions additions{inbound::WithInUser(r.user)};
  switch (r.command) {
    case transport::socks5::CmdConnect: {
      transport::socks5::Addr dst = Unmapped(r.destination);
      co_await handler->HandleSocket(dst, r.conn, std::move(additions));
      break;
    }
    case transport::socks5::CmdUDPAssociate: {
      net::Addr peer = r.conn->RemoteAddr();
      co_await handler->NewPacketConnection(transport::mieru::NewPacketStream(r.conn), peer, std::move(additions));
      break;
    }
    default: break;
  }
  r.conn->Close();
}

}  // namespace ostrel::listener::mieru
