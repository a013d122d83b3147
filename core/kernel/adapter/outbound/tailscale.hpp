// The Tailscale outbound. The embedded tailnet node needs the Tailscale
// client library, which this build does not have: the outbound reads and
// checks its settings, offers its DNS service under its name, and answers
// every dial, listen and query with the start error.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>

#include "core/kernel/adapter/outbound/base.hpp"

namespace ostrel::outbound {

struct TailscaleOption : BasicOption {
  std::string Name;
  std::string Hostname;
  std::string AuthKey;
  std::string ControlURL;
  std::string StateDir;
  bool Ephemeral = false;
  bool UDP = false;
  std::optional<bool> AcceptRoutes;
  std::string ExitNode;
  std::optional<bool> ExitNodeAllowLANAccess;
};
OSTREL_RECORD(TailscaleOption);

// The start error of every outbound of this build.
inline constexpr std::string_view kTailscaleUnavailable =
    "tailscale: the Tailscale client library is not available in this build";

class Tailscale final : public Base {
 public:
  Tailscale(BaseOption base, TailscaleOption option);
  ~Tailscale() override;

  Task<constant::DialResult> DialContext(ContextPtr ctx, MetadataPtr metadata) override;
  Task<constant::ListenPacketResult> ListenPacketContext(ContextPtr ctx, MetadataPtr metadata) override;
  Task<Error> ResolveUDP(ContextPtr ctx, MetadataPtr metadata) override;
  bool IsL3Protocol(const constant::Metadata&) const override { return true; }
  void Close() override;
  constant::ProxyInfo ProxyInfo() const override;

  // The DNS service's query: "should have one question at least" without
  // one, else the start error.
  Task<resolver::MsgResult> Exchange(ContextPtr ctx, dnsmsg::Msg m);
  // The option record with state-dir resolved.
  const TailscaleOption& Option() const noexcept { return option_; }
  void SetUnregister(std::function<void()> f);

 private:
  // The node start, once: without the client library it always fails.
  Error EnsureStarted(const ContextPtr& ctx);

  TailscaleOption option_;
  std::once_flag startOnce_;
  Error startErr_;
  std::mutex mu_;  // guards unregisterDNSResolver_
  std::function<void()> unregisterDNSResolver_;
};

errors::Result<std::shared_ptr<Tailscale>> NewTailscale(const TailscaleOption& option);

}  // namespace ostrel::outbound
