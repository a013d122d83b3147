/*
 * Serves AnyTLS clients: it checks a password digest at the start of each connection, then runs a
 * session that carries many streams. New fills the user table, the padding scheme and the handler
 * before it opens the port, and connections afterwards share them. HandleConn reads the preface
 * and gives the remaining bytes to the session, whose callback starts one ServeStream per stream.
 * ServeStream reads the target address and passes the stream to the handler as a TCP flow or as
 * UDP-over-TCP datagrams.
 */
#include "core/kernel/listener/anytls/anytls.hpp"

#include <cstring>

#include "core/kernel/common/structure/structure.hpp"
#include "core/kernel/common/structure/tags.hpp"
#include "core/kernel/transport/socks5/socks5.hpp"
#include "core/kernel/transport/uot/uot.hpp"

namespace ostrel::listener::anytls {

OSTREL_DESCRIBE(ServerSettings, f) {
  f.Field("Users", &ServerSettings::Users, structure::KeyTags("users", structure::kInboundOptional));
  f.Field("AllowInsecure", &ServerSettings::AllowInsecure,
          structure::KeyTags("allow-insecure", structure::kInboundOptional));
  f.Field("PaddingScheme", &ServerSettings::PaddingScheme,
          structure::KeyTags("padding-scheme", structure::kInboundOptional));
  // Squashed: the TLS keys sit beside "users" in the same map, not in a nested one.
  f.Base<inbound::OptionalTLSKeys>("TLSKeys", "inbound:,squash");
}

OSTREL_DESCRIBE(AnyTLSServer, f) {
  f.Field("Enable", &AnyTLSServer::Enable, "json:enable");
  f.Field("Listen", &AnyTLSServer::Listen, "json:listen");
  f.Base<ServerSettings>("ServerSettings", "");
}

std::string AnyTLSServer::String() const { return structure::AsJSON(*this).dump(); }

namespace {

// The preface has to come in the first read, and before this: work before
// authentication stays bounded.
constexpr std::size_t kFirstRead = 16384;
constexpr auto kPrefaceTimeout = std::chrono::seconds(30);

}  // namespace

errors::Result<std::shared_ptr<Listener>> Listener::New(AnyTLSServer config, constant::TunnelPtr tunnel,
                                                          inbound::Additions additions) {
  std::shared_ptr<Listener> l(new Listener());
  l->config_ = config;
  // Keyed by the password's SHA-256, the form in which clients send it, so the digest from the
  // wire is looked up directly and yields the user's name.
  for (const auto& [name, password] : config.Users) l->users_.Put(transport::anytls::PasswordSha256(password), name);
  l->padding_ = std::make_shared<transport::anytls::PaddingRef>();
  // An empty scheme leaves the new PaddingRef as constructed. One that can't be parsed fails here,
  // before a port is opened.
  if (!config.PaddingScheme.empty() && !transport::anytls::UpdatePaddingScheme(config.PaddingScheme, *l->padding_))
    return {nullptr, Error::New("incorrect padding scheme format")};
  auto [h, herr] = inbound::NewProtocolHandler(tunnel, constant::Type::ANYTLS, additions, "DEFAULT-ANYTLS", {});
  if (herr) return {nullptr, herr};
  l->handler_ = std::move(h);
  inbound::StreamServerSettings ss;
  ss.Listen = config.Listen;
  // One of the two alone counts as no certificate.
  if (!config.Certificate.empty() && !config.PrivateKey.empty()) {
    ss.Certificate = config.Certificate;
    ss.PrivateKey = config.PrivateKey;
  }
  ss.ClientAuthType = config.ClientAuthType;
  ss.ClientAuthCert = config.ClientAuthCert;
  ss.EchKey = config.EchKey;
  // The refusal text is set only while allow-insecure is off; with it on, the field keeps its
  // default.
  if (!config.AllowInsecure) ss.plainRefusal = "disallow using AnyTLS without certificates/allow-insecure config";
  // Opening comes last because a connection may arrive at once and needs users_, padding_ and
  // handler_ in place.
  if (Error e = l->Open(ss, tunnel, inbound::ServingHandler(l))) return {nullptr, e};
  return {l, {}};
}

Listener::~Listener() { Close(); }

std::optional<std::string> Listener::UserOf(std::span<const std::uint8_t> digest) const { return users_.Find(digest); }

Task<void> Listener::HandleConn(net::ConnPtr conn) {
  // Holds the listener for as long as this coroutine is suspended in a read or in Serve.
  auto self = shared_from_this();
  std::vector<std::byte> first(kFirstRead);
  (void)conn->SetReadDeadline(Clock::now() + kPrefaceTimeout);
  IoResult r = co_await conn->Read(first);
  (void)conn->SetReadDeadline({});
  first.resize(r.value());
  // 32 bytes of digest and 2 of padding length are the least a preface can have. A read that timed
  // out or came up short ends here.
  if (r.value() < 34) {
    conn->Close();
    co_return;
  }
  std::optional<std::string> user =
      UserOf(std::span(reinterpret_cast<const std::uint8_t*>(first.data()), 32));
  if (!user) {
    conn->Close();
    co_return;
  }
  // The padding length is big-endian: 00 1E means 30, so at least 64 bytes must have come in the
  // first read. With a 16384-byte buffer, a length above 16350 is refused.
  std::size_t n = (static_cast<std::size_t>(first[32]) << 8) | static_cast<std::size_t>(first[33]);
  if (34 + n > first.size()) {
    conn->Close();
    co_return;
  }
  // Drops digest, length and padding. Anything after them already belongs to the session and is
  // handed to NewServer, as it can't be read from the connection again.
  first.erase(first.begin(), first.begin() + 34 + n);
  // The callback is stored in the session, so it holds the listener weakly and closes a new stream
  // if the listener is gone.
  std::weak_ptr<Listener> weak = self;
  std::string name = *user;
  auto session = transport::anytls::Session::NewServer(
      conn, padding_,
      [weak, name](transport::anytls::StreamPtr s) {
        auto l = weak.lock();
        if (!l) {
          s->Close();
          return;
        }
        // Taken before the call below, which moves s: argument evaluation order isn't fixed, so s
        // could already be empty there.
        Executor ex = s->GetExecutor();
        rt::Spawn(ex, ServeStream(std::move(l), std::move(s), name), "anytls stream");
      },
      std::move(first));
  co_await session->Serve();
  session->Close();
  conn->Close();
}

// Takes its arguments by value: they live in the coroutine frame and so outlast the callback that
// spawned it.
Task<void> Listener::ServeStream(std::shared_ptr<Listener> self, transport::anytls::StreamPtr s, std::string user) {
  std::uint8_t abuf[transport::socks5::MaxAddrLen];
  transport::socks5::ReadAddrResult a = co_await transport::socks5::ReadAddr(*s, abuf);
  if (a.err()) {
    s->Close();
    co_return;
  }
  // A true result is an error. Success is reported before the handler is given the target, so it
  // doesn't tell the client that the target was reached.
  if (co_await s->HandshakeSuccess()) {
    s->Close();
    co_return;
  }
  inbound::Additions additions{inbound::WithInUser(user)};
  // A stream to the UDP-over-TCP name carries datagrams, not one flow.
  if (int version = transport::uot::VersionOfTarget(a.value())) {
    net::Addr peer = s->RemoteAddr();
    (void)co_await self->handler_->NewPacketConnection(transport::uot::NewServerConn(s, version), peer, std::move(additions));
    s->Close();
    co_return;
  }
  // The user's name travels in additions, and the stream is closed here once the handler is done
  // with it.
  co_await self->handler_->HandleSocket(a.value(), s, std::move(additions));
  s->Close();
}

}  // namespace ostrel::listener::anytls
