#include "core/kernel/listener/trojan/trojan.hpp"

#include <openssl/crypto.h>

#include "core/kernel/common/errors/format.hpp"
#include "core/kernel/common/structure/structure.hpp"
#include "core/kernel/common/utils/uuid.hpp"
#include "core/kernel/listener/inbound/access.hpp"
#include "core/kernel/listener/inbound/auth_listener.hpp"
#include "core/kernel/transport/mux/mux.hpp"

namespace ostrel::listener::trojan {

OSTREL_DESCRIBE(TrojanUser, f) {
  f.Field("Username", &TrojanUser::Username, "inbound:username,omitempty json:Username");
  f.Field("Password", &TrojanUser::Password, "inbound:password json:Password");
}

OSTREL_DESCRIBE(TrojanServer, f) {
  f.Field("Enable", &TrojanServer::Enable, "json:Enable");
  f.Field("Listen", &TrojanServer::Listen, "json:Listen");
  f.Field("Users", &TrojanServer::Users, "json:Users");
  f.Field("WsPath", &TrojanServer::WsPath, "json:WsPath");
  f.Field("GrpcServiceName", &TrojanServer::GrpcServiceName, "json:GrpcServiceName");
  f.Field("Certificate", &TrojanServer::Certificate, "json:Certificate");
  f.Field("PrivateKey", &TrojanServer::PrivateKey, "json:PrivateKey");
  f.Field("ClientAuthType", &TrojanServer::ClientAuthType, "json:ClientAuthType");
  f.Field("ClientAuthCert", &TrojanServer::ClientAuthCert, "json:ClientAuthCert");
  f.Field("EchKey", &TrojanServer::EchKey, "json:EchKey");
  f.Field("AllowInsecure", &TrojanServer::AllowInsecure, "json:AllowInsecure");
  f.Field("RealityConfig", &TrojanServer::RealityConfig, "json:RealityConfig");
  f.Field("MuxOption", &TrojanServer::MuxOption, "json:MuxOption");
}

std::string TrojanServer::String() const { return structure::MarshalJSON(*this).dump(); }

namespace {

namespace ip = boost::asio::ip;

// A client that has not sent its key and request by then is dropped: work
// before authentication stays bounded.
constexpr auto kRequestTimeout = std::chrono::seconds(30);

Task<Error> ReadFull(net::Conn& r, std::span<std::uint8_t> p) {
  std::size_t got = 0;
  while (got < p.size()) {
    IoResult res = co_await r.Read(std::as_writable_bytes(p.subspan(got)));
    got += res.value();
    if (got >= p.size()) break;
    if (res.err()) co_return res.err();
  }
  co_return Error();
}

// One datagram of an association, answered on the association's stream.
class trojanPacket final : public constant::UDPPacket, public constant::UDPPacketInAddr {
 public:
  trojanPacket(std::shared_ptr<ostrel::trojan::PacketConn> pc, net::Addr rAddr, std::vector<std::byte> payload)
      : pc_(std::move(pc)), rAddr_(std::move(rAddr)), payload_(std::move(payload)) {}
  std::span<const std::byte> Data() const override { return payload_; }
  void Drop() override { std::vector<std::byte>().swap(payload_); }
  net::Addr LocalAddr() const override { return rAddr_; }
  net::Addr InAddr() const override { return pc_->Stream()->LocalAddr(); }
  Task<IoResult> WriteBack(std::span<const std::byte> b, net::Addr addr) override {
    if (!addr.IsValid()) co_return IoResult{0, Error::New("address is invalid")};
    co_return co_await pc_->WriteTo(b, addr);
  }

 private:
  std::shared_ptr<ostrel::trojan::PacketConn> pc_;
  net::Addr rAddr_;
  std::vector<std::byte> payload_;
};

}  // namespace

errors::Result<std::shared_ptr<Listener>> Listener::New(constant::TunnelPtr tunnel, inbound::Additions additions,
                                                          TrojanServer config) {
  if (additions.empty()) additions = {inbound::WithInName("DEFAULT-TROJAN"), inbound::WithSpecialRules("")};
  std::shared_ptr<Listener> l(new Listener());
  l->config_ = config;
  l->tunnel_ = tunnel;
  inbound::ListenerConfig hc;
  hc.Tunnel = tunnel;
  hc.Type = constant::Type::TROJAN;
  hc.Additions = additions;
  l->additions_ = std::move(additions);
  hc.MuxOption = config.MuxOption;
  auto [h, herr] = inbound::ListenerHandler::New(std::move(hc));
  if (herr) return {nullptr, herr};
  l->handler_ = std::move(h);
  for (const auto& u : config.Users) {
    ostrel::trojan::Key k = ostrel::trojan::HexKey(u.Password);
    bool replaced = false;
    // The later of two users with one password wins.
    for (auto& [key, name] : l->keys_)
      if (key == k) {
        name = u.Username;
        replaced = true;
      }
    if (!replaced) l->keys_.emplace_back(k, u.Username);
  }
  if (!config.WsPath.empty()) return {nullptr, Error::New("ws-path is not supported in this build")};
  if (!config.GrpcServiceName.empty()) return {nullptr, Error::New("grpc-service-name is not supported in this build")};
  config::AuthServer sec;
  sec.Certificate = config.Certificate;
  sec.PrivateKey = config.PrivateKey;
  sec.ClientAuthType = config.ClientAuthType;
  sec.ClientAuthCert = config.ClientAuthCert;
  sec.EchKey = config.EchKey;
  sec.RealityConfig = config.RealityConfig;
  auto [ctx, serr] = inbound::PrepareSecurity(sec);
  if (serr) return {nullptr, serr};
  l->tls_ = std::move(ctx);
  if (!l->tls_ && !config.AllowInsecure)
    return {nullptr, Error::New("disallow using Trojan without both certificates/reality/ss/allow-insecure config")};
  std::vector<std::string> addrs;
  for (std::size_t from = 0;;) {
    std::size_t comma = config.Listen.find(',', from);
    addrs.push_back(config.Listen.substr(from, comma == std::string::npos ? std::string::npos : comma - from));
    if (comma == std::string::npos) break;
    from = comma + 1;
  }
  for (const auto& addr : addrs) {
    auto [ln, err] = inbound::ListenContext(Context::Background(), "tcp", addr);
    if (err) {
      l->Close();
      return {nullptr, err};
    }
    l->listeners_.push_back(ln);
    rt::Spawn(rt::NewStrand(), AcceptLoop(l, ln), "trojan accept");
  }
  return {l, {}};
}

Listener::~Listener() { Close(); }

std::vector<net::Addr> Listener::AddrList() const {
  std::vector<net::Addr> out;
  for (const auto& ln : listeners_) out.push_back(ln->LocalAddr());
  return out;
}

Error Listener::Close() {
  closed_.store(true);
  Error last;
  for (const auto& ln : listeners_)
    if (Error e = ln->Close()) last = e;
  return last;
}

std::optional<std::string> Listener::UserOf(std::span<const std::uint8_t> key) const {
  if (key.size() != ostrel::trojan::KeyLength) return std::nullopt;
  const std::string* found = nullptr;
  for (const auto& [k, name] : keys_) {
    // Every key is compared, matched or not.
    bool eq = CRYPTO_memcmp(k.data(), key.data(), k.size()) == 0;
    if (eq) found = &name;
  }
  if (!found) return std::nullopt;
  return *found;
}

Task<void> Listener::AcceptLoop(std::shared_ptr<Listener> self, net::ListenerPtr ln) {
  for (;;) {
    net::AcceptResult r = co_await ln->Accept();
    if (r.err()) {
      if (self->closed_.load()) co_return;
      co_await rt::Sleep(std::chrono::milliseconds(5));
      continue;
    }
    net::ConnPtr conn = r.value();
    if (self->tls_) {
      conn = tls::NewServerConn(r.value(), self->tls_);
      if (!conn) {
        r.value()->Close();
        continue;
      }
    }
    auto ex = r.value()->GetExecutor();
    rt::Spawn(ex, self->HandleConn(std::move(conn)), "trojan connection");
  }
}

Task<void> Listener::HandleConn(net::ConnPtr conn) {
  auto self = shared_from_this();
  conn->SetReadDeadline(Clock::now() + kRequestTimeout);
  std::uint8_t key[ostrel::trojan::KeyLength];
  if (co_await ReadFull(*conn, key)) {
    conn->Close();
    co_return;
  }
  std::optional<std::string> user = UserOf(key);
  if (!user) {
    conn->Close();
    co_return;
  }
  inbound::Additions additions{inbound::WithInUser(*user)};
  std::uint8_t sep[2];
  if (co_await ReadFull(*conn, sep)) {
    conn->Close();
    co_return;
  }
  co_await HandleRequest(std::move(conn), std::move(additions), false);
}

Task<void> Listener::HandleRequest(net::ConnPtr conn, inbound::Additions additions, bool inMux) {
  auto self = shared_from_this();
  std::uint8_t cmd = 0;
  if (co_await ReadFull(*conn, std::span(&cmd, 1))) {
    conn->Close();
    co_return;
  }
  std::uint8_t abuf[socks5::MaxAddrLen];
  std::uint8_t sep[2];
  socks5::ReadAddrResult a = co_await socks5::ReadAddr(*conn, abuf);
  bool bad = static_cast<bool>(a.err());
  if (!bad && !inMux) {
    Error e = co_await ReadFull(*conn, sep);
    bad = static_cast<bool>(e);
  }
  if (bad) {
    conn->Close();
    co_return;
  }
  conn->SetReadDeadline({});
  switch (cmd) {
    case ostrel::trojan::CommandTCP: {
      socks5::Addr target(a.value());
      co_await handler_->HandleSocket(target, std::move(conn), std::move(additions));
      co_return;
    }
    case ostrel::trojan::CommandUDP: co_await ServeUDP(std::move(conn), std::move(additions)); co_return;
    case ostrel::trojan::CommandMux:
      if (!inMux) {
        co_await ServeMux(std::move(conn), std::move(additions));
        co_return;
      }
      [[fallthrough]];
    default: conn->Close(); co_return;
  }
}

Task<void> Listener::ServeMux(net::ConnPtr conn, inbound::Additions additions) {
  mux::Options o;
  o.protocol = mux::Protocol::SmuxV1;
  o.client = false;
  o.maxFrame = 32768;
  mux::SessionPtr session = mux::NewSession(conn, o);
  auto shared = std::make_shared<const inbound::Additions>(std::move(additions));
  for (;;) {
    mux::AcceptStreamResult r = co_await session->Accept();
    if (r.err) break;
    rt::Spawn(r.stream->GetExecutor(), ServeMuxStream(shared_from_this(), r.stream, shared), "trojan mux stream");
  }
  session->Close();
}

Task<void> Listener::ServeMuxStream(std::shared_ptr<Listener> self, net::ConnPtr stream,
                                    std::shared_ptr<const inbound::Additions> additions) {
  co_await self->HandleRequest(std::move(stream), *additions, true);
}

Task<void> Listener::ServeUDP(net::ConnPtr conn, inbound::Additions additions) {
  auto self = shared_from_this();
  auto pc = std::make_shared<ostrel::trojan::PacketConn>(conn);
  net::Addr peer = conn->RemoteAddr();
  net::Addr rAddr = net::Addr::Custom(constant::Type(constant::Type::TROJAN).String(), utils::NewUUIDV4().String(), peer);
  inbound::Additions all = additions_;
  all.insert(all.end(), additions.begin(), additions.end());
  for (;;) {
    std::vector<std::byte> buf(ostrel::trojan::MaxPacketSize);
    ostrel::trojan::ReadPacketResult r = co_await ostrel::trojan::ReadPacket(*conn, buf);
    if (r.err) break;
    buf.resize(r.n);
    socks5::Addr target = socks5::ParseAddrToSocksAddr(r.from);
    auto p = std::make_shared<trojanPacket>(pc, rAddr, std::move(buf));
    auto [packet, metadata] = inbound::NewPacket(target, p, constant::Type::TROJAN, all);
    if (!handler_->TargetAllowed(peer, *metadata)) continue;
    tunnel_->HandleUDPPacket(std::move(packet), std::move(metadata));
  }
  conn->Close();
}

}  // namespace ostrel::listener::trojan
