/*
 * Accepts one WebSocket upgrade on a connection. AcceptWebsocket reads the head, checks the path
 * and goes on to UpgradeWebsocket, which a caller that already holds a head can use directly.
 * Refusals go through Answer, which replies and closes, so a null result leaves the caller nothing
 * to close.
 */
#include "core/kernel/listener/inbound/ws_carrier.hpp"

#include "core/kernel/transport/http/carriers.hpp"
#include "core/kernel/transport/http/h1.hpp"

namespace ostrel::listener::inbound {

namespace {

Task<void> Answer(net::ConnPtr conn, int code, std::string body) {
  std::string r = "HTTP/1.1 " + std::to_string(code) + " " + std::string(transport::http::ReasonPhrase(code)) +
                  "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " + std::to_string(body.size()) +
                  "\r\nConnection: close\r\n\r\n" + body;
  co_await conn->Write(std::as_bytes(std::span(r)));
  conn->Close();
}

}  // namespace

bool WebsocketPathMatches(const std::string& pattern, const std::string& path) {
  // Without a "?" find gives npos and the whole path is kept; "/ws?ed=1" becomes "/ws".
  std::string p = path.substr(0, path.find('?'));
  if (p == pattern) return true;
  // Pattern "/ws/" takes "/ws/a" but not "/ws".
  return !pattern.empty() && pattern.back() == '/' && p.starts_with(pattern);
}

Task<net::ConnPtr> AcceptWebsocket(net::ConnPtr conn, std::string pattern) {
  transport::http::ReadRequestResult r = co_await transport::http::ReadRequest(conn);
  // Without a readable request there is nothing to answer, so the connection is just closed.
  if (r.err) {
    conn->Close();
    co_return nullptr;
  }
  if (!WebsocketPathMatches(pattern, r.head.target)) {
    co_await Answer(r.conn, 404, "404 page not found\n");
    co_return nullptr;
  }
  co_return co_await UpgradeWebsocket(r.conn, r.head);
}

Task<net::ConnPtr> UpgradeWebsocket(net::ConnPtr conn, transport::http::RequestHead head) {
  transport::http::ConnResult u = co_await transport::http::StreamUpgradedWebsocketConn(conn, head);
  if (u.err) {
    co_await Answer(conn, 500, u.err.Text());
    co_return nullptr;
  }
  co_return u.conn;
}

}  // namespace ostrel::listener::inbound
