// A resolver that answers from a table and records what it was asked, so
// that tests never reach a real name service.
#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "core/kernel/component/resolver/resolver.hpp"
#include "core/kernel/component/tests/ip_text.hpp"

namespace ostrel::testing {

// Answer() is a plain function, not a coroutine, so a lookup is recorded as soon as it is called,
// even if the returned task is never awaited.
class FakeResolver : public resolver::Resolver {
 public:
  using IPAddr = resolver::IPAddr;

  explicit FakeResolver(std::map<std::string, std::vector<IPAddr>> table = {}, bool usable = true)
      : table_(std::move(table)), usable_(usable) {}

  void ClearCache() override { ++clears; }
  // Fails for any message and leaves no trace in Calls().
  Task<resolver::MsgResult> ExchangeContext(ContextPtr, dnsmsg::Msg) override {
    return Msg(Error::New("fake: no exchange"));
  }
  bool Invalid() const override { return usable_; }
  Task<resolver::LookupResult> LookupIP(ContextPtr, std::string host) override { return Answer("ip", host, 0); }
  Task<resolver::LookupResult> LookupIPv4(ContextPtr, std::string host) override { return Answer("v4", host, 4); }
  Task<resolver::LookupResult> LookupIPv6(ContextPtr, std::string host) override { return Answer("v6", host, 6); }
  void ResetConnection() override { ++resets; }
  // Recorded as "ech:host"; the table is not consulted, so an unknown host gets the same three
  // bytes.
  Task<resolver::EchResult> ResolveECH(ContextPtr, std::string host) override {
    Record("ech", host);
    return Ech(resolver::EchResult{{1, 2, 3}, {}});
  }

  // "ip:host", "v4:host", "v6:host" in the order asked.
  std::vector<std::string> Calls() {
    // Hands out a copy made under the lock, so a test can read it while lookups go on.
    std::lock_guard lk(mu_);
    return calls_;
  }

  std::atomic<int> clears{0};
  std::atomic<int> resets{0};

 private:
  // The result is taken by value so that the coroutine frame owns it until the task is awaited.
  static Task<resolver::LookupResult> Ready(resolver::LookupResult r) { co_return r; }
  static Task<resolver::MsgResult> Msg(Error e) { co_return resolver::MsgResult{{}, e}; }
  static Task<resolver::EchResult> Ech(resolver::EchResult r) { co_return r; }

  void Record(const char* kind, const std::string& host) {
    std::lock_guard lk(mu_);
    calls_.push_back(std::string(kind) + ":" + host);
  }

  Task<resolver::LookupResult> Answer(const char* kind, const std::string& host, int family) {
    Record(kind, host);
    auto it = table_.find(host);
    if (it == table_.end()) return Ready({{}, Error::New("fake: no such host " + host)});
    std::vector<IPAddr> out;
    // Family 0 keeps both kinds, 4 keeps IPv4 and 6 keeps IPv6. A listed host without an address
    // of the family gives an empty list and no error, unlike an unknown host.
    for (const auto& ip : it->second)
      if (family == 0 || (family == 4) == ip.is_v4()) out.push_back(ip);
    return Ready({out, {}});
  }

  std::map<std::string, std::vector<IPAddr>> table_;
  bool usable_;
  // Guards calls_ alone; table_ is not changed after construction.
  std::mutex mu_;
  std::vector<std::string> calls_;
};

}  // namespace ostrel::testing
