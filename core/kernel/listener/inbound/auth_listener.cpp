#include "core/kernel/listener/inbound/auth_listener.hpp"

#include "core/kernel/listener/inbound/access.hpp"

namespace ostrel::listener::inbound {

namespace {

// The client-certificate policy of a TLS-serving listener.
enum class ClientAuth { None, Request, RequireAny, VerifyIfGiven, RequireAndVerify };

ClientAuth ClientAuthMode(const config::AuthServer& c) {
  ClientAuth m = ClientAuth::None;
  if (c.ClientAuthType == "request") m = ClientAuth::Request;
  else if (c.ClientAuthType == "require-any") m = ClientAuth::RequireAny;
  else if (c.ClientAuthType == "verify-if-given") m = ClientAuth::VerifyIfGiven;
  else if (c.ClientAuthType == "require-and-verify") m = ClientAuth::RequireAndVerify;
  if (!c.ClientAuthCert.empty() && m == ClientAuth::None) m = ClientAuth::RequireAndVerify;
  return m;
}

// TLS and REALITY serving are not part of this build; refuse them before
// anything is bound rather than serve plain text on a port meant for TLS.
Error CheckSecurity(const config::AuthServer& c) {
  bool tls = !c.Certificate.empty() && !c.PrivateKey.empty();
  ClientAuth mode = ClientAuthMode(c);
  if (!c.RealityConfig.PrivateKey.empty()) {
    if (tls) return Error::New("certificate is unavailable in reality");
    if (mode != ClientAuth::None) return Error::New("client-auth is unavailable in reality");
    return Error::New("reality listener is not supported in this build");
  }
  if (tls) return Error::New("tls listener is not supported in this build");
  if (mode != ClientAuth::None) return Error::New("client-auth is not supported in this build");
  return {};
}

}  // namespace

auth::AuthStorePtr StoreForPeer(const net::Addr& peer, const auth::AuthStorePtr& store, bool isDefault) {
  // Every port of this kind filters its peers, a named listener with its
  // own users too: the user list is no reason to open a port to the LAN.
  if (!IsRemoteAddrAllowed(peer)) return nullptr;
  if ((isDefault || store == auth::DefaultAuthStore()) && SkipAuthRemoteAddr(peer)) return auth::NoAuthStore();
  return store ? store : auth::NoAuthStore();
}

errors::Result<std::shared_ptr<AuthListener>> AuthListener::New(const config::AuthServer& cfg,
                                                                  constant::TunnelPtr tunnel, Additions additions,
                                                                  std::string_view defaultName,
                                                                  ConnHandler handler) {
  std::shared_ptr<AuthListener> l(new AuthListener());
  if (additions.empty()) {
    additions = {WithInName(std::string(defaultName)), WithSpecialRules("")};
    l->isDefault_ = true;
  }
  if (Error e = CheckSecurity(cfg)) return {nullptr, e};
  auto [ln, err] = ListenContext(Context::Background(), "tcp", cfg.Listen);
  if (err) return {nullptr, err};
  l->listener_ = std::move(ln);
  l->addr_ = cfg.Listen;
  l->store_ = cfg.AuthStore;
  l->associations_ = cfg.Associations;
  l->tunnel_ = std::move(tunnel);
  l->additions_ = std::make_shared<const Additions>(std::move(additions));
  l->handler_ = handler;
  rt::Spawn(rt::NewStrand(), AcceptLoop(l), "accept");
  return {l, {}};
}

AuthListener::~AuthListener() {
  if (listener_) listener_->Close();
}

std::string AuthListener::Address() const { return listener_->LocalAddr().String(); }
net::Addr AuthListener::LocalAddr() const { return listener_->LocalAddr(); }

Error AuthListener::Close() {
  closed_.store(true, std::memory_order_release);
  return listener_->Close();
}

Task<void> AuthListener::AcceptLoop(std::shared_ptr<AuthListener> self) {
  for (;;) {
    net::AcceptResult r = co_await self->listener_->Accept();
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
    rt::Spawn(ex, self->handler_(std::move(r.value()), std::move(ctx)), "inbound connection");
  }
}

}  // namespace ostrel::listener::inbound
