// A fake tunnel resolver for the IP-tunnel outbound tests.
#pragma once

#include <atomic>
#include <chrono>
#include <span>
#include <string>
#include <vector>

#include "core/kernel/adapter/tests/outbound_util.hpp"
#include "core/kernel/component/resolver/resolver.hpp"

namespace ostrel::testing {

// A resolver that proves its path: it sends the name through `via` to the
// peer's UDP echo on port 7007 and answers with the peer's address once it
// comes back.
class EchoingResolver final : public resolver::Resolver {
 public:
  EchoingResolver(constant::ProxyAdapterPtr via, std::string ip) : via_(std::move(via)), ip_(std::move(ip)) {}
  void ClearCache() override {}
  Task<resolver::MsgResult> ExchangeContext(ContextPtr, dnsmsg::Msg) override {
    co_return resolver::MsgResult(Error::New("not used"));
  }
  bool Invalid() const override { return true; }
  // Not a coroutine: it passes host on by value, so the Lookup coroutine's frame owns the text
  // after this call has returned.
  Task<resolver::LookupResult> LookupIP(ContextPtr ctx, std::string host) override { return Lookup(this, ctx, host); }
  Task<resolver::LookupResult> LookupIPv4(ContextPtr ctx, std::string host) override { return Lookup(this, ctx, host); }
  // Answers with an empty list and no error, sends nothing through the tunnel and leaves `asked`
  // alone.
  Task<resolver::LookupResult> LookupIPv6(ContextPtr, std::string) override {
    co_return resolver::LookupResult(std::vector<constant::IPAddr>{}, {});
  }
  void ResetConnection() override {}
  Task<resolver::EchResult> ResolveECH(ContextPtr, std::string) override {
    co_return resolver::EchResult(Error::New("not used"));
  }
  // Counts echoes that came back, before their content is compared; a failed listen, write or read
  // is not counted.
  std::atomic<int> asked{0};

 private:
  // Holds a plain pointer to the resolver, which must therefore outlive the task.
  static Task<resolver::LookupResult> Lookup(EchoingResolver* self, ContextPtr ctx, std::string host) {
    using R = resolver::LookupResult;
    // The port is appended without brackets, so ip_ has to be IPv4 text.
    auto m = testing::Dest(self->ip_ + ":7007", true);
    auto pc = co_await self->via_->ListenPacketContext(ctx, m);
    if (pc.err()) co_return R(pc.err());
    auto w = co_await pc.value()->WriteTo(std::as_bytes(std::span(host)), net::Addr::Udp(*m->DstIP, 7007));
    (void)pc.value()->SetReadDeadline(Clock::now() + std::chrono::seconds(5));
    // Room enough for a DNS name, which has at most 253 characters in text form.
    std::vector<std::byte> b(512);
    auto r = co_await pc.value()->ReadFrom(b);
    // Closed before the results are looked at, so the error returns below do not leave the packet
    // connection open.
    pc.value()->Close();
    if (w.err() || r.err) co_return R(Error::New("no answer through the tunnel"));
    self->asked++;
    // Comparing the echoed bytes with the name shows that this lookup's own datagram made the
    // round trip.
    if (std::string(reinterpret_cast<const char*>(b.data()), r.n) != host) co_return R(Error::New("wrong answer"));
    co_return R(std::vector<constant::IPAddr>{boost::asio::ip::make_address(self->ip_)}, {});
  }
  constant::ProxyAdapterPtr via_;
  std::string ip_;
};

}  // namespace ostrel::testing
