#include "core/kernel/listener/vmess/vmess.hpp"

#include "core/kernel/common/clock/clock.hpp"
#include "core/kernel/common/convert/url.hpp"
#include "core/kernel/common/errors/format.hpp"
#include "core/kernel/common/structure/structure.hpp"
#include "core/kernel/common/structure/tags.hpp"
#include "core/kernel/common/utils/uuid.hpp"
#include "core/kernel/listener/inbound/auth_listener.hpp"
#include "core/kernel/listener/inbound/v2ray_sessions.hpp"
#include "core/kernel/transport/vless/xudp.hpp"

namespace ostrel::listener::vmess {

namespace m = transport::vmess;

OSTREL_DESCRIBE(VmessUser, f) {
  f.Field("Username", &VmessUser::Username, "inbound:username,omitempty json:Username");
  f.Base<transport::vmess::Settings>("Settings", "inbound:,squash");
}

OSTREL_DESCRIBE(ServerSettings, f) {
  f.Field("Users", &ServerSettings::Users, "inbound:users json:Users");
  f.Base<inbound::StreamOption>("StreamOption", "inbound:,squash");
  f.Field("MuxOption", &ServerSettings::MuxOption,
          structure::KeyTags("mux-option", structure::kInboundOptionalAlwaysInJson));
}

OSTREL_DESCRIBE(VmessServer, f) {
  f.Field("Enable", &VmessServer::Enable, "json:Enable");
  f.Field("Listen", &VmessServer::Listen, "json:Listen");
  f.Base<ServerSettings>("ServerSettings", "");
}

std::string VmessServer::String() const { return structure::AsJSON(*this).dump(); }

errors::Result<VmessURL> ParseVmessURL(std::string_view text) {
  auto [u, err] = convert::ParseURL(text);
  if (err) return {{}, Errorf("parse %q: %s", std::string(text), err)};
  return {VmessURL{u.Host, u.Username, u.Password}, {}};
}

namespace {

// A client that has not sent its request header by then is dropped.
constexpr auto kRequestTimeout = std::chrono::seconds(30);


}  // namespace

errors::Result<std::shared_ptr<Listener>> Listener::New(constant::TunnelPtr tunnel, inbound::Additions additions,
                                                          VmessServer config) {
  std::shared_ptr<Listener> l(new Listener());
  l->config_ = config;
  auto [h, herr] =
      inbound::NewProtocolHandler(tunnel, constant::Type::VMESS, additions, "DEFAULT-VMESS", config.MuxOption);
  if (herr) return {nullptr, herr};
  l->handler_ = std::move(h);
  // Users are kept by name: of two with one name the later counts.
  std::vector<m::User> users;
  for (const auto& u : config.Users) {
    m::User mu{u.Username, utils::UUIDMap(u.UUID).bytes, u.AlterID};
    auto same = std::find_if(users.begin(), users.end(), [&](const m::User& x) { return x.name == u.Username; });
    if (same != users.end()) *same = mu;
    else users.push_back(mu);
  }
  l->validator_ = std::make_shared<m::Validator>([] { return clock::Now(); });
  l->validator_->SetUsers(std::move(users));
  inbound::StreamServerSettings ss = inbound::StreamSettingsOf(config);
  ss.plainRefusal = std::string();
  if (Error e = l->Open(ss, tunnel, inbound::ServingHandler(l))) return {nullptr, e};
  return {l, {}};
}

Listener::~Listener() { Close(); }

Task<void> Listener::HandleConn(net::ConnPtr conn) {
  auto self = shared_from_this();
  (void)conn->SetReadDeadline(Clock::now() + kRequestTimeout);
  auto [req, err] = co_await m::ServerHandshake(conn, validator_);
  if (err) {
    conn->Close();
    co_return;
  }
  (void)conn->SetReadDeadline({});
  inbound::Additions additions{inbound::WithInUser(validator_->UserAt(req.user).name)};
  net::Addr peer = conn->RemoteAddr();
  switch (req.header.command) {
    case m::CommandTCP: co_await handler_->HandleSocket(req.header.target, req.conn, std::move(additions)); co_return;
    case m::CommandUDP: {
      auto framed = std::make_shared<m::PacketConn>(req.conn, transport::vless::ToNetAddr(req.header.target));
      net::PacketConnPtr pc = inbound::PacketSession(framed, req.header.target);
      co_await handler_->NewPacketConnection(pc, peer, std::move(additions));
      co_return;
    }
    case m::CommandMux:
      co_await inbound::ServeMuxCool(handler_, req.conn, peer, std::move(additions));
      co_return;
    default: req.conn->Close(); co_return;
  }
}

}  // namespace ostrel::listener::vmess
