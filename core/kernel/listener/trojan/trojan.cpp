#include "core/kernel/listener/trojan/trojan.hpp"

#include "core/kernel/common/errors/format.hpp"
#include "core/kernel/common/structure/structure.hpp"
#include "core/kernel/common/utils/uuid.hpp"
#include "core/kernel/listener/inbound/access.hpp"
#include "core/kernel/listener/inbound/stream_server.hpp"
#include "core/kernel/transport/mux/mux.hpp"
#include "core/kernel/transport/shadowsocks/conn.hpp"
#include "core/kernel/transport/shadowsocks/replay.hpp"

namespace ostrel::listener::trojan {

OSTREL_DESCRIBE(TrojanUser, f) {
  f.Field("Username", &TrojanUser::Username, "inbound:username,omitempty json:Username");
  f.Base<transport::trojan::Settings>("Settings", "inbound:,squash");
}

OSTREL_DESCRIBE(ServerSettings, f) {
  f.Field("Users", &ServerSettings::Users, "inbound:users json:Users");
  f.Base<inbound::StreamOption>("StreamOption", "inbound:,squash");
  f.Field("AllowInsecure", &ServerSettings::AllowInsecure, "inbound:allow-insecure,omitempty json:AllowInsecure");
  f.Field("MuxOption", &ServerSettings::MuxOption, "inbound:mux-option,omitempty json:MuxOption");
  f.Field("TrojanSSOption", &ServerSettings::TrojanSSOption, "inbound:ss-option,omitempty json:TrojanSSOption");
}

OSTREL_DESCRIBE(TrojanServer, f) {
  f.Field("Enable", &TrojanServer::Enable, "json:Enable");
  f.Field("Listen", &TrojanServer::Listen, "json:Listen");
  f.Base<ServerSettings>("ServerSettings", "");
}

std::string TrojanServer::String() const { return structure::AsJSON(*this).dump(); }

namespace {

namespace ss = transport::shadowsocks;

// A client that has not sent its key and request by then is dropped: work
// before authentication stays bounded.
constexpr auto kRequestTimeout = std::chrono::seconds(30);

// One datagram of an association, answered on the association's stream.
class TrojanPacketImpl final : public constant::UDPPacket, public constant::UDPPacketInAddr {
 public:
  TrojanPacketImpl(std::shared_ptr<transport::trojan::PacketConn> pc, net::Addr rAddr, std::span<std::byte> data,
               packet::PutFunc put)
      : pc_(std::move(pc)), rAddr_(std::move(rAddr)), data_(data), put_(std::move(put)) {}
  std::span<const std::byte> Data() const override { return data_; }
  void Drop() override {
    data_ = {};
    put_();
  }
  net::Addr LocalAddr() const override { return rAddr_; }
  net::Addr InAddr() const override { return pc_->Stream()->LocalAddr(); }
  Task<IoResult> WriteBack(std::span<const std::byte> b, net::Addr addr) override {
    if (!addr.IsValid()) co_return IoResult{0, Error::New("address is invalid")};
    co_return co_await pc_->WriteTo(b, addr);
  }

 private:
  std::shared_ptr<transport::trojan::PacketConn> pc_;
  net::Addr rAddr_;
  std::span<std::byte> data_;  // in the pooled buffer that put_ gives back
  packet::PutFunc put_;
};

}  // namespace

errors::Result<std::shared_ptr<Listener>> Listener::New(constant::TunnelPtr tunnel, inbound::Additions additions,
                                                          TrojanServer config) {
  std::shared_ptr<Listener> l(new Listener());
  l->config_ = config;
  l->tunnel_ = tunnel;
  auto [h, herr] =
      inbound::NewProtocolHandler(tunnel, constant::Type::TROJAN, additions, "DEFAULT-TROJAN", config.MuxOption);
  l->additions_ = std::move(additions);
  if (herr) return {nullptr, herr};
  l->handler_ = std::move(h);
  for (const auto& u : config.Users) l->keys_.Put(transport::trojan::HexKey(u.Password), u.Username);
  const TrojanSSOption& so = config.TrojanSSOption;
  if (so.Enabled) {
    auto [cipher, cerr] = transport::trojan::LayerCipher(so.Method, so.Password);
    if (cerr) return {nullptr, cerr};
    l->cipher_ = std::move(cipher);
    l->salts_ = std::make_shared<ss::SaltFilter>();
  }
  inbound::StreamServerSettings settings = inbound::StreamSettingsOf(config);
  if (!so.Enabled && !config.AllowInsecure)
    settings.plainRefusal = "disallow using Trojan without both certificates/reality/ss/allow-insecure config";
  if (Error e = l->Open(settings, tunnel, inbound::ServingHandler(l))) return {nullptr, e};
  return {l, {}};
}

Listener::~Listener() { Close(); }

std::optional<std::string> Listener::UserOf(std::span<const std::uint8_t> key) const { return keys_.Find(key); }

Task<void> Listener::HandleConn(net::ConnPtr conn) {
  auto self = shared_from_this();
  if (cipher_) conn = ss::NewServerConn(std::move(conn), cipher_, salts_);
  (void)conn->SetReadDeadline(Clock::now() + kRequestTimeout);
  transport::trojan::Key key;
  if (co_await transport::trojan::ReadKey(*conn, key)) {
    conn->Close();
    co_return;
  }
  std::optional<std::string> user = UserOf(std::span(reinterpret_cast<const std::uint8_t*>(key.data()), key.size()));
  if (!user) {
    conn->Close();
    co_return;
  }
  inbound::Additions additions{inbound::WithInUser(*user)};
  co_await HandleRequest(std::move(conn), std::move(additions), false);
}

Task<void> Listener::HandleRequest(net::ConnPtr conn, inbound::Additions additions, bool inMux) {
  auto self = shared_from_this();
  auto [req, err] = co_await transport::trojan::ReadRequest(*conn, inMux);
  if (err) {
    conn->Close();
    co_return;
  }
  (void)conn->SetReadDeadline({});
  switch (req.command) {
    case transport::trojan::CommandTCP:
      co_await handler_->HandleSocket(req.target, std::move(conn), std::move(additions));
      co_return;
    case transport::trojan::CommandUDP: co_await ServeUDP(std::move(conn), std::move(additions)); co_return;
    case transport::trojan::CommandMux:
      if (!inMux) {
        co_await ServeMux(std::move(conn), std::move(additions));
        co_return;
      }
      [[fallthrough]];
    default: conn->Close(); co_return;
  }
}

Task<void> Listener::ServeMux(net::ConnPtr conn, inbound::Additions additions) {
  transport::mux::Options o;
  o.protocol = transport::mux::Protocol::SmuxV1;
  o.client = false;
  o.maxFrame = 32768;
  transport::mux::SessionPtr session = transport::mux::NewSession(conn, o);
  auto shared = std::make_shared<const inbound::Additions>(std::move(additions));
  for (;;) {
    transport::mux::AcceptStreamResult r = co_await session->Accept();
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
  auto pc = std::make_shared<transport::trojan::PacketConn>(conn);
  net::Addr peer = conn->RemoteAddr();
  net::Addr rAddr = net::Addr::Custom(constant::Type(constant::Type::TROJAN).String(), utils::NewUUIDV4().String(), peer);
  inbound::Additions all = additions_;
  all.insert(all.end(), additions.begin(), additions.end());
  for (;;) {
    packet::WaitReadResult r = co_await pc->WaitReadFrom();
    if (r.err) break;
    transport::socks5::Addr target = transport::socks5::ParseAddrToSocksAddr(r.addr);
    auto p = std::make_shared<TrojanPacketImpl>(pc, rAddr, r.data, std::move(r.put));
    auto [packet, metadata] = inbound::NewPacket(target, p, constant::Type::TROJAN, all);
    if (!handler_->TargetAllowed(peer, *metadata)) continue;
    tunnel_->HandleUDPPacket(std::move(packet), std::move(metadata));
  }
  conn->Close();
}

}  // namespace ostrel::listener::trojan
