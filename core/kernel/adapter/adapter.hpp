// The Proxy record every outbound is seen through: the wrapped outbound plus
// its liveness, its delay history overall and per test URL, and the URL test
// that measures them.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "core/kernel/common/atomic/atomic.hpp"
#include "core/kernel/common/queue/queue.hpp"
#include "core/kernel/common/xsync/map.hpp"
#include "core/kernel/constant/adapters.hpp"

namespace ostrel::adapter {

using constant::DelayHistory;

// Entries kept per delay history.
inline constexpr std::int64_t kDefaultHistoriesNum = 10;

// URL tests leave the first round trip out of their delays when the settings
// snapshot's UnifiedDelay is on.

// Called once at the end of every URL test with (url, proxy name, delay),
// the delay 0 after a failure. Set by the core host at start.
using DelayHookFunc = std::function<void(const std::string& url, const std::string& name, std::uint16_t delay)>;
void SetDelayHook(DelayHookFunc hook);

struct InternalProxyState {
  atomic::Bool alive{true};
  queue::Queue<DelayHistory> history{kDefaultHistoriesNum};
};

// A proxy's delay records, overall and per test URL.
struct ProxyDelays {
  queue::Queue<constant::DelayHistory> history{kDefaultHistoriesNum};
  xsync::Map<std::string, std::shared_ptr<InternalProxyState>> extra;
};

class Proxy final : public constant::Proxy, public std::enable_shared_from_this<Proxy> {
 public:
  explicit Proxy(constant::ProxyAdapterPtr adapter);
  ~Proxy() override;
  Proxy(const Proxy&) = delete;
  Proxy& operator=(const Proxy&) = delete;

  // --- forwarded to the outbound
  std::string Addr() const override { return adapter_->Addr(); }
  Error Close() override { return adapter_->Close(); }
  Task<constant::DialResult> DialContext(ContextPtr ctx, constant::MetadataPtr metadata) override {
    return adapter_->DialContext(std::move(ctx), std::move(metadata));
  }
  bool IsL3Protocol(const constant::Metadata& m) const override { return adapter_->IsL3Protocol(m); }
  Task<constant::ListenPacketResult> ListenPacketContext(ContextPtr ctx, constant::MetadataPtr metadata) override {
    return adapter_->ListenPacketContext(std::move(ctx), std::move(metadata));
  }
  std::string Name() const override { return adapter_->Name(); }
  constant::ProxyInfo ProxyInfo() const override { return adapter_->ProxyInfo(); }
  bool SupportUDP() const override { return adapter_->SupportUDP(); }
  bool SupportUOT() const override { return adapter_->SupportUOT(); }
  constant::AdapterType Type() const override { return adapter_->Type(); }
  constant::ProxyPtr Unwrap(const constant::Metadata& m, bool touch) override { return adapter_->Unwrap(m, touch); }

  // --- its own
  // The outbound's JSON with the liveness members, keys in byte order.
  errors::Result<std::string> AsJSON() const override;
  constant::ProxyAdapterPtr Adapter() const override { return adapter_; }
  bool AliveForTestUrl(std::string_view url) const override;
  std::vector<constant::DelayHistory> DelayHistory() const override;
  std::map<std::string, constant::ProxyState> ExtraDelayHistories() const override;
  std::uint16_t LastDelayForTestUrl(std::string_view url) const override;
  Task<constant::URLTestResult> URLTest(ContextPtr ctx, std::string url,
                                        utils::IntRanges<std::uint16_t> expectedStatus) override;

  bool Alive() const { return alive_.Load(); }

  // The clock the URL test measures with (tests replace it).
  void SetClock(std::function<TimePoint()> now) { now_ = std::move(now); }

 private:
  void Record(const std::string& url, Error err, std::uint16_t delay, bool satisfied);
  // The delay records, made at the first test result.
  ProxyDelays& Delays();
  // Null until the first test result.
  const ProxyDelays* DelaysIfAny() const { return delays_.load(std::memory_order_acquire); }

  constant::ProxyAdapterPtr adapter_;
  atomic::Bool alive_{true};
  // Made once and kept until the proxy goes: most proxies of a large
  // profile are never tested, and empty records would cost each of them.
  std::atomic<ProxyDelays*> delays_{nullptr};
  std::function<TimePoint()> now_;
};
using ProxyPtr = std::shared_ptr<Proxy>;

std::shared_ptr<Proxy> NewProxy(constant::ProxyAdapterPtr adapter);

// A URL's destination: its host and port (80 for http, 443 for https when
// none is written).
Error urlToMetadata(std::string_view rawURL, constant::Metadata& out);

// A parsed absolute URL, as far as the URL test needs it.
struct URL {
  std::string Scheme;
  std::string Host;  // without brackets
  std::string Port;  // as written, empty when absent
  std::string HostPort;  // host[:port] as written, for the Host header
  std::string RequestURI;
};
errors::Result<URL> ParseURL(std::string_view raw);

}  // namespace ostrel::adapter
