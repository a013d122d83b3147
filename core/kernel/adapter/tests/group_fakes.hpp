// Scripted outbounds and providers for the group, provider and health-check
// tests: set liveness and delays per test URL, dial results, and a count of
// URL tests in flight.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "core/kernel/common/net/conn.hpp"
#include "core/kernel/common/runtime/runtime.hpp"
#include "core/kernel/common/tests/inert_conn.hpp"
#include "core/kernel/constant/adapters.hpp"
#include "core/kernel/constant/provider/provider.hpp"

namespace ostrel::testing {

// A stream that only carries chains; writes fail when asked to.
class ChainConn final : public InertConn, public constant::Connection, public net::EarlyHandshake {
 public:
  // A set writeErr makes each write fail with zero bytes; otherwise a write claims the full length
  // and drops the data. Reads report end of stream at once.
  explicit ChainConn(bool early = false, Error writeErr = {}) : early_(early), writeErr_(std::move(writeErr)) {}
  Task<IoResult> Read(std::span<std::byte>) override { co_return IoResult{0, errors::EOF_()}; }
  Task<IoResult> Write(std::span<const std::byte> p) override {
    if (writeErr_) co_return IoResult{0, writeErr_};
    co_return IoResult{p.size(), {}};
  }
  // Fixed at construction: a write does not change the answer, as it would on a connection that
  // finishes its handshake with the first data.
  bool NeedHandshake() const override { return early_; }

  // Adapters that pass the connection on add their names here, so the chain shows the dialed proxy
  // first and the outer ones after it.
  void AppendToChains(const constant::ProxyAdapter& a) override { chain.Append(a.Name()); }
  constant::Chain Chains() const override { return chain; }
  constant::Chain ProviderChains() const override { return {}; }
  std::string RemoteDestination() const override { return {}; }

  constant::Chain chain;

 private:
  bool early_;
  Error writeErr_;
};

// An outbound whose results come from a script. Setters store the script under mu_; DialContext
// and URLTest copy what they need under the lock and release it before any co_await, so a test may
// change most of the script while calls are running.
class FakeProxy final : public constant::Proxy {
 public:
  FakeProxy(std::string name, constant::AdapterType type = constant::AdapterType::Shadowsocks)
      : name_(std::move(name)), type_(type) {}

  // --- script
  void Set(bool alive, std::uint16_t delay) {
    // Both values change under one lock, so a reader does not pair a new liveness with an old
    // delay.
    std::lock_guard lk(mu_);
    alive_ = alive;
    delay_ = delay;
  }
  void SetDialError(Error e) {
    // An empty Error clears an earlier failure.
    std::lock_guard lk(mu_);
    dialErr_ = std::move(e);
  }
  void SetEarly(bool early, Error writeErr = {}) {
    std::lock_guard lk(mu_);
    early_ = early;
    writeErr_ = std::move(writeErr);
  }
  // Dials through `via` with the same context (a dialer-proxy pointing at it).
  void SetDialVia(std::shared_ptr<constant::ProxyAdapter> via) {
    std::lock_guard lk(mu_);
    via_ = std::move(via);
  }
  // How long a URL test takes; tests in flight are counted.
  void SetTestDuration(Duration d) { testDuration_ = d; }
  int dials() const { return dials_.load(); }
  int tests() const { return tests_.load(); }
  std::vector<std::string> testedURLs() const {
    std::lock_guard lk(mu_);
    return testedURLs_;
  }
  // Shared by the FakeProxy objects of the whole process, so that a limit across proxies can be
  // measured. Tests that read these counters set them to zero first.
  static std::atomic<int>& InFlight() {
    static std::atomic<int> n{0};
    return n;
  }
  // The highest InFlight value seen since the last reset.
  static std::atomic<int>& MaxInFlight() {
    static std::atomic<int> n{0};
    return n;
  }

  // --- outbound
  std::string Addr() const override { return {}; }
  Error Close() override { return {}; }
  Task<constant::DialResult> DialContext(ContextPtr ctx, constant::MetadataPtr metadata) override {
    // Counted before the outcome is known, so failed and forwarded dials are included.
    ++dials_;
    std::shared_ptr<constant::ProxyAdapter> via;
    Error err;
    bool early;
    Error writeErr;
    {
      std::lock_guard lk(mu_);
      via = via_;
      err = dialErr_;
      early = early_;
      writeErr = writeErr_;
    }
    // The forward target takes precedence over the scripted error and early flag. The returned
    // connection is the target's own, so this proxy's name is not put into its chain.
    if (via) co_return co_await via->DialContext(ctx, metadata);
    if (err) co_return constant::DialResult{nullptr, err};
    auto c = std::make_shared<ChainConn>(early, writeErr);
    // The chain starts with this proxy's name, which lets a test see which member a group picked.
    c->chain.Append(name_);
    co_return constant::DialResult{c, {}};
  }
  bool IsL3Protocol(const constant::Metadata&) const override { return false; }
  Task<constant::ListenPacketResult> ListenPacketContext(ContextPtr, constant::MetadataPtr) override {
    // Fails even while `udp` is true; that flag drives just the SupportUDP answer.
    co_return constant::ListenPacketResult{nullptr, Error::New("no support")};
  }
  errors::Result<std::string> AsJSON() const override {
    // The name is inserted without escaping, so it must not contain quotes or backslashes.
    return {"{\"name\":\"" + name_ + "\"}", {}};
  }
  std::string Name() const override { return name_; }
  constant::ProxyInfo ProxyInfo() const override { return {}; }
  bool SupportUDP() const override { return udp; }
  bool SupportUOT() const override { return false; }
  constant::AdapterType Type() const override { return type_; }
  constant::ProxyPtr Unwrap(const constant::Metadata&, bool) override { return nullptr; }

  // --- proxy
  constant::ProxyAdapterPtr Adapter() const override { return nullptr; }
  // The URL is ignored: one scripted liveness holds for whatever URL is asked about.
  bool AliveForTestUrl(std::string_view) const override {
    std::lock_guard lk(mu_);
    return alive_;
  }
  std::vector<constant::DelayHistory> DelayHistory() const override { return {}; }
  std::map<std::string, constant::ProxyState> ExtraDelayHistories() const override { return {}; }
  std::uint16_t LastDelayForTestUrl(std::string_view) const override {
    std::lock_guard lk(mu_);
    // 65535 stands for "no usable delay". Set(true, 120) gives 120, while Set(true, 0) and
    // Set(false, 120) both give 65535.
    return alive_ && delay_ ? delay_ : 65535;
  }
  // Records the call, waits out the scripted duration, then decides the result. The expected
  // status ranges are ignored.
  Task<constant::URLTestResult> URLTest(ContextPtr ctx, std::string url,
                                        utils::IntRanges<std::uint16_t>) override {
    ++tests_;
    {
      std::lock_guard lk(mu_);
      // Noted before the wait, so a test can see that a check has started while it is still
      // running.
      testedURLs_.push_back(url);
    }
    int now = ++InFlight();
    int prev = MaxInFlight().load();
    // Raises the maximum without a lock. A failed exchange reloads prev: with now 4 and prev 3, if
    // another thread stores 5 first, prev becomes 5 and the loop ends without lowering it.
    while (now > prev && !MaxInFlight().compare_exchange_weak(prev, now)) {
    }
    if (testDuration_ > Duration::zero()) {
      // Sleep in slices so that a cancelled context ends the test early.
      TimePoint until = Clock::now() + testDuration_;
      while (Clock::now() < until && !ctx->Done()) co_await rt::Sleep(std::chrono::milliseconds(5));
    }
    // Lowered before the result is returned, so a caller that has collected its results no longer
    // finds these tests counted.
    --InFlight();
    Error err;
    std::uint16_t delay;
    {
      std::lock_guard lk(mu_);
      // The script is read after the wait, so a Set made during the test decides its outcome.
      // Cancellation is reported ahead of a dead proxy.
      if (ctx->Done()) err = ctx->Err();
      else if (!alive_) err = Error::New("test failed");
      delay = delay_;
    }
    // A failure reports delay 0. A live proxy with no scripted delay also reports 0, but without
    // an error.
    co_return constant::URLTestResult{err ? std::uint16_t(0) : delay, err};
  }

  bool udp = true;

 private:
  std::string name_;
  constant::AdapterType type_;
  // Mutable because the const getters lock it as well.
  mutable std::mutex mu_;
  bool alive_ = true;
  std::uint16_t delay_ = 0;
  Error dialErr_;
  bool early_ = false;
  Error writeErr_;
  std::shared_ptr<constant::ProxyAdapter> via_;
  // Not covered by mu_, so set the duration before URL tests start.
  Duration testDuration_{};
  std::atomic<int> dials_{0};
  std::atomic<int> tests_{0};
  std::vector<std::string> testedURLs_;
};
using FakeProxyPtr = std::shared_ptr<FakeProxy>;

// By default the proxy is alive with delay 0, so it passes URL tests yet LastDelayForTestUrl gives
// 65535. Pass a delay when the order of proxies matters.
inline FakeProxyPtr Fake(std::string name, bool alive = true, std::uint16_t delay = 0,
                         constant::AdapterType type = constant::AdapterType::Shadowsocks) {
  auto p = std::make_shared<FakeProxy>(std::move(name), type);
  p->Set(alive, delay);
  return p;
}

// A provider with a replaceable list; each replacement raises the version.
class FakeProvider final : public constant::provider::ProxyProvider {
 public:
  FakeProvider(std::string name, std::vector<constant::ProxyPtr> proxies,
               constant::provider::VehicleType vt = constant::provider::VehicleType::HTTP)
      : name_(std::move(name)), proxies_(std::move(proxies)), vt_(vt) {}

  void Replace(std::vector<constant::ProxyPtr> proxies) {
    // List and version change under the same lock, so the version has already moved on for anyone
    // who sees the new list.
    std::lock_guard lk(mu_);
    proxies_ = std::move(proxies);
    ++version_;
  }
  int touches() const { return touches_.load(); }
  int healthChecks() const { return healthChecks_.load(); }

  Error Initial() override { return {}; }
  std::string Name() const override { return name_; }
  constant::provider::ProviderType Type() const override { return constant::provider::ProviderType::Proxy; }
  Error Update() override { return {}; }
  constant::provider::VehicleType VehicleType() const override { return vt_; }
  std::int64_t Count() const override {
    std::lock_guard lk(mu_);
    return static_cast<std::int64_t>(proxies_.size());
  }
  // Just counts the request; no proxy is tested.
  void HealthCheck() override { ++healthChecks_; }
  std::string HealthCheckURL() const override { return url; }
  std::vector<constant::ProxyPtr> Proxies() const override {
    std::lock_guard lk(mu_);
    return proxies_;
  }
  void RegisterHealthCheckTask(std::string u, utils::IntRanges<std::uint16_t>, std::string filter,
                               std::uint32_t interval) override {
    std::lock_guard lk(mu_);
    // Stored as given, duplicates included, so tests can check the exact calls. The status ranges
    // are not kept.
    registered.push_back({u, filter, interval});
  }
  void Touch() override { ++touches_; }
  std::uint32_t Version() const override {
    std::lock_guard lk(mu_);
    return version_;
  }

  struct Registration {
    std::string url, filter;
    std::uint32_t interval;
  };
  std::vector<Registration> registered;
  std::string url;

 private:
  std::string name_;
  mutable std::mutex mu_;
  std::vector<constant::ProxyPtr> proxies_;
  constant::provider::VehicleType vt_;
  std::uint32_t version_ = 0;
  std::atomic<int> touches_{0};
  std::atomic<int> healthChecks_{0};
};
using FakeProviderPtr = std::shared_ptr<FakeProvider>;

inline FakeProviderPtr Provider(std::string name, std::vector<constant::ProxyPtr> proxies,
                                constant::provider::VehicleType vt = constant::provider::VehicleType::HTTP) {
  return std::make_shared<FakeProvider>(std::move(name), std::move(proxies), vt);
}

// Keeps the order of the list, so a comparison also checks sorting.
inline std::vector<std::string> Names(const std::vector<constant::ProxyPtr>& ps) {
  std::vector<std::string> out;
  for (const auto& p : ps) out.push_back(p->Name());
  return out;
}

}  // namespace ostrel::testing
