#include "core/kernel/listener/vless/vless.hpp"

#include "core/kernel/common/errors/format.hpp"
#include "core/kernel/common/structure/structure.hpp"
#include "core/kernel/common/structure/tags.hpp"
#include "core/kernel/common/utils/uuid.hpp"
#include "core/kernel/listener/inbound/auth_listener.hpp"
#include "core/kernel/listener/inbound/v2ray_sessions.hpp"
#include "core/kernel/transport/vless/vision.hpp"
#include "core/kernel/transport/vless/xudp.hpp"

namespace ostrel::listener::vless {

namespace v = transport::vless;

OSTREL_DESCRIBE(VlessUser, f) {
  f.Field("Username", &VlessUser::Username, "inbound:username,omitempty json:Username");
  f.Base<transport::vless::Settings>("Settings", "inbound:,squash");
}

OSTREL_DESCRIBE(ServerSettings, f) {
  f.Field("Users", &ServerSettings::Users, "inbound:users json:Users");
  f.Field("Decryption", &ServerSettings::Decryption, "inbound:decryption,omitempty json:Decryption");
  f.Field("XHTTPConfig", &ServerSettings::XHTTPConfig, "inbound:xhttp-config,omitempty json:XHTTPConfig");
  f.Base<inbound::StreamOption>("StreamOption", "inbound:,squash");
  f.Field("AllowInsecure", &ServerSettings::AllowInsecure, "inbound:allow-insecure,omitempty json:AllowInsecure");
  f.Field("MuxOption", &ServerSettings::MuxOption,
          structure::KeyTags("mux-option", structure::kInboundOptionalAlwaysInJson));
}

OSTREL_DESCRIBE(VlessServer, f) {
  f.Field("Enable", &VlessServer::Enable, "json:Enable");
  f.Field("Listen", &VlessServer::Listen, "json:Listen");
  f.Base<ServerSettings>("ServerSettings", "");
}

std::string VlessServer::String() const { return structure::AsJSON(*this).dump(); }

namespace {

// A client that has not sent its request by then is dropped: work before
// authentication stays bounded.
constexpr auto kRequestTimeout = std::chrono::seconds(30);

// Reads and drops what is left until the peer closes or a short while passes.
Task<void> Drain(net::ConnPtr conn) {
  (void)conn->SetReadDeadline(Clock::now() + std::chrono::seconds(2));
  std::array<std::byte, 4096> b{};
  for (;;) {
    IoResult r = co_await conn->Read(b);
    if (r.err()) co_return;
  }
}


}  // namespace

void Service::UpdateUsers(const std::vector<std::string>& names, const std::vector<std::string>& uuids,
                          const std::vector<std::string>& flows) {
  users_.Clear();
  flows_.clear();
  for (std::size_t i = 0; i < names.size() && i < uuids.size(); ++i) {
    users_.Put(utils::UUIDMap(uuids[i]).bytes, names[i]);
    std::string flow = i < flows.size() ? flows[i] : std::string();
    auto it = std::find_if(flows_.begin(), flows_.end(), [&](const auto& p) { return p.first == names[i]; });
    if (it != flows_.end()) it->second = flow;
    else flows_.emplace_back(names[i], flow);
  }
}

std::optional<std::string> Service::UserOf(const v::UUID& id) const { return users_.Find(id); }

std::string Service::FlowOf(const std::string& name) const {
  for (const auto& [n, f] : flows_)
    if (n == name) return f;
  return {};
}

errors::Result<std::shared_ptr<Listener>> Listener::New(constant::TunnelPtr tunnel, inbound::Additions additions,
                                                          VlessServer config) {
  std::shared_ptr<Listener> l(new Listener());
  l->config_ = config;
  auto [h, herr] =
      inbound::NewProtocolHandler(tunnel, constant::Type::VLESS, additions, "DEFAULT-VLESS", config.MuxOption);
  if (herr) return {nullptr, herr};
  l->handler_ = std::move(h);
  std::vector<std::string> names, uuids, flows;
  for (const auto& u : config.Users) {
    names.push_back(u.Username);
    uuids.push_back(u.UUID);
    flows.push_back(u.Flow);
  }
  l->service_.UpdateUsers(names, uuids, flows);
  auto [decryption, derr] = transport::vless::encryption::NewServer(config.Decryption);
  if (derr) return {nullptr, derr};
  l->decryption_ = decryption;
  inbound::StreamServerSettings ss = inbound::StreamSettingsOf(config);
  if (config.XHTTPConfig.Enabled()) {
    const std::string& mode = config.XHTTPConfig.Mode;
    if (!mode.empty() && mode != "auto" && mode != "packet-up" && mode != "stream-up" && mode != "stream-one")
      return {nullptr, Error::New("unsupported xhttp mode")};
    ss.XHTTP = transport::xhttp::Config(config.XHTTPConfig);
  }
  ss.plainRefusal = !config.AllowInsecure && !decryption ? std::string("disallow using Vless without any certificates/reality/decryption/allow-insecure config") : std::string();
  if (Error e = l->Open(ss, tunnel, inbound::ServingHandler(l))) {
    if (decryption) decryption->Close();
    return {nullptr, e};
  }
  return {l, {}};
}

Listener::~Listener() { Close(); }

void Listener::Close() {
  StreamServedListener::Close();
  if (decryption_) decryption_->Close();
}

Task<void> Listener::HandleConn(net::ConnPtr conn) {
  auto self = shared_from_this();
  if (decryption_) {
    (void)conn->SetReadDeadline(Clock::now() + kRequestTimeout);
    auto h = co_await decryption_->Handshake(conn);
    if (h.err()) {
      // A refused ticket is answered with noise; what the client sent behind
      // its hello is drained first, or the close would reset the connection
      // before the client reads the refusal and starts over.
      if (h.err().Is(transport::vless::encryption::ErrExpiredTicket())) co_await Drain(conn);
      conn->Close();
      co_return;
    }
    conn = h.value();
  }
  if (Error e = co_await NewConnection(conn)) conn->Close();
}

Task<Error> Listener::NewConnection(net::ConnPtr conn) {
  auto self = shared_from_this();
  (void)conn->SetReadDeadline(Clock::now() + kRequestTimeout);
  auto [req, rerr] = co_await v::ReadRequest(*conn);
  if (rerr) co_return rerr;
  std::optional<std::string> user = service_.UserOf(req.user);
  if (!user) co_return Errorf("unknown UUID: %s", utils::UUID{req.user}.String());
  std::string flow = service_.FlowOf(*user);
  if (!req.addons.Flow.empty() && req.addons.Flow != flow)
    co_return Errorf("flow mismatch: expected %s, but got %s", flow.empty() ? std::string("none") : flow,
                     req.addons.Flow);
  net::ConnPtr sc = std::make_shared<v::ServerConn>(conn);
  bool vision = !req.addons.Flow.empty();
  if (vision) {
    if (req.addons.Flow != v::FlowVision) co_return Errorf("unknown flow: %s", req.addons.Flow);
    auto [vc, verr] = transport::vision::Conn::New(sc, conn, req.user);
    if (verr) co_return Errorf("initialize vision: %s", verr.Text());
    sc = vc;
  }
  (void)conn->SetReadDeadline({});
  inbound::Additions additions{inbound::WithInUser(*user)};
  net::Addr peer = conn->RemoteAddr();
  switch (req.command) {
    case v::CommandTCP: co_await handler_->HandleSocket(req.target, sc, std::move(additions)); co_return Error();
    case v::CommandUDP: {
      if (vision) co_return Errorf("%s flow does not support UDP", std::string(v::FlowVision));
      auto framed = std::make_shared<v::PacketConn>(sc, v::ToNetAddr(req.target));
      net::PacketConnPtr pc = inbound::PacketSession(framed, req.target);
      co_await handler_->NewPacketConnection(pc, peer, std::move(additions));
      co_return Error();
    }
    case v::CommandMux:
      co_await inbound::ServeMuxCool(handler_, sc, peer, std::move(additions));
      co_return Error();
    default: co_return Errorf("unknown command: %d", int(req.command));
  }
}

}  // namespace ostrel::listener::vless
