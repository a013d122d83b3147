#include "core/kernel/listener/mixed/mixed.hpp"

#include "core/kernel/common/net/bufio_conn.hpp"
#include "core/kernel/listener/http/proxy.hpp"
#include "core/kernel/listener/socks/socks.hpp"

namespace ostrel::listener::mixed {

Task<void> handleConn(net::ConnPtr conn, inbound::HandlerContext ctx) {
  net::BufferedConnPtr bc = net::NewBufferedConn(std::move(conn));
  net::PeekResult pr = co_await bc->Peek(1);
  if (pr.value().empty()) {
    bc->Close();
    co_return;
  }
  switch (static_cast<std::uint8_t>(pr.value()[0])) {
    case 4: co_await socks::HandleSocks4(std::move(bc), std::move(ctx)); break;
    case 5: co_await socks::HandleSocks5(std::move(bc), std::move(ctx)); break;
    default: co_await http::HandleConn(std::move(bc), std::move(ctx.tunnel), std::move(ctx.store), std::move(ctx.additions)); break;
  }
}

errors::Result<inbound::AuthListenerPtr> NewWithConfig(const settings::AuthServer& cfg, constant::TunnelPtr tunnel,
                                                         inbound::Additions additions) {
  return inbound::AuthListener::New(cfg, std::move(tunnel), std::move(additions), "DEFAULT-MIXED", &handleConn);
}

}  // namespace ostrel::listener::mixed
