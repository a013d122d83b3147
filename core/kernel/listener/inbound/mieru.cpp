/*
 * Builds a mieru server from a record and feeds its accepted requests to the kernel's handler.
 * NewMieru validates the record, translates it to a ServerConfig and stores that in a server that
 * is not yet started. Listen starts the server and spawns acceptLoop, which hands each request to
 * its own task. Close stops the server, and the loop ends once Accept fails on a stopped server.
 * The server is shared by the listener and the loop, and mu_ serialises Listen and Close.
 */
#include "core/kernel/listener/inbound/mieru.hpp"

#include "core/kernel/common/errors/format.hpp"
#include "core/kernel/common/structure/structure.hpp"
#include "core/kernel/common/structure/tags.hpp"
#include "core/kernel/listener/inbound/access.hpp"
#include "core/kernel/listener/inbound/bridge.hpp"
#include "core/kernel/listener/mieru/mieru.hpp"
#include "core/kernel/log/log.hpp"

namespace ostrel::listener::inbound {

OSTREL_DESCRIBE(MieruOption, f) {
  f.Base<BaseOption>("BaseOption", "inbound:,squash");
  f.Base<transport::mieru::Settings>("Settings", "inbound:,squash");
  f.Field("Users", &MieruOption::Users, structure::KeyTags("users", structure::kInbound));
  f.Field("UserHintIsMandatory", &MieruOption::UserHintIsMandatory,
          structure::KeyTags("user-hint-is-mandatory", structure::kInboundOptional));
}

std::string MieruOption::optionToString() const { return structure::AsJSON(*this).dump(); }

// Reports the first problem found. The transport match is case-sensitive, so "tcp" is refused, and
// the traffic pattern is checked last.
Error validateMieruOption(const MieruOption& o) {
  if (o.Transport != "TCP" && o.Transport != "UDP") return Error::New("transport must be TCP or UDP");
  if (o.Users.empty()) return Error::New("users is empty");
  for (const auto& [name, password] : o.Users) {
    if (name.empty()) return Error::New("username is empty");
    if (password.empty()) return Error::New("password is empty");
  }
  return transport::mieru::CheckTrafficPattern(o.TrafficPattern);
}

errors::Result<transport::mieru::ServerConfig> buildMieruServerConfig(const MieruOption& o,
                                                           const utils::IntRanges<std::uint16_t>& ports) {
  // Validation has to come first: the protocol choice below treats whatever is not "TCP" as UDP,
  // and the decoded pattern is unwrapped without an error test.
  if (Error e = validateMieruOption(o)) return Errorf("failed to validate mieru option: %w", e);
  // RawAddresses falls back to port 0 when no port is given; here an empty list is an error
  // instead.
  if (ports.Len() == 0) return Error::New("port is not set");
  auto proto = o.Transport == "TCP" ? transport::mieru::TransportProtocol::TCP : transport::mieru::TransportProtocol::UDP;
  transport::mieru::ServerConfig c;
  for (const auto& r : ports.Ranges()) {
    transport::mieru::PortBinding b;
    b.protocol = proto;
    // A range holding one port fills port, a wider one portRange: 2000 to 2000 gives port 2000,
    // 2000 to 2005 gives "2000-2005".
    if (r.Start() == r.End()) b.port = r.Start();
    else b.portRange = Sprintf("%d-%d", r.Start(), r.End());
    c.portBindings.push_back(std::move(b));
  }
  for (const auto& [name, password] : o.Users) c.users.emplace_back(name, password);
  if (!o.TrafficPattern.empty()) c.trafficPattern = transport::mieru::DecodeTrafficPattern(o.TrafficPattern).value();
  c.userHintIsMandatory = o.UserHintIsMandatory;
  c.listen = [](ContextPtr ctx, std::string network, std::string address) {
    return ListenContext(ctx, network, address);
  };
  c.listenPacket = [](ContextPtr ctx, std::string network, std::string address) -> errors::Result<net::PacketConnPtr> {
    auto pc = ListenPacketContext(ctx, network, address);
    if (pc.err()) return pc.err();
    return {pc.value(), {}};
  };
  return {std::move(c), {}};
}

Mieru::Mieru(Base base, std::shared_ptr<MieruOption> option, std::shared_ptr<transport::mieru::Server> server)
    : TypedListener(std::move(base), std::move(option)), server_(std::move(server)) {}

Mieru::~Mieru() { Close(); }

// The lock makes the running test and Start one step with respect to Close.
Error Mieru::Listen(constant::TunnelPtr tunnel) {
  std::lock_guard g(mu_);
  if (!server_->IsRunning()) {
    if (Error e = server_->Start()) return Errorf("failed to start mieru server: %w", e);
  }
  ListenerConfig hc;
  hc.Tunnel = std::move(tunnel);
  hc.Type = constant::Type::MIERU;
  hc.Additions = base_.AdditionList();
  auto [h, herr] = ListenerHandler::New(std::move(hc));
  if (herr) return herr;
  // The loop is static and takes shared pointers by value, so its coroutine keeps the server and
  // handler alive without touching the Mieru object, which may be destroyed first.
  rt::Spawn(rt::NewStrand(), acceptLoop(server_, h), "mieru accept");
  log::Infoln("Mieru[%s] proxy listening at: %s", base_.Name(), base_.RawAddress());
  return {};
}

Task<void> Mieru::acceptLoop(std::shared_ptr<transport::mieru::Server> server, std::shared_ptr<ListenerHandler> handler) {
  for (;;) {
    auto r = co_await server->Accept();
    if (r.err()) {
      // An accept error ends the loop only when the server has stopped; while it runs, the error
      // costs just that one accept.
      if (!server->IsRunning()) co_return;
      continue;
    }
    // Fetched in its own statement because r.value() is moved from in the next call, where the
    // order of evaluating arguments is not fixed.
    Executor ex = r.value().conn->GetExecutor();
    rt::Spawn(ex, listener::mieru::Handle(std::move(r.value()), handler), "mieru request");
  }
}

void Mieru::Close() {
  std::lock_guard g(mu_);
  if (server_->IsRunning()) (void)server_->Stop();
}

errors::Result<std::shared_ptr<Mieru>> NewMieru(std::shared_ptr<MieruOption> option) {
  auto [base, err] = NewBase(option);
  if (err) return err;
  // Must follow NewBase, which supplies the parsed ports. A bad record is therefore refused here,
  // before any listener object exists.
  auto cfg = buildMieruServerConfig(*option, base.Ports());
  if (cfg.err()) return Errorf("failed to build mieru server config: %w", cfg.err());
  // The mieru server listens on the listener's own address, not on every
  // interface.
  cfg.value().listenHost = base.ListenIP().to_string();
  auto server = std::make_shared<transport::mieru::Server>();
  if (Error e = server->Store(std::move(cfg.value()))) return Errorf("failed to store mieru server config: %w", e);
  return {std::make_shared<Mieru>(std::move(base), option, std::move(server)), {}};
}

}  // namespace ostrel::listener::inbound
