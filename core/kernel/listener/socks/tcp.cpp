/*
 * Serves SOCKS over TCP. handleSocks looks at the first byte and picks HandleSocks4 or
 * HandleSocks5, which run the handshake and give the connection with its target to the tunnel. A
 * UDP ASSOCIATE request goes to HoldAssociation instead, which keeps its entry in the associations
 * shared with the UDP relay for as long as the TCP connection lasts.
 */
#include <vector>

#include "core/kernel/common/net/bufio_conn.hpp"
#include "core/kernel/listener/socks/socks.hpp"
#include "core/kernel/transport/socks4/socks4.hpp"
#include "core/kernel/transport/socks5/socks5.hpp"

namespace ostrel::listener::socks {

namespace {

Task<void> handleSocksTask(net::ConnPtr conn, inbound::HandlerContext ctx) { co_await handleSocks(std::move(conn), std::move(ctx)); }

// The result refers into the list or to a static empty one, so the caller must keep the list alive
// while using it.
const Additions& Of(const std::shared_ptr<const Additions>& list) {
  static const Additions none;
  return list ? *list : none;
}

// Holds a UDP ASSOCIATE control connection until the client ends it; the
// association lives exactly that long.
Task<void> HoldAssociation(net::ConnPtr conn, auth::AssociationsPtr associations, auth::Associations::Id id) {
  // What the client sends here is thrown away; reading just serves to notice the end of the
  // connection.
  std::vector<std::byte> sink(512);
  for (;;) {
    IoResult r = co_await conn->Read(sink);
    if (r.err()) break;
  }
  if (associations) associations->Remove(id);
  conn->Close();
}

}  // namespace

Task<void> HandleSocks4(net::ConnPtr conn, inbound::HandlerContext ctx) {
  // The handshake gets a raw pointer, so this local keeps the authenticator alive until it is
  // done. Null means no store or no credentials to check.
  auth::AuthenticatorPtr a = ctx.store ? ctx.store->Authenticator() : nullptr;
  transport::socks4::ServerResult r = co_await transport::socks4::ServerHandshake(*conn, a.get());
  if (r.err) {
    conn->Close();
    co_return;
  }
  // An address that does not parse comes back empty, and the connection is closed before the
  // tunnel sees it.
  transport::socks5::Addr target = transport::socks5::ParseAddr(r.target);
  if (target.empty()) {
    conn->Close();
    co_return;
  }
  auto [c, metadata] = inbound::NewSocket(target, std::move(conn), constant::Type::SOCKS4, Of(ctx.additions),
                                          std::move(r.user));
  co_await ctx.tunnel->HandleTCPConn(std::move(c), std::move(metadata));
}

Task<void> HandleSocks5(net::ConnPtr conn, inbound::HandlerContext ctx) {
  auth::AuthenticatorPtr a = ctx.store ? ctx.store->Authenticator() : nullptr;
  // An association is registered before the client hears it was granted:
  // the client may send its first datagram the moment it does.
  auth::Associations::Id id = 0;
  // Seen through one pointer, which std::function holds without an allocation.
  struct Frame {
    // References to this coroutine's locals, which are valid because the handshake that uses them
    // is awaited here.
    const net::ConnPtr& conn;
    const inbound::HandlerContext& ctx;
    auth::Associations::Id& id;
  } frame{conn, ctx, id};
  auto associate = [f = &frame](const transport::socks5::ServerResult& req) {
    // Other commands leave id at 0, which tells the error path below that nothing was registered.
    if (req.command != transport::socks5::CmdUDPAssociate || !f->ctx.associations) return;
    net::Addr peer = f->conn->RemoteAddr();
    // The client may name the port it sends from; zero means any.
    std::uint16_t port = 0;
    // The last two bytes of the target are the port, high byte first: 0x13 0x88 gives 5000. The
    // address before them is not used; the entry takes the TCP peer's address.
    if (req.target.size() >= 2) port = static_cast<std::uint16_t>((req.target.data()[req.target.size() - 2] << 8) |
                                                                  req.target.data()[req.target.size() - 1]);
    if (peer.IsIp()) f->id = f->ctx.associations->Add(peer.IpAddr(), port, req.user);
  };
  transport::socks5::ServerResult r = co_await transport::socks5::ServerHandshake(*conn, a.get(), associate);
  if (r.err) {
    // The handshake may fail after the callback has registered the client. No control connection
    // will hold that entry, so it is removed here.
    if (id && ctx.associations) ctx.associations->Remove(id);
    conn->Close();
    co_return;
  }
  if (r.command == transport::socks5::CmdUDPAssociate) {
    co_await HoldAssociation(std::move(conn), std::move(ctx.associations), id);
    co_return;
  }
  auto [c, metadata] = inbound::NewSocket(r.target, std::move(conn), constant::Type::SOCKS5, Of(ctx.additions),
                                          std::move(r.user));
  co_await ctx.tunnel->HandleTCPConn(std::move(c), std::move(metadata));
}

Task<void> handleSocks(net::ConnPtr conn, inbound::HandlerContext ctx) {
  net::BufferedConnPtr bc = net::NewBufferedConn(std::move(conn));
  // Peek leaves the byte in the buffer for the handshake to read again, so the handlers must get
  // bc. An empty result means the connection ended or failed first.
  net::PeekResult pr = co_await bc->Peek(1);
  if (pr.value().empty()) {
    bc->Close();
    co_return;
  }
  switch (static_cast<std::uint8_t>(pr.value()[0])) {
    case 4: co_await HandleSocks4(std::move(bc), std::move(ctx)); break;
    case 5: co_await HandleSocks5(std::move(bc), std::move(ctx)); break;
    default: bc->Close(); break;
  }
}

errors::Result<inbound::AuthListenerPtr> NewWithConfig(const settings::AuthServer& cfg, constant::TunnelPtr tunnel,
                                                         Additions additions) {
  return inbound::AuthListener::New(cfg, std::move(tunnel), std::move(additions), "DEFAULT-SOCKS", &handleSocksTask);
}

}  // namespace ostrel::listener::socks
