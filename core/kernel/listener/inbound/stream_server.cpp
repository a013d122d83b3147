/*
 * Accepts connections on a server's listen addresses, takes off the carriers around them and gives
 * the inner stream to the protocol's handler. NewStreamServer prepares security, turns on XHTTP
 * and HTTP/3 where configured, and only then opens sockets, because Open starts accept coroutines
 * at once and these read the same fields without a lock. A TCP connection runs from AcceptLoop,
 * which adds TLS, to Serve, which picks XHTTP, gRPC, WebSocket or no carrier. HTTP/3 connections
 * go through AcceptH3 and ServeH3 into the same HTTP server. closed_ tells AcceptLoop that a
 * failed Accept means shutdown.
 */
#include "core/kernel/listener/inbound/stream_server.hpp"

#include "core/kernel/common/net/bufio_conn.hpp"
#include "core/kernel/common/structure/structure.hpp"
#include "core/kernel/listener/inbound/access.hpp"
#include "core/kernel/listener/inbound/tls_keys.hpp"
#include "core/kernel/listener/inbound/ws_carrier.hpp"
#include "core/kernel/transport/gun/gun.hpp"
#include "core/kernel/component/quicdial/quicdial.hpp"
#include "core/kernel/transport/http/h3.hpp"
#include "core/kernel/transport/xhttp/server.hpp"

namespace ostrel::listener::inbound {

// A tag gives a member two names: the hyphenated key of the inbound options and the member's own
// name for JSON. Changing the first changes what a configuration has to say.
OSTREL_DESCRIBE(StreamOption, f) {
  f.Field("WsPath", &StreamOption::WsPath, "inbound:ws-path,omitempty json:WsPath");
  f.Field("GrpcServiceName", &StreamOption::GrpcServiceName, "inbound:grpc-service-name,omitempty json:GrpcServiceName");
  f.Field("Certificate", &StreamOption::Certificate, "inbound:certificate,omitempty json:Certificate");
  f.Field("PrivateKey", &StreamOption::PrivateKey, "inbound:private-key,omitempty json:PrivateKey");
  f.Field("ClientAuthType", &StreamOption::ClientAuthType, "inbound:client-auth-type,omitempty json:ClientAuthType");
  f.Field("ClientAuthCert", &StreamOption::ClientAuthCert, "inbound:client-auth-cert,omitempty json:ClientAuthCert");
  f.Field("EchKey", &StreamOption::EchKey, "inbound:ech-key,omitempty json:EchKey");
  f.Field("RealityConfig", &StreamOption::RealityConfig, "inbound:reality-config,omitempty json:RealityConfig");
}

namespace {

// A client that has not finished its carrier handshake by then is dropped.
constexpr auto kCarrierTimeout = std::chrono::seconds(30);

// The stream callback holds the server by shared_ptr, so the server outlives Close for as long as
// this connection still has streams to serve. The result is dropped because nothing follows the
// connection's end.
Task<void> ServeH3(std::shared_ptr<transport::http::Server> server, transport::quic::QuicConnPtr c) {
  transport::http::h2::Handler h = [server](transport::http::h2::StreamPtr st) {
    return transport::http::Server::serveStream(server, std::move(st));
  };
  (void)co_await transport::http3::ServeStreams(std::move(c), std::move(h));
}

// Runs until the first Accept error, which includes the one from a closed listener. AcceptLoop
// differs: it retries until closed_ is set.
Task<void> AcceptH3(std::shared_ptr<transport::http::Server> server, std::shared_ptr<transport::quic::QuicListener> l) {
  for (;;) {
    auto [c, err] = co_await l->Accept();
    if (err) co_return;
    rt::Spawn(c->strand(), ServeH3(server, c), "xhttp h3 connection");
  }
}

// What the XHTTP handler passes on (paths outside its base): a gRPC call on
// an HTTP/2 stream, else a WebSocket upgrade, else 404.
Task<void> ServeCarriers(std::string grpcPath, std::string wsPath, StreamServer::Handler handler,
                         transport::http::ServerRequest& req, transport::http::ResponseWriter& w) {
  namespace h2 = transport::http::h2;
  // An HTTP/2 stream can carry a gRPC call but not the WebSocket upgrade below, which takes over a
  // whole HTTP/1.1 connection. A stream that is no call on grpcPath therefore falls through to the
  // 404.
  if (!grpcPath.empty() && w.OnStream()) {
    auto st = std::dynamic_pointer_cast<h2::Stream>(w.Conn());
    if (st && transport::gun::IsCall(st->Request(), grpcPath)) {
      // The header has to be in place before StartStream sends the response head.
      w.Headers().Set("Content-Type", "application/grpc");
      if (Error e = co_await w.StartStream(200)) co_return;
      co_await handler(std::make_shared<transport::gun::Conn>(st));
      co_return;
    }
  }
  if (!wsPath.empty() && !w.OnStream() && WebsocketPathMatches(wsPath, req.head.target)) {
    // Hijack takes the connection away from the HTTP server, so no 404 can follow a failed
    // upgrade; a null result just ends the request.
    net::ConnPtr c = co_await UpgradeWebsocket(w.Hijack(), req.head);
    if (c) co_await handler(std::move(c));
    co_return;
  }
  w.Headers().Set("Content-Type", "text/plain; charset=utf-8");
  co_await w.Reply(404, "404 page not found\n");
}

// Holds copies of the paths and the handler, and ServeCarriers takes them by value again, so the
// running coroutine depends on neither this object nor the StreamServer. Only req and w are
// references and must outlive the call.
struct CarrierFallback {
  std::string grpcPath, wsPath;
  StreamServer::Handler handler;
  Task<void> operator()(transport::http::ServerRequest& req, transport::http::ResponseWriter& w) const {
    return ServeCarriers(grpcPath, wsPath, handler, req, w);
  }
};

}  // namespace

// An empty service name must leave grpcPath_ empty, since that is the test for "no gRPC"
// everywhere else; ServicePath is therefore called only for a real name.
StreamServer::StreamServer(Security security, std::string wsPath, std::string grpcServiceName, Handler handler)
    : security_(std::move(security)),
      wsPath_(std::move(wsPath)),
      grpcPath_(grpcServiceName.empty() ? std::string() : transport::gun::ServicePath(grpcServiceName)),
      handler_(std::move(handler)) {}

// With xhttp both protocols are offered whatever the paths are. Otherwise the list follows the
// carriers in use, and with neither path set it is empty.
std::vector<std::string> CarrierProtos(const std::string& wsPath, const std::string& grpcServiceName, bool xhttp) {
  std::vector<std::string> out;
  if (xhttp) return {"h2", "http/1.1"};
  if (!grpcServiceName.empty()) out.push_back("h2");
  if (!wsPath.empty()) out.push_back("http/1.1");
  return out;
}

// Must run before Open, because Serve checks xhttp_ for each connection. On an error xhttp_ stays
// null and the server is as it was.
Error StreamServer::EnableXHTTP(transport::xhttp::Config cfg) {
  // Requests outside the XHTTP path go on to gRPC, then WebSocket.
  transport::http::Handler fallback;
  if (!grpcPath_.empty() || !wsPath_.empty()) fallback = CarrierFallback{grpcPath_, wsPath_, handler_};
  auto [h, err] = transport::xhttp::ServerHandler::NewServerHandler(std::move(cfg), handler_, std::move(fallback));
  if (err) return err;
  xhttp_ = std::make_shared<transport::http::Server>(h->AsHandler());
  // A gRPC call's body is its upload stream, never read ahead.
  xhttp_->streamBody = [h = h, grpc = grpcPath_](const transport::http::RequestHead& head) {
    return h->StreamBody(head) || (!grpc.empty() && head.target == grpc);
  };
  xhttpHandler_ = h;
  return {};
}

// Call this after EnableXHTTP and before Open: Open looks at h3_ to decide whether to bind UDP,
// and passes xhttp_ to the HTTP/3 accept loop.
void StreamServer::EnableXHTTP3(transport::quic::TlsServerConfig tls) { h3_ = std::move(tls); }

errors::Result<std::shared_ptr<StreamServer>> NewStreamServer(const StreamServerSettings& s, constant::TunnelPtr tunnel,
                                                               StreamServer::Handler handler) {
  // SecurityOf copies only the certificate keys, so the REALITY settings are added by hand.
  settings::AuthServer sec = SecurityOf(s);
  sec.RealityConfig = s.RealityConfig;
  auto [security, serr] =
      PrepareSecurity(sec, std::move(tunnel), CarrierProtos(s.WsPath, s.GrpcServiceName, s.XHTTP.has_value()));
  if (serr) return {nullptr, serr};
  // Read here because security is moved into the server on the next line. It covers TLS alone,
  // while HasTLS also counts REALITY.
  const bool tlsOn = security.tls != nullptr;
  auto server = std::make_shared<StreamServer>(std::move(security), s.WsPath, s.GrpcServiceName, std::move(handler));
  if (s.XHTTP) {
    if (Error e = server->EnableXHTTP(*s.XHTTP)) return {nullptr, e};
    if (tlsOn && !s.Certificate.empty() && !s.PrivateKey.empty()) {
      auto [pair, perr] = tls::NewTLSKeyPairLoader(s.Certificate, s.PrivateKey);
      if (perr) return {nullptr, perr};
      transport::quic::TlsServerConfig t;
      t.alpn = {"h3"};
      t.certificate = quicdial::KeyPairOf(pair);
      // The same ECH keys as the TCP side.
      if (Error e = quicdial::SetEchKey(t, s.EchKey)) return {nullptr, e};
      server->EnableXHTTP3(std::move(t));
    }
  }
  for (const auto& addr : SplitListen(s.Listen)) {
    Error e = server->Open(addr);
    if (!e && !server->HasTLS() && !s.plainRefusal.empty()) e = Error::New(s.plainRefusal);
    if (e) {
      // Closes the sockets of earlier addresses too, so a list that fails at its third entry
      // leaves the first two unbound.
      server->Close();
      return {nullptr, e};
    }
  }
  return {server, {}};
}

// Splits without trimming or dropping anything. "a:1,b:2" finds the comma at 3, takes characters 0
// to 2, and goes on from 4 to the end. An empty text gives one empty entry, and "a:1," gives "a:1"
// and an empty one.
std::vector<std::string> SplitListen(const std::string& list) {
  std::vector<std::string> out;
  for (std::size_t from = 0;;) {
    std::size_t comma = list.find(',', from);
    out.push_back(list.substr(from, comma == std::string::npos ? std::string::npos : comma - from));
    if (comma == std::string::npos) break;
    from = comma + 1;
  }
  return out;
}

// The server must already be owned by a shared_ptr, as shared_from_this throws otherwise.
Error StreamServer::Open(const std::string& addr) {
  // With port 0 the system picks the TCP port, and HTTP/3 needs the same UDP
  // port: one that is taken for UDP means another pick. The passed-over
  // sockets stay open until the end, so that no pick offers one again.
  auto [hp, splitErr] = net::SplitHostPort(addr);
  // Only a system-chosen port is worth another try, up to 8 in all; a fixed port would meet the
  // same UDP conflict again.
  const int picks = h3_ && !splitErr && hp.port == "0" ? 8 : 1;
  std::vector<net::ListenerPtr> passed;
  auto release = [&passed] {
    for (auto& p : passed) p->Close();
  };
  net::ListenerPtr raw;
  std::shared_ptr<net::UdpConn> udp;
  for (int pick = 1;; ++pick) {
    auto [l, err] = ListenContext(Context::Background(), "tcp", addr);
    if (err) {
      release();
      return err;
    }
    raw = l;
    if (!h3_) break;
    // The bound address, not addr, gives the real port when port 0 was asked for.
    const net::Addr at = raw->LocalAddr();
    auto [u, uerr] = net::ListenUdp(rt::NewStrand(), asio::ip::udp::endpoint(at.IpAddr(), at.Port()));
    if (!uerr) {
      udp = u;
      break;
    }
    // The current socket joins the list before the count is checked, so after the eighth conflict
    // release closes all eight.
    passed.push_back(raw);
    if (pick == picks) {
      release();
      return uerr;
    }
  }
  // raw is not in the list on this path, so only the passed-over sockets close.
  release();
  net::ListenerPtr ln = security_.reality ? security_.reality->NewListener(raw) : raw;
  // Stored before the QUIC step: if that fails, the Close that OpenAll and NewStreamServer then
  // call reaches this socket as well.
  listeners_.push_back(ln);
  if (h3_) {
    transport::quic::ListenerOptions o;
    o.tls = *h3_;
    // Five minutes, in milliseconds.
    o.cfg.maxIdleTimeoutMs = 300'000;
    auto [ql, qerr] = transport::quic::QuicListener::Listen(udp, o);
    if (qerr) return qerr;
    quicListeners_.push_back(ql);
    rt::Spawn(rt::NewStrand(), AcceptH3(xhttp_, ql), "xhttp h3 accept");
  }
  rt::Spawn(rt::NewStrand(), AcceptLoop(shared_from_this(), ln), "stream server accept");
  return {};
}

Error StreamServer::OpenAll(const std::string& list) {
  for (const auto& addr : SplitListen(list)) {
    if (Error e = Open(addr)) {
      Close();
      return e;
    }
  }
  return {};
}

// Gives the bound TCP addresses, so a port 0 shows as the port picked. HTTP/3 sockets are left
// out, as they use the same addresses and ports.
std::vector<net::Addr> StreamServer::AddrList() const {
  std::vector<net::Addr> out;
  for (const auto& ln : listeners_) out.push_back(ln->LocalAddr());
  return out;
}

void StreamServer::Close() {
  // Set before the listeners close, so that an accept loop woken by the closing sees it and ends
  // instead of retrying.
  closed_.store(true);
  if (xhttp_) xhttp_->Close();
  for (const auto& q : quicListeners_) q->Close();
  // xhttpHandler_ is a shared_ptr<void>, so this cast has to name the very type EnableXHTTP
  // stored.
  if (xhttpHandler_) std::static_pointer_cast<transport::xhttp::ServerHandler>(xhttpHandler_)->Close();
  for (const auto& ln : listeners_) ln->Close();
}

// Holds the server by shared_ptr, so dropping outside references does not stop it; Close does. The
// short sleep after an error keeps a lasting failure from becoming a busy loop.
Task<void> StreamServer::AcceptLoop(std::shared_ptr<StreamServer> self, net::ListenerPtr ln) {
  for (;;) {
    net::AcceptResult r = co_await ln->Accept();
    if (r.err()) {
      if (self->closed_.load()) co_return;
      co_await rt::Sleep(std::chrono::milliseconds(5));
      continue;
    }
    net::ConnPtr conn = r.value();
    if (self->security_.tls) {
      conn = tls::NewServerConn(r.value(), self->security_.tls);
      if (!conn) {
        r.value()->Close();
        continue;
      }
    }
    // The executor comes from r.value() because conn is moved in the same call, where the order of
    // argument evaluation is not fixed. Spawning lets the loop accept again while this client is
    // still in its handshake.
    rt::Spawn(r.value()->GetExecutor(), Serve(self, std::move(conn)), "stream server connection");
  }
}

Task<void> StreamServer::Serve(std::shared_ptr<StreamServer> self, net::ConnPtr conn) {
  if (self->xhttp_) {
    (void)conn->SetReadDeadline(Clock::now() + kCarrierTimeout);
    net::BufferedConnPtr b = net::NewBufferedConn(conn);
    // Three bytes tell the protocols apart: the HTTP/2 preface starts with "PRI", while an
    // HTTP/1.1 request starts with a method such as "GET". Peek leaves them in b, so b and not
    // conn must go on to the server.
    net::PeekResult p = co_await b->Peek(3);
    (void)conn->SetReadDeadline({});
    if (p.err()) {
      conn->Close();
      co_return;
    }
    const bool h2 = std::string_view(reinterpret_cast<const char*>(p.value().data()), p.value().size()) == "PRI";
    co_await transport::http::Server::ServeOne(self->xhttp_, b, h2);
    co_return;
  }
  if (!self->grpcPath_.empty()) {
    // Without a WebSocket path there is nothing to choose between, so the connection goes to gRPC
    // unpeeked.
    bool h2 = self->wsPath_.empty();
    if (!h2) {
      (void)conn->SetReadDeadline(Clock::now() + kCarrierTimeout);
      net::BufferedConnPtr b = net::NewBufferedConn(conn);
      net::PeekResult p = co_await b->Peek(3);
      if (p.err()) {
        conn->Close();
        co_return;
      }
      h2 = std::string_view(reinterpret_cast<const char*>(p.value().data()), p.value().size()) == "PRI";
      // The peeked bytes now sit in b's buffer; reading on from the old conn would lose them. The
      // deadline is then lifted so it cannot cut a long-lived gRPC connection.
      conn = b;
      (void)conn->SetReadDeadline({});
    }
    if (h2) {
      co_await transport::gun::Serve(std::move(conn), self->grpcPath_, self->handler_);
      co_return;
    }
  }
  if (!self->wsPath_.empty()) {
    (void)conn->SetReadDeadline(Clock::now() + kCarrierTimeout);
    conn = co_await AcceptWebsocket(std::move(conn), self->wsPath_);
    // A null connection means the upgrade did not succeed, so there is no stream for the handler.
    if (!conn) co_return;
  }
  co_await self->handler_(std::move(conn));
}

}  // namespace ostrel::listener::inbound
