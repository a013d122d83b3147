/*
 * Serves authenticated CONNECT requests and hands each one to the matching handler. ServeConn
 * looks at the first bytes and picks an HTTP/2 session or ServeH1, while ServeQuic runs HTTP/3;
 * the streams of both multiplexed protocols arrive through Handle at HandleStream. HandleStream
 * and ServeH1 apply the same order: credentials, method, then the target, which selects ICMP,
 * health check, UDP or a plain stream. The session list and the closed flag are shared between
 * connections and guarded by mu_. Sessions refer to the service weakly, so it can go away while
 * they still run.
 */
#include "core/kernel/transport/trusttunnel/server.hpp"

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <algorithm>

#include "core/kernel/common/convert/base64.hpp"
#include "core/kernel/common/errors/format.hpp"
#include "core/kernel/log/log.hpp"
#include "core/kernel/common/net/bufio_conn.hpp"
#include "core/kernel/transport/http/h1.hpp"
#include "core/kernel/transport/http/h3.hpp"

namespace ostrel::transport::trusttunnel {

namespace {

// The result is 32 bytes for any password length, which lets Verify compare equal-sized buffers.
std::array<std::uint8_t, 32> Digest(std::string_view s) {
  std::array<std::uint8_t, 32> d{};
  SHA256(reinterpret_cast<const unsigned char*>(s.data()), s.size(), d.data());
  return d;
}

// The casts matter: std::tolower is undefined for negative char values.
bool IEqual(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

// Gives nothing for another scheme, undecodable base64 or a missing colon. Decoded text "a:b:c"
// yields user "a" and password "b:c".
std::optional<std::pair<std::string, std::string>> ParseBasicAuth(std::string_view value) {
  if (value.size() < 6 || !IEqual(value.substr(0, 6), "basic ")) return std::nullopt;
  std::string decoded;
  if (convert::Base64Decode(value.substr(6), true, decoded)) return std::nullopt;
  std::size_t colon = decoded.find(':');
  if (colon == std::string::npos) return std::nullopt;
  return std::make_pair(decoded.substr(0, colon), decoded.substr(colon + 1));
}

std::shared_ptr<Service> Service::New(std::map<std::string, std::string> users, ServiceHandler handler) {
  std::shared_ptr<Service> s(new Service());
  for (const auto& [name, pw] : users) s->users_.emplace_back(name, Digest(pw));
  s->handler_ = std::move(handler);
  return s;
}

std::optional<std::string> Service::Verify(std::string_view value) const {
  auto cred = ParseBasicAuth(value);
  if (!cred) return std::nullopt;
  const auto given = Digest(cred->second);
  std::optional<std::string> found;
  // The loop does not stop at a match, and the digest is compared before the name, so each entry
  // costs a digest comparison whoever is asking. Names come from a map and are unique, so at most
  // one entry can match.
  for (const auto& [name, digest] : users_) {
    bool same = CRYPTO_memcmp(digest.data(), given.data(), digest.size()) == 0;
    if (same && name == cred->first) found = name;
  }
  return found;
}

void Service::Refuse(const h2::StreamPtr& st, int status, const Error& why) {
  log::Errorln("process connection from %s: %s", st->RemoteAddr().String(), why.Text());
  // Ended by the answer; a reset now could overtake it, so the client's
  // own close ends the rest.
  (void)st->Respond({{":status", std::to_string(status)}}, true);
}

// Entry point for streams of HTTP/2 and HTTP/3. The strong reference taken here keeps the service
// alive until the request ends; if the service is already gone, the stream is closed unanswered.
Task<void> Service::Handle(std::weak_ptr<Service> weak, h2::StreamPtr st) {
  auto self = weak.lock();
  if (!self) {
    st->Close();
    co_return;
  }
  co_await self->HandleStream(std::move(st));
}

Task<void> Service::ServeUdp(std::shared_ptr<Service> self, net::ConnPtr io, net::Addr local, net::Addr remote,
                             std::string user) {
  auto pc = std::make_shared<ServerPacketConn>(std::move(io), local);
  // onPacket needs the first destination as an argument, so a frame has to arrive before the
  // handler can start.
  net::PacketReadResult first = co_await pc->ReadFirst();
  if (first.err) {
    log::Errorln("read first packet of %s: %s", remote.String(), first.err.Text());
    pc->Close();
    co_return;
  }
  if (self->handler_.onPacket) co_await self->handler_.onPacket(pc, first.addr, remote, user);
  pc->Finish();
  pc->Close();
}

// Both callers answer 501 when icmpHandler is unset, and must: calling an empty std::function
// throws.
Task<void> Service::ServeIcmp(std::shared_ptr<Service> self, net::ConnPtr io, net::Addr local, net::Addr remote,
                              std::string user) {
  auto conn = std::make_shared<IcmpConn>(std::move(io), std::move(local), std::move(remote));
  co_await self->handler_.icmpHandler(conn, std::move(user));
  conn->Close();
}

Task<void> Service::HandleStream(h2::StreamPtr st) {
  auto self = shared_from_this();
  const h2::HeaderList& req = st->Request();
  // Credentials come before the method and target, so a client without them gets 407 whatever it
  // asks for.
  std::optional<std::string> user = Verify(h2::Find(req, "proxy-authorization"));
  if (!user) {
    Refuse(st, 407, Error::New("authorization failed"));
    co_return;
  }
  const std::string method = h2::Find(req, ":method");
  if (method != "CONNECT") {
    Refuse(st, 405, Error::New("unexpected HTTP method " + method));
    co_return;
  }
  const std::string authority = h2::Find(req, ":authority");
  const net::Addr remote = st->RemoteAddr(), local = st->LocalAddr();
  log::Debugln("[%s] request from %s", *user, remote.String());
  log::Debugln("[%s] request to %s", *user, authority);

  if (authority == kIcmpTarget) {
    // Tested before the 200 goes out, as the status cannot be changed afterwards.
    if (!handler_.icmpHandler) {
      (void)st->Respond({{":status", "501"}}, true);
      co_return;
    }
    (void)st->Respond({{":status", "200"}}, false);
    co_await ServeIcmp(self, st, local, remote, *user);
    co_return;
  }
  if (authority == kCheckTarget) {
    (void)st->Respond({{":status", "200"}}, true);
    co_return;
  }
  if (authority == kUdpTarget) {
    (void)st->Respond({{":status", "200"}}, false);
    co_await ServeUdp(self, st, local, remote, *user);
    co_return;
  }
  // No answer is sent here, unlike the branches above: conn holds it back until the outcome of the
  // dial is known.
  auto conn = ServerConn::OnStream(st, local, remote);
  if (handler_.onStream) co_await handler_.onStream(conn, authority, *user);
  conn->Finish();
  conn->Close();
}

Task<void> Service::ServeConn(std::shared_ptr<Service> self, net::ConnPtr raw) {
  net::BufferedConnPtr conn = net::NewBufferedConn(raw);
  // Peeking leaves the bytes in the buffer, so whichever protocol is chosen reads them from the
  // start. A short, non-empty result cannot equal the preface and goes to HTTP/1.1.
  net::PeekResult pk = co_await conn->Peek(h2::kClientPreface.size());
  const std::string_view got(reinterpret_cast<const char*>(pk.value().data()), pk.value().size());
  if (got != h2::kClientPreface) {
    if (pk.value().empty()) {
      conn->Close();
      co_return;
    }
    co_await ServeH1(std::move(self), conn);
    co_return;
  }
  std::weak_ptr<Service> weak = self;
  h2::Options o;
  h2::SessionPtr s = h2::NewServer(conn, [weak](h2::StreamPtr st) { return Handle(weak, std::move(st)); }, o);
  bool closed = false;
  {
    // Reading closed_ and adding the session under one lock leaves no gap: either Close finds the
    // session in the list, or this code sees the flag and closes it. Expired entries are dropped
    // here so that the list does not grow with every past connection.
    std::lock_guard lk(self->mu_);
    closed = self->closed_;
    std::erase_if(self->sessions_, [](const auto& w) { return w.expired(); });
    if (!closed) self->sessions_.push_back(s);
  }
  if (closed) s->Close();
  // Drops the strong reference before the long wait, so an idle session does not keep the service
  // alive; self must not be used below.
  self.reset();
  (void)co_await s->Wait();
  conn->Close();
}

namespace {

// Writes a status line and the blank line, with no header fields; after a 200 the following bytes
// belong to the tunnel. The text lives in the coroutine frame until the write is done.
Task<Error> WriteHead(net::ConnPtr c, int status) {
  const std::string head =
      "HTTP/1.1 " + std::to_string(status) + " " + std::string(transport::http::ReasonPhrase(status)) + "\r\n\r\n";
  IoResult w = co_await c->Write(std::as_bytes(std::span(head)));
  co_return w.err();
}

}  // namespace

Task<void> Service::ServeH1(std::shared_ptr<Service> self, net::ConnPtr raw) {
  transport::http::ReadRequestResult r = co_await transport::http::ReadRequest(raw);
  if (r.err) {
    raw->Close();
    co_return;
  }
  net::ConnPtr c = r.conn;
  const net::Addr remote = c->RemoteAddr(), local = c->LocalAddr();
  // The inner lambda is a coroutine and takes its values as parameters, which are copied into its
  // frame; captures would live in the temporary lambda object instead. An empty why logs nothing,
  // which also lets this answer the health check with 200.
  auto refuse = [&](int status, const Error& why) -> Task<void> {
    return [](net::ConnPtr c, int status, Error why, net::Addr remote) -> Task<void> {
      if (why) log::Errorln("process connection from %s: %s", remote.String(), why.Text());
      (void)co_await WriteHead(c, status);
      c->Close();
    }(c, status, why, remote);
  };
  std::optional<std::string> user = self->Verify(r.head.fields.Get("Proxy-Authorization"));
  if (!user) {
    co_await refuse(407, Error::New("authorization failed"));
    co_return;
  }
  if (r.head.method != "CONNECT") {
    co_await refuse(405, Error::New("unexpected HTTP method " + r.head.method));
    co_return;
  }
  const std::string authority = r.head.target;
  log::Debugln("[%s] request from %s", *user, remote.String());
  log::Debugln("[%s] request to %s", *user, authority);
  if (authority == kIcmpTarget && !self->handler_.icmpHandler) {
    co_await refuse(501, Error{});
    co_return;
  }
  if (authority == kCheckTarget) {
    co_await refuse(200, Error{});
    co_return;
  }
  if (authority == kUdpTarget || authority == kIcmpTarget) {
    if (co_await WriteHead(c, 200)) {
      c->Close();
      co_return;
    }
    if (authority == kUdpTarget) co_await ServeUdp(self, c, local, remote, *user);
    else co_await ServeIcmp(self, c, local, remote, *user);
    co_return;
  }
  // Parameters again instead of captures, for the same lifetime reason. Over HTTP/1.1 the
  // connection is the exchange, so ending it means closing c.
  ServerConn::Answerer answer = [c](int status, bool end) -> Task<Error> {
    return [](net::ConnPtr c, int status, bool end) -> Task<Error> {
      Error e = co_await WriteHead(c, status);
      if (end) c->Close();
      co_return e;
    }(c, status, end);
  };
  auto conn = std::make_shared<ServerConn>(c, std::move(answer), local, remote);
  if (self->handler_.onStream) co_await self->handler_.onStream(conn, authority, *user);
  conn->Finish();
  conn->Close();
}

Task<void> Service::ServeQuic(std::shared_ptr<Service> self, quic::QuicConnPtr conn) {
  bool closed = false;
  {
    // Only the flag is read here; the connection is not added to sessions_.
    std::lock_guard lk(self->mu_);
    closed = self->closed_;
  }
  if (closed) {
    (void)conn->CloseWithError(0x100, "");
    co_return;
  }
  std::weak_ptr<Service> weak = self;
  self.reset();  // the service may close while its connections run
  // A named handler: g++ 12 mishandles temporaries in co_await.
  h2::Handler handler = [weak](h2::StreamPtr st) { return Handle(weak, std::move(st)); };
  (void)co_await transport::http3::ServeStreams(conn, std::move(handler));
}

void Service::Close() {
  std::vector<std::weak_ptr<h2::Session>> ss;
  {
    // The list is moved out under the lock and the sessions are closed after it is released, so
    // mu_ is not held during calls into them. Setting closed_ in the same step makes ServeConn
    // close sessions that come later.
    std::lock_guard lk(mu_);
    closed_ = true;
    ss.swap(sessions_);
  }
  for (auto& w : ss)
    if (auto s = w.lock()) s->Close();
  // QUIC connections end with their listener, on its own strand.
}

}  // namespace ostrel::transport::trusttunnel
