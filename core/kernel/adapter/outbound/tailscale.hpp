// The Tailscale outbound: the kernel as a node of a tailnet. The node (the
// Tailscale client library behind the Go bridge) is configured at
// construction and started by the first dial, listen or DNS query; streams
// and datagrams leave from the node's tailnet addresses, host names are
// resolved by the node's DNS, which the outbound also offers to the kernel
// as "tailscale://" and its name.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "core/kernel/adapter/outbound/base.hpp"
#include "core/kernel/adapter/outbound/tailscale_node.hpp"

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

// Whether the exit node is named by IP or node name, so that applying it
// needs the node's status: a non-empty exit-node that is not "auto:" with
// an expression ("auto:" alone counts as a name).
bool TailscaleExitNodeNeedsStatus(const TailscaleOption& o);
// The preferences set at start, as the library's masked-preferences record
// (JSON); nullopt when nothing is to be set.
std::optional<std::string> BuildTailscaleMaskedPrefs(const TailscaleOption& o);
// The preferences that set the exit node named by `exitNode` (an IP or a
// peer's name) against the node's status (JSON), with the LAN-access choice
// when given.
errors::Result<std::string> TailscaleExitNodePrefs(const std::string& exitNode, std::optional<bool> allowLAN,
                                                   const std::string& statusJSON);

// A one-time result that any number of tasks wait for; the first Set wins.
class TailscaleSignal {
 public:
  // False when the signal was given already.
  bool Set(Error err);
  // The result when given, else nullopt after subscribing wake, which gets
  // a value once it is.
  std::optional<Error> Peek(const std::shared_ptr<queue::Chan<int>>& wake);

 private:
  std::mutex mu_;
  bool set_ = false;
  Error err_;
  std::vector<std::shared_ptr<queue::Chan<int>>> waiters_;
};

class Tailscale final : public Base {
 public:
  Tailscale(BaseOption base, TailscaleOption option);
  ~Tailscale() override;

  Task<constant::DialResult> DialContext(ContextPtr ctx, MetadataPtr metadata) override;
  Task<constant::ListenPacketResult> ListenPacketContext(ContextPtr ctx, MetadataPtr metadata) override;
  Task<Error> ResolveUDP(ContextPtr ctx, MetadataPtr metadata) override;
  bool IsL3Protocol(const constant::Metadata&) const override { return true; }
  Error Close() override;
  constant::ProxyInfo ProxyInfo() const override;

  // The DNS transport's exchange: the first question through the node's DNS.
  Task<resolver::MsgResult> Exchange(ContextPtr ctx, dnsmsg::Msg m);
  // The option record with state-dir resolved.
  const TailscaleOption& Option() const noexcept { return option_; }
  // Whether the node was started (tests).
  bool ServerStarted();
  // Set once by NewTailscale.
  void SetUnregister(std::function<void()> f);
  void SetDnsResolver(resolver::ResolverPtr r, Error why);

 private:
  void StartOnce();
  Task<Error> EnsureStarted(ContextPtr ctx);
  Task<void> Start();
  Task<void> WatchBackendState();
  Task<Error> ApplyExitNodePrefs();
  Task<Error> Wait(TailscaleSignal& s, ContextPtr ctx);
  // Waits until the exit node is set when one is to be; an error only when
  // ctx ended first.
  Task<Error> AwaitExitNode(ContextPtr ctx);
  // Closes the started node, waiting for the library at most a bound; past
  // it the close goes on and FinishClose takes its late report.
  Error CloseStartedNode();
  // Waits for the report of a close as a task: logs its error and lets a
  // later node have the state folder.
  static Task<void> FinishClose(std::shared_ptr<tsnode::Node> n, std::string tag, std::string dir,
                                std::shared_ptr<TailscaleSignal> done, std::shared_ptr<tsnode::ReportChan> report);
  Task<constant::DialResult> DialInNode(ContextPtr ctx, std::string address);

  TailscaleOption option_;
  std::shared_ptr<tsnode::Node> server_;
  resolver::ResolverPtr dnsResolver_;
  Error dnsResolverErr_;
  ContextPtr ctx_;
  CancelFunc cancel_;
  std::mutex mu_;  // guards the flags below and unregisterDNSResolver_
  bool startRan_ = false;
  bool serverStarted_ = false;
  bool closed_ = false;
  Error startErr_;
  TailscaleSignal startDone_;
  TailscaleSignal backendInit_;
  // Given once an exit node named by address or name was applied (or could
  // not be): streams to it before then would find no route.
  TailscaleSignal exitNodeSet_;
  std::function<void()> unregisterDNSResolver_;
};

// "tailscale: <key> is <n> bytes long, more than <limit>" for a hostname,
// control-url, auth-key or state-dir longer than the node takes.
Error CheckTailscaleSettingLengths(const TailscaleOption& o);
errors::Result<std::shared_ptr<Tailscale>> NewTailscale(const TailscaleOption& option);

}  // namespace ostrel::outbound
