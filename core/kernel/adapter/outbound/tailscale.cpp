#include "core/kernel/adapter/outbound/tailscale.hpp"

#include "core/kernel/common/errors/format.hpp"
#include "core/kernel/common/structure/structure.hpp"
#include "core/kernel/component/resolver/tailscale_dns.hpp"
#include "core/kernel/constant/path.hpp"

namespace ostrel::outbound {

OSTREL_DESCRIBE(TailscaleOption, f) {
  f.Base<BasicOption>("BasicOption", "proxy:,squash");
  f.Field("Name", &TailscaleOption::Name, "proxy:name");
  f.Field("Hostname", &TailscaleOption::Hostname, "proxy:hostname,omitempty");
  f.Field("AuthKey", &TailscaleOption::AuthKey, "proxy:auth-key,omitempty");
  f.Field("ControlURL", &TailscaleOption::ControlURL, "proxy:control-url,omitempty");
  f.Field("StateDir", &TailscaleOption::StateDir, "proxy:state-dir,omitempty");
  f.Field("Ephemeral", &TailscaleOption::Ephemeral, "proxy:ephemeral,omitempty");
  f.Field("UDP", &TailscaleOption::UDP, "proxy:udp,omitempty");
  f.Field("AcceptRoutes", &TailscaleOption::AcceptRoutes, "proxy:accept-routes,omitempty");
  f.Field("ExitNode", &TailscaleOption::ExitNode, "proxy:exit-node,omitempty");
  f.Field("ExitNodeAllowLANAccess", &TailscaleOption::ExitNodeAllowLANAccess,
          "proxy:exit-node-allow-lan-access,omitempty");
}

namespace {

// The outbound's DNS service; it holds the outbound weakly, since the
// registration table outlives it until Close withdraws the entry.
class TailscaleDNSTransport final : public resolver::DnsExchanger {
 public:
  explicit TailscaleDNSTransport(std::weak_ptr<Tailscale> t) : t_(std::move(t)) {}
  Task<resolver::MsgResult> ExchangeContext(ContextPtr ctx, dnsmsg::Msg m) override {
    auto t = t_.lock();
    if (!t) co_return resolver::MsgResult{{}, Error::New("tailscale outbound closed")};
    co_return co_await t->Exchange(std::move(ctx), std::move(m));
  }

 private:
  std::weak_ptr<Tailscale> t_;
};

}  // namespace

Tailscale::Tailscale(BaseOption base, TailscaleOption option) : Base(std::move(base)), option_(std::move(option)) {
  SetDialer(option_.NewDialer(DialOptions()));
}

Tailscale::~Tailscale() { Close(); }

void Tailscale::SetUnregister(std::function<void()> f) {
  std::lock_guard lk(mu_);
  unregisterDNSResolver_ = std::move(f);
}

Error Tailscale::EnsureStarted(const ContextPtr& ctx) {
  std::call_once(startOnce_, [this] { startErr_ = Error::New(std::string(kTailscaleUnavailable)); });
  if (startErr_) return startErr_;
  if (ctx->Done()) return ctx->Err();
  return {};
}

Task<constant::DialResult> Tailscale::DialContext(ContextPtr ctx, MetadataPtr) {
  co_return constant::DialResult{nullptr, EnsureStarted(ctx)};
}

Task<constant::ListenPacketResult> Tailscale::ListenPacketContext(ContextPtr ctx, MetadataPtr) {
  co_return constant::ListenPacketResult{nullptr, EnsureStarted(ctx)};
}

// Names would be resolved by the node's own DNS, which never runs here.
Task<Error> Tailscale::ResolveUDP(ContextPtr ctx, MetadataPtr) { co_return EnsureStarted(ctx); }

Task<resolver::MsgResult> Tailscale::Exchange(ContextPtr ctx, dnsmsg::Msg m) {
  if (m.question.empty()) co_return resolver::MsgResult{{}, Error::New("should have one question at least")};
  co_return resolver::MsgResult{{}, EnsureStarted(ctx)};
}

void Tailscale::Close() {
  std::function<void()> unregister;
  {
    std::lock_guard lk(mu_);
    unregister.swap(unregisterDNSResolver_);
  }
  if (unregister) unregister();
  // A start that never ran stays failed with this text.
  std::call_once(startOnce_, [this] { startErr_ = Error::New("tailscale outbound closed"); });
}

constant::ProxyInfo Tailscale::ProxyInfo() const {
  auto info = Base::ProxyInfo();
  info.DialerProxy = option_.DialerProxy;
  return info;
}

errors::Result<std::shared_ptr<Tailscale>> NewTailscale(const TailscaleOption& option) {
  TailscaleOption o = option;
  if (o.StateDir.empty()) o.StateDir = "tailscale";
  const auto& paths = constant::KernelPaths();
  o.StateDir = paths.Resolve(o.StateDir);
  if (!paths.IsSafePath(o.StateDir)) return Error(paths.NotSafe(o.StateDir));
  auto base = o.Base(o.Name, o.ControlURL.empty() ? std::string("tailscale") : o.ControlURL, AdapterType::Tailscale);
  base.UDP = o.UDP;
  auto t = std::make_shared<Tailscale>(std::move(base), o);
  t->SetUnregister(resolver::RegisterTailscaleDnsClient(
      o.Name, std::make_shared<TailscaleDNSTransport>(std::weak_ptr<Tailscale>(t))));
  return {std::move(t), {}};
}

}  // namespace ostrel::outbound
