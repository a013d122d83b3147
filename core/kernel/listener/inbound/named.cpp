/*
 * Turns the records of the HTTP, SOCKS, mixed, redirect, transparent-proxy and tunnel kinds into
 * open listeners. A New function passes its record through NewBase, which normalises the address
 * and parses the ports, and returns an unopened object. Listen then walks the base's addresses and
 * opens sockets for each, keeping them in member lists that Address reads and Close empties; the
 * destructors call Close as well. Probe runs the same Listen on a port 0 copy and closes it. The
 * describe blocks drive the JSON text by which records are compared, so a field left out of them
 * does not count in Equal.
 */
#include "core/kernel/listener/inbound/named.hpp"

#include <typeinfo>

#include "core/kernel/common/errors/format.hpp"
#include "core/kernel/common/net/addr.hpp"
#include "core/kernel/common/structure/structure.hpp"
#include "core/kernel/common/structure/tags.hpp"
#include "core/kernel/listener/http/proxy.hpp"
#include "core/kernel/listener/mixed/mixed.hpp"
#include "core/kernel/listener/redir/redir.hpp"
#include "core/kernel/listener/socks/socks.hpp"
#include "core/kernel/listener/tproxy/tproxy.hpp"
#include "core/kernel/listener/tunnel/tunnel.hpp"
#include "core/kernel/log/log.hpp"

namespace ostrel::listener::inbound {

OSTREL_DESCRIBE(BaseOption, f) {
  f.Field("NameStr", &BaseOption::NameStr, structure::KeyTags("name", structure::kInbound));
  f.Field("Listen", &BaseOption::Listen, structure::KeyTags("listen", structure::kInboundOptionalAlwaysInJson));
  f.Field("Port", &BaseOption::Port, structure::KeyTags("port", structure::kInboundOptionalAlwaysInJson));
  f.Field("SpecialRules", &BaseOption::SpecialRules,
          structure::KeyTags("rule", structure::kInboundOptionalAlwaysInJson));
  f.Field("SpecialProxy", &BaseOption::SpecialProxy,
          structure::KeyTags("proxy", structure::kInboundOptionalAlwaysInJson));
}

OSTREL_DESCRIBE(AuthUser, f) {
  f.Field("Username", &AuthUser::Username, structure::KeyTags("username", structure::kInbound));
  f.Field("Password", &AuthUser::Password, structure::KeyTags("password", structure::kInbound));
}

OSTREL_DESCRIBE(HTTPOption, f) {
  f.Base<BaseOption>("BaseOption", "inbound:,squash");
  f.Field("Users", &HTTPOption::Users, structure::KeyTags("users", structure::kInboundOptionalAlwaysInJson));
  f.Field("Certificate", &HTTPOption::Certificate,
          structure::KeyTags("certificate", structure::kInboundOptionalAlwaysInJson));
  f.Field("PrivateKey", &HTTPOption::PrivateKey,
          structure::KeyTags("private-key", structure::kInboundOptionalAlwaysInJson));
  f.Field("ClientAuthType", &HTTPOption::ClientAuthType,
          structure::KeyTags("client-auth-type", structure::kInboundOptionalAlwaysInJson));
  f.Field("ClientAuthCert", &HTTPOption::ClientAuthCert,
          structure::KeyTags("client-auth-cert", structure::kInboundOptionalAlwaysInJson));
  f.Field("EchKey", &HTTPOption::EchKey, structure::KeyTags("ech-key", structure::kInboundOptionalAlwaysInJson));
  f.Field("RealityConfig", &HTTPOption::RealityConfig,
          structure::KeyTags("reality-config", structure::kInboundOptionalAlwaysInJson));
}

OSTREL_DESCRIBE(SocksOption, f) {
  f.Base<HTTPOption>("HTTPOption", "inbound:,squash");
  f.Field("UDP", &SocksOption::UDP, structure::KeyTags("udp", structure::kInboundOptionalAlwaysInJson));
}

// The bases nest: Mixed takes in Socks, which takes in HTTP, which takes in BaseOption, so a key
// added to one of them reaches the records derived from it.
OSTREL_DESCRIBE(MixedOption, f) { f.Base<SocksOption>("SocksOption", "inbound:,squash"); }

OSTREL_DESCRIBE(RedirOption, f) { f.Base<BaseOption>("BaseOption", "inbound:,squash"); }

OSTREL_DESCRIBE(TProxyOption, f) {
  f.Base<BaseOption>("BaseOption", "inbound:,squash");
  f.Field("UDP", &TProxyOption::UDP, structure::KeyTags("udp", structure::kInboundOptionalAlwaysInJson));
}

OSTREL_DESCRIBE(TunnelOption, f) {
  f.Base<BaseOption>("BaseOption", "inbound:,squash");
  // Network and Target carry the same plain inbound tag as the name, unlike the optional fields
  // around them.
  f.Field("Network", &TunnelOption::Network, structure::KeyTags("network", structure::kInbound));
  f.Field("Target", &TunnelOption::Target, structure::KeyTags("target", structure::kInbound));
}

// The cast rejects a config that is no BaseOption, and typeid keeps different kinds apart even
// when their texts match, as a redirect and a bare base record with the same fields would.
bool BaseOption::Equal(const constant::InboundConfig& other) const {
  auto* o = dynamic_cast<const BaseOption*>(&other);
  return o != nullptr && typeid(*this) == typeid(*o) && optionToString() == o->optionToString();
}

// The overrides below look alike but are all needed: AsJSON works from the static type of *this,
// so an inherited version would drop the derived fields from the text.
std::string BaseOption::optionToString() const { return structure::AsJSON(*this).dump(); }
std::string HTTPOption::optionToString() const { return structure::AsJSON(*this).dump(); }
std::string SocksOption::optionToString() const { return structure::AsJSON(*this).dump(); }
std::string MixedOption::optionToString() const { return structure::AsJSON(*this).dump(); }
std::string RedirOption::optionToString() const { return structure::AsJSON(*this).dump(); }
std::string TProxyOption::optionToString() const { return structure::AsJSON(*this).dump(); }
std::string TunnelOption::optionToString() const { return structure::AsJSON(*this).dump(); }

Additions BaseOption::AdditionList() const {
  return {WithInName(NameStr), WithSpecialRules(SpecialRules), WithSpecialProxy(SpecialProxy)};
}

// Absent and empty lists must stay distinct: leaving `users` out selects the default store, while
// writing an empty list turns the check off for this listener.
auth::AuthStorePtr GetAuthStore(const AuthUsers& users) {
  if (!users) return auth::DefaultAuthStore();
  if (users->empty()) return auth::NoAuthStore();
  std::vector<transport::auth::AuthUser> list;
  list.reserve(users->size());
  for (const auto& u : *users) list.push_back({u.Username, u.Password});
  return auth::NewAuthStore(transport::auth::NewAuthenticator(list));
}

errors::Result<Base> NewBase(std::shared_ptr<BaseOption> option) {
  Base b;
  if (option->Listen.empty()) option->Listen = "0.0.0.0";
  boost::system::error_code ec;
  b.listenIp_ = boost::asio::ip::make_address(option->Listen, ec);
  // The search for '%' refuses scoped IPv6 addresses such as "fe80::1%eth0", which make_address
  // can accept.
  if (ec || option->Listen.find('%') != std::string::npos)
    return {Base(), Errorf("ParseAddr(%q): unable to parse IP", option->Listen)};
  // A port the field cannot hold is refused, never wrapped to its low bits.
  auto [ports, err] = utils::NewUnsignedRanges<std::uint16_t>(option->Port);
  if (err) return {Base(), Errorf("listener %s port %s: %w", option->NameStr, option->Port, err)};
  b.ports_ = std::move(ports);
  b.name_ = option->NameStr;
  // Moved last, because the lines above still read the record.
  b.option_ = std::move(option);
  return {std::move(b), {}};
}

std::vector<std::string> Base::RawAddresses() const {
  std::vector<std::string> out;
  std::string host = listenIp_.to_string();
  // No configured port yields one address with port 0, not an empty list, so Listen still opens
  // something. WithoutPorts relies on this for probes.
  if (ports_.Len() == 0) {
    out.push_back(net::JoinHostPort(host, 0));
    return out;
  }
  ports_.Range([&](std::uint16_t p) {
    out.push_back(net::JoinHostPort(host, p));
    return true;
  });
  return out;
}

std::string Base::RawAddress() const {
  std::string s;
  for (const auto& a : RawAddresses()) s += (s.empty() ? "" : ",") + a;
  return s;
}

namespace {
template <class L>
std::string JoinAddresses(const std::vector<std::shared_ptr<L>>& ls, std::string_view prefix = "") {
  std::string s;
  for (const auto& l : ls) s += (s.empty() ? "" : ",") + std::string(prefix) + l->Address();
  return s;
}

template <class L>
void CloseEach(std::vector<std::shared_ptr<L>>& ls) {
  for (const auto& l : ls) l->Close();
  // Emptying the list makes a repeated close harmless, as when the destructor runs after an
  // explicit Close.
  ls.clear();
}

// A UDP side sits on the port its TCP side got when the address asked for
// port 0.
std::string UdpAddressFor(const std::string& addr, const std::string& boundTcp) {
  auto [listen, listenErr] = net::SplitHostPort(addr);
  if (listenErr || listen.port != "0") return addr;
  auto [bound, boundErr] = net::SplitHostPort(boundTcp);
  std::uint16_t port = 0;
  if (!boundErr && net::ParsePort(bound.port, port)) return net::JoinHostPort(listen.host, port);
  return addr;
}

// Extra arguments go ahead of the base and record, matching the ProxyListener constructor; the
// other kinds pass none. The record is copied, not moved, into NewBase because the listener needs
// it too.
template <class L, class Option, class... Args>
errors::Result<std::shared_ptr<L>> NewTyped(std::shared_ptr<Option> option, Args... args) {
  auto [base, err] = NewBase(option);
  if (err) return {nullptr, err};
  return {std::make_shared<L>(args..., std::move(base), option), {}};
}
}  // namespace

// Close runs whether or not Listen succeeded, so sockets opened before a failure on a later
// address are released. The mute lasts until return and covers both calls.
Error ProbeCopy(constant::InboundListener&& l, constant::TunnelPtr tunnel) {
  log::ThreadMute quiet;
  Error e = l.Listen(std::move(tunnel));
  l.Close();
  return e;
}

// --- HTTP, SOCKS, mixed -----------------------------------------------------

ProxyListener::ProxyListener(Kind kind, bool udp, Base base, std::shared_ptr<HTTPOption> option)
    : TypedListener(std::move(base), std::move(option)), kind_(kind), udp_(udp) {}

ProxyListener::~ProxyListener() { Close(); }

std::string ProxyListener::Address() const { return JoinAddresses(l_); }

Error ProxyListener::Probe(constant::TunnelPtr tunnel) const {
  // Written out here because ProbedListener builds its copy from base and record alone, while this
  // constructor also needs the kind and the UDP flag.
  return ProbeCopy(ProxyListener(kind_, udp_, base_.WithoutPorts(), option_), std::move(tunnel));
}

Error ProxyListener::Listen(constant::TunnelPtr tunnel) {
  // Built once, so the listeners on all ports and their UDP relays check users against the same
  // store.
  auth::AuthStorePtr store = GetAuthStore(option_->Users);
  for (const auto& addr : base_.RawAddresses()) {
    settings::AuthServer cfg;
    cfg.Enable = true;
    cfg.Listen = addr;
    cfg.AuthStore = store;
    cfg.Certificate = option_->Certificate;
    cfg.PrivateKey = option_->PrivateKey;
    cfg.ClientAuthType = option_->ClientAuthType;
    cfg.ClientAuthCert = option_->ClientAuthCert;
    cfg.EchKey = option_->EchKey;
    if (option_->RealityConfig) cfg.RealityConfig = *option_->RealityConfig;
    // An HTTP listener gets no UDP relay, whatever the flag says. ListenNetworks repeats this
    // condition, so change the two together.
    bool withUdp = udp_ && kind_ != Kind::HTTP;
    // Created for each address and set before cfg is handed over, so that the TCP listener and the
    // UDP relay of one port share the same associations and those of other ports stay separate.
    if (withUdp) cfg.Associations = std::make_shared<auth::Associations>();
    errors::Result<AuthListenerPtr> r;
    switch (kind_) {
      case Kind::HTTP: r = http::NewWithConfig(cfg, tunnel, base_.AdditionList()); break;
      case Kind::Socks: r = socks::NewWithConfig(cfg, tunnel, base_.AdditionList()); break;
      case Kind::Mixed: r = mixed::NewWithConfig(cfg, tunnel, base_.AdditionList()); break;
    }
    if (r.err()) return r.err();
    l_.push_back(r.value());
    if (withUdp) {
      // Opened after the TCP side, since with port 0 the relay needs the port that side was given.
      auto [u, err] = socks::NewUDP(UdpAddressFor(addr, r.value()->Address()), tunnel, socks::UDPAccess{store, cfg.Associations}, base_.AdditionList());
      if (err) return err;
      lUDP_.push_back(u);
    }
  }
  const char* kind = kind_ == Kind::HTTP ? "HTTP" : kind_ == Kind::Socks ? "SOCKS" : "Mixed(http+socks)";
  // Address() asks the open listeners rather than the record, so this line has to come after the
  // loop.
  log::Infoln("%s[%s] proxy listening at: %s", kind, base_.Name(), Address());
  return {};
}

void ProxyListener::Close() {
  CloseEach(l_);
  CloseEach(lUDP_);
}

std::vector<std::string> ProxyListener::ListenNetworks() const {
  if (udp_ && kind_ != Kind::HTTP) return {"tcp", "udp"};
  return {"tcp"};
}

errors::Result<std::shared_ptr<HTTP>> NewHTTP(std::shared_ptr<HTTPOption> option) {
  // HTTPOption has no UDP field, hence the fixed false; the SOCKS and mixed kinds pass the
  // record's flag.
  return NewTyped<HTTP>(option, ProxyListener::Kind::HTTP, false);
}
errors::Result<std::shared_ptr<Socks>> NewSocks(std::shared_ptr<SocksOption> option) {
  return NewTyped<Socks>(option, ProxyListener::Kind::Socks, option->UDP);
}
errors::Result<std::shared_ptr<Mixed>> NewMixed(std::shared_ptr<MixedOption> option) {
  return NewTyped<Mixed>(option, ProxyListener::Kind::Mixed, option->UDP);
}

// --- redirect ---------------------------------------------------------------

Redir::~Redir() { Close(); }
std::string Redir::Address() const { return JoinAddresses(l_); }

Error Redir::Listen(constant::TunnelPtr tunnel) {
  for (const auto& addr : base_.RawAddresses()) {
    auto [l, err] = redir::Listener::New(addr, tunnel, base_.AdditionList());
    if (err) return err;
    l_.push_back(l);
  }
  log::Infoln("Redir[%s] proxy listening at: %s", base_.Name(), Address());
  return {};
}

void Redir::Close() { CloseEach(l_); }

std::vector<std::string> Redir::ListenNetworks() const { return {"tcp"}; }

errors::Result<std::shared_ptr<Redir>> NewRedir(std::shared_ptr<RedirOption> option) {
  return NewTyped<Redir>(option);
}

// --- transparent proxy ------------------------------------------------------

TProxy::~TProxy() { Close(); }
std::string TProxy::Address() const { return JoinAddresses(lTCP_); }

Error TProxy::Listen(constant::TunnelPtr tunnel) {
  for (const auto& addr : base_.RawAddresses()) {
    auto [l, err] = tproxy::Listener::New(addr, tunnel, base_.AdditionList());
    if (err) return err;
    lTCP_.push_back(l);
    if (option_->UDP) {
      // As with SOCKS, the UDP side follows its TCP listener so that a port 0 request ends with
      // both on one port number.
      auto [u, uerr] = tproxy::UDPListener::New(UdpAddressFor(addr, l->Address()), tunnel, base_.AdditionList());
      if (uerr) return uerr;
      lUDP_.push_back(u);
    }
  }
  log::Infoln("TProxy[%s] proxy listening at: %s", base_.Name(), Address());
  return {};
}

void TProxy::Close() {
  CloseEach(lTCP_);
  CloseEach(lUDP_);
}

// Reads the same flag as Listen. Address, by contrast, reports the TCP side alone.
std::vector<std::string> TProxy::ListenNetworks() const {
  if (option_->UDP) return {"tcp", "udp"};
  return {"tcp"};
}

errors::Result<std::shared_ptr<TProxy>> NewTProxy(std::shared_ptr<TProxyOption> option) {
  return NewTyped<TProxy>(option);
}

// --- fixed-target tunnel ----------------------------------------------------

Tunnel::~Tunnel() { Close(); }

std::string Tunnel::Address() const {
  std::string tcp = JoinAddresses(ttl_, "tcp://"), udp = JoinAddresses(tul_, "udp://");
  if (tcp.empty()) return udp;
  return udp.empty() ? tcp : tcp + "," + udp;
}

// Drops names other than "tcp" and "udp", the same ones Listen passes over, so the answer covers
// just what can be opened.
std::vector<std::string> Tunnel::ListenNetworks() const {
  std::vector<std::string> out;
  for (const auto& n : option_->Network)
    if (n == "tcp" || n == "udp") out.push_back(n);
  return out;
}

// Opens every address with every listed network, so two ports with tcp and udp make four
// listeners.
Error Tunnel::Listen(constant::TunnelPtr tunnel) {
  for (const auto& addr : base_.RawAddresses()) {
    for (const auto& network : option_->Network) {
      Error err;
      if (network == "tcp") {
        auto [l, e] = tunnel::New(addr, option_->Target, option_->SpecialProxy, tunnel, base_.AdditionList());
        // Only a listener that opened is kept. The error is copied to err so that both networks
        // share the failure path below.
        if (!e) ttl_.push_back(l);
        err = e;
      } else if (network == "udp") {
        auto [l, e] = tunnel::NewUDP(addr, option_->Target, option_->SpecialProxy, tunnel, base_.AdditionList());
        if (!e) tul_.push_back(l);
        err = e;
      } else {
        log::Warnln("unknown network type: %s, passed", network);
        // An unknown network is skipped with a warning; the remaining ones still open.
        continue;
      }
      if (err) {
        // One failure undoes the whole call: listeners already opened for earlier addresses or
        // networks are closed before the error is returned.
        Close();
        return err;
      }
    }
  }
  log::Infoln("Tunnel[%s](%s)proxy listening at: %s", base_.Name(), option_->Target, Address());
  return {};
}

void Tunnel::Close() {
  CloseEach(ttl_);
  CloseEach(tul_);
}

errors::Result<std::shared_ptr<Tunnel>> NewTunnel(std::shared_ptr<TunnelOption> option) {
  return NewTyped<Tunnel>(option);
}

}  // namespace ostrel::listener::inbound
