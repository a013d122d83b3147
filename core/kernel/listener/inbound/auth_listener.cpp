#include "core/kernel/listener/inbound/auth_listener.hpp"


#include "core/kernel/common/clock/clock.hpp"
#include "core/kernel/component/ech/ech.hpp"
#include "core/kernel/component/quicdial/quicdial.hpp"
#include "core/kernel/listener/inbound/access.hpp"
#include "core/kernel/listener/inner/inner.hpp"
#include "core/kernel/listener/reality/reality.hpp"

namespace ostrel::listener::inbound {

namespace {

// The client-certificate policy of a TLS-serving listener.
enum class ClientAuth { None, Request, RequireAny, VerifyIfGiven, RequireAndVerify };

ClientAuth ClientAuthMode(const std::string& type, const std::string& cert) {
  ClientAuth m = ClientAuth::None;
  if (type == "request") m = ClientAuth::Request;
  else if (type == "require-any") m = ClientAuth::RequireAny;
  else if (type == "verify-if-given") m = ClientAuth::VerifyIfGiven;
  else if (type == "require-and-verify") m = ClientAuth::RequireAndVerify;
  if (!cert.empty() && m == ClientAuth::None) m = ClientAuth::RequireAndVerify;
  return m;
}

tls::ClientAuthType ToTLS(ClientAuth m) {
  switch (m) {
    case ClientAuth::None: break;
    case ClientAuth::Request: return tls::ClientAuthType::RequestClientCert;
    case ClientAuth::RequireAny: return tls::ClientAuthType::RequireAnyClientCert;
    case ClientAuth::VerifyIfGiven: return tls::ClientAuthType::VerifyClientCertIfGiven;
    case ClientAuth::RequireAndVerify: return tls::ClientAuthType::RequireAndVerifyClientCert;
  }
  return tls::ClientAuthType::NoClientCert;
}

}  // namespace

Error ApplyClientAuth(const std::string& type, const std::string& cert, tls::ServerConfig& scfg) {
  ClientAuth mode = ClientAuthMode(type, cert);
  scfg.ClientAuth = ToTLS(mode);
  if (mode == ClientAuth::VerifyIfGiven || mode == ClientAuth::RequireAndVerify) {
    // Loaded with or without TLS: a pool that cannot be had fails the start.
    auto [pool, err] = tls::LoadCertificates(cert);
    if (err) return err;
    scfg.ClientCAs = std::move(pool);
  }
  return {};
}

Error ApplyClientAuth(const std::string& type, const std::string& cert, transport::quic::TlsServerConfig& qcfg) {
  auto scfg = std::make_shared<tls::ServerConfig>();
  scfg->Time = [] { return clock::Now(); };
  if (Error e = ApplyClientAuth(type, cert, *scfg)) return e;
  quicdial::SetClientAuth(qcfg, std::move(scfg));
  return {};
}

// The TLS layer of the socket, or none for plain text. Runs before anything
// is bound, so a port meant for TLS never serves plain text.
// The decoy visit leaves through the kernel's own routing.
Task<errors::Result<net::ConnPtr>> decoyDial(constant::TunnelPtr tunnel, std::string address, std::string proxy) {
  co_return inner::HandleTcp(std::move(tunnel), address, proxy);
}

Error ApplyEchKey(const std::string& echKey, tls::ServerConfig& scfg) {
  if (echKey.empty()) return {};
  transport::tls13::ServerConfig keys;
  if (Error e = ech::LoadECHKey(echKey, keys)) return e;
  scfg.EchKeys = std::move(keys.getEchKeys);
  return {};
}

errors::Result<Security> PrepareSecurity(const settings::AuthServer& c, const constant::TunnelPtr& tunnel,
                                         std::vector<std::string> nextProtos) {
  auto scfg = std::make_shared<tls::ServerConfig>();
  scfg->Time = [] { return clock::Now(); };
  scfg->NextProtos = std::move(nextProtos);
  bool tlsOn = !c.Certificate.empty() && !c.PrivateKey.empty();
  if (tlsOn) {
    auto [loader, err] = tls::NewTLSKeyPairLoader(c.Certificate, c.PrivateKey);
    if (err) return {{}, err};
    scfg->Certificate = std::move(loader);
    if (Error e = ApplyEchKey(c.EchKey, *scfg)) return {{}, e};
  }
  if (Error e = ApplyClientAuth(c.ClientAuthType, c.ClientAuthCert, *scfg)) return {{}, e};
  if (!c.RealityConfig.PrivateKey.empty()) {
    if (tlsOn) return {{}, Error::New("certificate is unavailable in reality")};
    if (scfg->ClientAuth != tls::ClientAuthType::NoClientCert)
      return {{}, Error::New("client-auth is unavailable in reality")};
    reality::Config rc;
    rc.Dest = c.RealityConfig.Dest;
    rc.PrivateKey = c.RealityConfig.PrivateKey;
    rc.ShortID = c.RealityConfig.ShortID;
    rc.ServerNames = c.RealityConfig.ServerNames;
    rc.MaxTimeDifference = c.RealityConfig.MaxTimeDifference;
    rc.Proxy = c.RealityConfig.Proxy;
    for (auto [from, to] : {std::pair{&c.RealityConfig.LimitFallbackUpload, &rc.LimitFallbackUpload},
                            std::pair{&c.RealityConfig.LimitFallbackDownload, &rc.LimitFallbackDownload}})
      *to = reality::RealityLimitFallback{from->AfterBytes, from->BytesPerSec, from->BurstBytesPerSec};
    auto [b, err] = reality::Build(rc, [tunnel](std::string address, std::string proxy) {
      return decoyDial(tunnel, std::move(address), std::move(proxy));
    });
    if (err) return {{}, err};
    return {Security{nullptr, std::move(b)}, {}};
  }
  if (!tlsOn) return {{}, {}};
  auto [ctx, err] = tls::NewServerContext(std::move(scfg));
  if (err) return {{}, err};
  return {Security{std::move(ctx), nullptr}, {}};
}

auth::AuthStorePtr StoreForPeer(const net::Addr& peer, const auth::AuthStorePtr& store, bool isDefault) {
  const bool kernelWide = isDefault || store == auth::DefaultAuthStore();
  // A named listener's own users are its access control: every peer is
  // asked for them, wherever it connects from.
  if (!kernelWide && store && store->Authenticator()) return store;
  // An empty user list asks for nothing, so the LAN rules still guard it:
  // without them it would be an open proxy on every interface it binds.
  if (!IsRemoteAddrAllowed(peer)) return nullptr;
  if (kernelWide && SkipAuthRemoteAddr(peer)) return auth::NoAuthStore();
  return store ? store : auth::NoAuthStore();
}

errors::Result<std::shared_ptr<AuthListener>> AuthListener::New(const settings::AuthServer& cfg,
                                                                  constant::TunnelPtr tunnel, Additions additions,
                                                                  std::string_view defaultName,
                                                                  ConnHandler handler) {
  std::shared_ptr<AuthListener> l(new AuthListener());
  if (additions.empty()) {
    additions = {WithInName(std::string(defaultName)), WithSpecialRules("")};
    l->isDefault_ = true;
  }
  auto [security, serr] = PrepareSecurity(cfg, tunnel);
  if (serr) return {nullptr, serr};
  l->tls_ = std::move(security.tls);
  // The REALITY wrapper accepts through one socket: a sharded group would
  // leave the connections the system hands to the other shards unaccepted.
  auto [ln, err] = security.reality ? ListenContext(Context::Background(), "tcp", cfg.Listen)
                                    : ListenSharded(Context::Background(), "tcp", cfg.Listen);
  if (err) return {nullptr, err};
  l->listener_ = security.reality ? security.reality->NewListener(std::move(ln)) : std::move(ln);
  l->addr_ = cfg.Listen;
  l->store_ = cfg.AuthStore;
  l->associations_ = cfg.Associations;
  l->tunnel_ = std::move(tunnel);
  l->additions_ = std::make_shared<const Additions>(std::move(additions));
  l->handler_ = handler;
  // One accept loop per shard, on the thread its connections stay on.
  auto* sharded = dynamic_cast<net::ShardedListener*>(l->listener_.get());
  const std::size_t shards = sharded ? sharded->Shards() : 1;
  for (std::size_t i = 0; i < shards; ++i)
    rt::Spawn(sharded ? sharded->ShardExecutor(i) : Executor(rt::NewStrand()), AcceptLoop(l, i), "accept");
  return {l, {}};
}

AuthListener::~AuthListener() {
  if (listener_) listener_->Close();
}

std::string AuthListener::Address() const { return listener_->LocalAddr().String(); }
net::Addr AuthListener::LocalAddr() const { return listener_->LocalAddr(); }

void AuthListener::Close() {
  closed_.store(true, std::memory_order_release);
  listener_->Close();
}

Task<void> AuthListener::AcceptLoop(std::shared_ptr<AuthListener> self, std::size_t shard) {
  auto* sharded = dynamic_cast<net::ShardedListener*>(self->listener_.get());
  for (;;) {
    net::AcceptResult r;
    if (sharded) r = co_await sharded->AcceptShard(shard);
    else r = co_await self->listener_->Accept();
    if (r.err()) {
      if (self->closed_.load(std::memory_order_acquire)) co_return;
      // Out of descriptors and the like: give the system a moment.
      co_await rt::Sleep(std::chrono::milliseconds(5));
      continue;
    }
    auth::AuthStorePtr store = StoreForPeer(r.value()->RemoteAddr(), self->store_, self->isDefault_);
    if (!store) {
      r.value()->Close();
      continue;
    }
    HandlerContext ctx{self->tunnel_, std::move(store), self->additions_, self->associations_};
    auto ex = r.value()->GetExecutor();
    // The handshake runs at the handler's first read, in its own task.
    net::ConnPtr conn = r.value();
    if (self->tls_) {
      conn = tls::NewServerConn(r.value(), self->tls_);
      if (!conn) {
        r.value()->Close();
        continue;
      }
    }
    rt::Spawn(ex, self->handler_(std::move(conn), std::move(ctx)), "inbound connection");
  }
}

}  // namespace ostrel::listener::inbound
