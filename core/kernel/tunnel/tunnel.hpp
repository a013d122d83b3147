// The routing engine's hub: every inbound TCP connection and UDP datagram
// passes through it. It completes the metadata, picks the outbound by the
// mode and the rules, dials it with bounded retry and relays the traffic
// under a connection tracker.
//
// Routing tables are immutable snapshots: an update builds new tables and
// swaps one pointer, and a connection keeps the tables it took. No lock is
// taken on the connection path, so updates never wait for connections and
// connections never wait for updates, DNS lookups or dials of others.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/kernel/common/atomic/atomic.hpp"
#include "core/kernel/common/utils/callback.hpp"
#include "core/kernel/component/proxydialer/proxydialer.hpp"
#include "core/kernel/constant/adapters.hpp"
#include "core/kernel/constant/listener.hpp"
#include "core/kernel/constant/metadata.hpp"
#include "core/kernel/constant/mode.hpp"
#include "core/kernel/constant/provider/provider.hpp"
#include "core/kernel/constant/rule.hpp"
#include "core/kernel/tunnel/hooks.hpp"
#include "core/kernel/tunnel/queue.hpp"
#include "core/kernel/tunnel/statistic/manager.hpp"

namespace ostrel::nat {
class Table;
}

namespace ostrel::rules {
class RuleIndex;
}

namespace ostrel::tunnel {

struct TunnelStatus {
  enum E : std::int32_t { Suspend = 0, Inner = 1, Running = 2 };
  OSTREL_ENUM_BODY(TunnelStatus);
};

using ProxyMap = std::map<std::string, constant::ProxyPtr>;
using ProxyProviderMap = std::map<std::string, constant::provider::ProxyProviderPtr>;
using RuleList = std::vector<constant::RulePtr>;
using SubRuleMap = std::map<std::string, RuleList>;
using RuleProviderMap = std::map<std::string, constant::provider::RuleProviderPtr>;

struct RuleTables {
  RuleList Rules;
  SubRuleMap SubRules;
  RuleProviderMap Providers;
  // Over Rules, so a connection asks only the rules that may match it.
  std::shared_ptr<const rules::RuleIndex> Index;
};

struct ProxyTables {
  ProxyMap Proxies;
  ProxyProviderMap Providers;
};

struct Options {
  // Where connections are tracked; the process-wide manager when null.
  statistic::Manager* Manager = nullptr;
  // A flow ends after this long without traffic.
  Duration UdpIdleTimeout = std::chrono::seconds(60);
  // Tests of admission switch the queue workers off.
  bool StartUdpWorkers = true;
  // How long a connection or datagram that arrives while an apply keeps the
  // tunnel from serving it waits for the apply to end before it is dropped.
  Duration ApplyWait = std::chrono::seconds(5);
};

// The outbound chosen for a connection, the rule that chose it (none for a
// mode or a special proxy), or why none could be chosen.
struct Route {
  constant::ProxyPtr Proxy;
  constant::RulePtr Rule;
  Error Err;
};

inline constexpr std::size_t kUdpQueueSize = 64;
inline constexpr std::size_t kSenderQueueSize = 128;
inline constexpr auto kDialTimeout = std::chrono::seconds(5);
inline constexpr auto kEarlyDataWait = std::chrono::milliseconds(200);

// The number of UDP worker queues for this many processors.
std::size_t UdpQueueCount(std::size_t processors);

class Tunnel final : public proxydialer::Tunnel,
                     public constant::provider::Tunnel,
                     public std::enable_shared_from_this<Tunnel> {
 public:
  explicit Tunnel(Options opts = {});
  ~Tunnel() override;
  Tunnel(const Tunnel&) = delete;
  Tunnel& operator=(const Tunnel&) = delete;

  // --- listeners' side
  // Runs the TCP path on the connection's own executor and returns when the
  // connection is finished.
  Task<void> HandleTCPConn(constant::ConnPtr conn, constant::MetadataPtr metadata) override;
  Task<void> HandleConnContext(constant::ConnContextPtr ctx);
  // Queues the datagram for its flow without waiting; a full queue drops it.
  void HandleUDPPacket(constant::UDPPacketPtr packet, constant::MetadataPtr metadata) override;
  constant::NatTablePtr NatTable() const override;

  // --- providers' side
  std::map<std::string, constant::provider::ProxyProviderPtr> Providers() const override;
  std::map<std::string, constant::provider::RuleProviderPtr> RuleProviders() const override;
  constant::provider::RuleProviderPtr RuleProvider(const std::string& name) const override;
  utils::Callback<constant::provider::RuleProviderPtr>& RuleUpdateCallback() override;

  // --- configuration
  std::shared_ptr<const ProxyTables> Proxies() const;
  // For dialer-proxy: the named outbound of the table in force.
  constant::ProxyPtr LookupProxy(const std::string& name) const override;
  std::shared_ptr<const RuleTables> Rules() const;
  void UpdateRules(RuleList rules, SubRuleMap subRules, RuleProviderMap ruleProviders);
  void UpdateProxies(ProxyMap proxies, ProxyProviderMap providers);
  void UpdateSniffer(SnifferPtr dispatcher);
  // Only with an enabled sniffer installed; otherwise nothing changes.
  void SetSniffing(bool on);
  bool IsSniffing() const;
  void SetMode(constant::TunnelMode mode);
  constant::TunnelMode Mode() const;
  void SetFindProcessMode(constant::FindProcessMode mode);
  constant::FindProcessMode FindProcessMode() const;
  void OnSuspend();
  void OnInnerLoading();
  void OnRunning();
  TunnelStatus Status() const;
  // The proxy table with every provider's proxies added under their names.
  ProxyMap AllProxies() const;
  // The facilities of the resolver front, process lookup and friends.
  void SetHooks(Hooks hooks);
  HooksPtr GetHooks() const;
  statistic::Manager& StatisticManager() const { return *manager_; }

  // --- shared with the UDP path and the DNS dialer
  bool isHandle(constant::Type inbound) const;
  // Completes once the tunnel serves this inbound (true), or with false
  // when the tunnel is gone or ApplyWait ran out first.
  static Task<bool> waitHandle(std::weak_ptr<const Tunnel> weak, constant::Type inbound);
  static void fixMetadata(constant::Metadata& m);
  bool needLookupIP(const constant::Metadata& m) const;
  Error preHandleMetadata(constant::Metadata& m) const;
  Task<Route> resolveMetadata(constant::MetadataPtr m);
  void logMetadata(const constant::Metadata& m, const constant::Rule* rule, const constant::Chain& chain) const;
  void logMetadataErr(const constant::Metadata& m, const constant::Rule* rule, const constant::ProxyAdapter& proxy,
                      const Error& err) const;
  // Admits one queued datagram: the gate, the metadata, the flow's sender.
  void handleUDPConn(const constant::PacketAdapterPtr& packet);
  // The number of UDP worker queues, 0 before the first datagram.
  std::size_t UdpQueues() const;
  Duration UdpIdleTimeout() const { return opts_.UdpIdleTimeout; }

 private:
  struct MatchState;
  friend class packetSender;
  friend Task<void> RunTCP(std::shared_ptr<Tunnel> self, constant::ConnContextPtr ctx);
  friend Task<void> UdpFlow(std::shared_ptr<Tunnel> self, constant::PacketAdapterPtr first,
                            constant::PacketSenderPtr sender, std::string key);

  Task<void> handleTCPConn(constant::ConnContextPtr ctx);
  // The same with the hooks the caller took: a connection reads them once.
  static bool needLookupIP(const Hooks& h, const constant::Metadata& m);
  Error preHandleMetadata(constant::Metadata& m, const Hooks& h) const;
  Task<Route> resolveMetadataWith(constant::MetadataPtr m, HooksPtr hooks);
  void makeUdpQueues();
  Task<Route> match(constant::MetadataPtr m, const constant::RuleMatchHelper& helper, MatchState& st,
                    const std::shared_ptr<const ProxyTables>& proxies, const HooksPtr& hooks);
  Task<void> resolveIP(constant::MetadataPtr m, MatchState& st, HooksPtr hooks);
  Task<void> findProcess(constant::MetadataPtr m, MatchState& st, HooksPtr hooks);
  std::vector<Error> stopErrors() const;

  Options opts_;
  statistic::Manager* manager_;
  atomic::TypedValue<std::shared_ptr<const RuleTables>> rules_;
  atomic::TypedValue<std::shared_ptr<const ProxyTables>> proxies_;
  atomic::TypedValue<std::shared_ptr<SnifferDispatcher>> sniffer_;
  std::atomic<bool> sniffing_{false};
  std::atomic<std::int32_t> mode_{constant::TunnelMode::Rule};
  std::atomic<std::int32_t> status_{TunnelStatus::Suspend};
  std::atomic<std::int32_t> findProcess_{constant::FindProcessMode::FindProcessStrict};
  atomic::TypedValue<HooksPtr> hooks_;
  std::mutex updateMu_;  // orders writers; readers never take it
  utils::Callback<constant::provider::RuleProviderPtr> ruleUpdates_;
  std::shared_ptr<nat::Table> nat_;

  std::once_flag udpOnce_;
  std::vector<std::shared_ptr<BoundedQueue<constant::PacketAdapterPtr>>> udpQueues_;
  std::atomic<std::size_t> udpQueueCount_{0};
};
using TunnelPtr = std::shared_ptr<Tunnel>;

// The process-wide tunnel, tracked by the process-wide manager.
TunnelPtr Default();

// The metadata with its field names, for log lines.
std::string DebugString(const constant::Metadata& m);

}  // namespace ostrel::tunnel
