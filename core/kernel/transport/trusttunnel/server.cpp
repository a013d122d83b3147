#include "core/kernel/transport/trusttunnel/server.hpp"

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <algorithm>

#include "core/kernel/common/convert/base64.hpp"
#include "core/kernel/common/errors/format.hpp"
#include "core/kernel/log/log.hpp"
#include "core/kernel/transport/http/h3.hpp"

namespace ostrel::trusttunnel {

namespace {

std::array<std::uint8_t, 32> Digest(std::string_view s) {
  std::array<std::uint8_t, 32> d{};
  SHA256(reinterpret_cast<const unsigned char*>(s.data()), s.size(), d.data());
  return d;
}

bool IEqual(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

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

Task<void> Service::Handle(std::weak_ptr<Service> weak, h2::StreamPtr st) {
  auto self = weak.lock();
  if (!self) {
    st->Close();
    co_return;
  }
  co_await self->HandleStream(std::move(st));
}

Task<void> Service::HandleStream(h2::StreamPtr st) {
  auto self = shared_from_this();
  const h2::HeaderList& req = st->Request();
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
    (void)st->Respond({{":status", "501"}}, true);
    co_return;
  }
  if (authority == kCheckTarget) {
    (void)st->Respond({{":status", "200"}}, true);
    co_return;
  }
  if (authority == kUdpTarget) {
    (void)st->Respond({{":status", "200"}}, false);
    auto pc = std::make_shared<ServerPacketConn>(st, local);
    net::PacketReadResult first = co_await pc->ReadFirst();
    if (first.err) {
      log::Errorln("read first packet of %s: %s", remote.String(), first.err.Text());
      pc->Close();
      co_return;
    }
    if (handler_.onPacket) co_await handler_.onPacket(pc, first.addr, remote, *user);
    pc->Finish();
    pc->Close();
    co_return;
  }
  auto conn = std::make_shared<ServerConn>(st, local, remote);
  if (handler_.onStream) co_await handler_.onStream(conn, authority, *user);
  conn->Finish();
  conn->Close();
}

Task<void> Service::ServeConn(std::shared_ptr<Service> self, net::ConnPtr conn) {
  std::weak_ptr<Service> weak = self;
  h2::Options o;
  h2::SessionPtr s = h2::NewServer(conn, [weak](h2::StreamPtr st) { return Handle(weak, std::move(st)); }, o);
  bool closed = false;
  {
    std::lock_guard lk(self->mu_);
    closed = self->closed_;
    std::erase_if(self->sessions_, [](const auto& w) { return w.expired(); });
    if (!closed) self->sessions_.push_back(s);
  }
  if (closed) s->Close();
  self.reset();
  (void)co_await s->Wait();
  conn->Close();
}

Task<void> Service::ServeQuic(std::shared_ptr<Service> self, quic::QuicConnPtr conn) {
  bool closed = false;
  {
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
    std::lock_guard lk(mu_);
    closed_ = true;
    ss.swap(sessions_);
  }
  for (auto& w : ss)
    if (auto s = w.lock()) s->Close();
  // QUIC connections end with their listener, on its own strand.
}

}  // namespace ostrel::trusttunnel
