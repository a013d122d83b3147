// A tunnel outbound as the proxy adapter of its own name servers, held
// weakly: the resolver belongs to the outbound, so a strong reference
// would keep the outbound alive through its own resolver.
#pragma once

#include <memory>

#include "core/kernel/common/errors/errors.hpp"
#include "core/kernel/constant/adapters.hpp"

namespace ostrel::outbound {

// Forwards dials and packet listens to an outbound for as long as that outbound exists. Both lock
// the weak pointer and pass the result into a static coroutine, which reports a closed network if
// the outbound is already gone. The type and the UDP capabilities are fixed answers that need no
// live outbound.
template <class T>
class WeakSelf final : public constant::ProxyAdapter {
 public:
  WeakSelf(std::weak_ptr<T> w, AdapterType type) : w_(std::move(w)), type_(type) {}
  std::string Addr() const override { return Get() ? Get()->Addr() : std::string(); }
  // Does nothing, as the outbound is not owned here and must not be shut down through its
  // resolver.
  Error Close() override { return {}; }
  Task<constant::DialResult> DialContext(ContextPtr ctx, MetadataPtr m) override { return Dial(Get(), ctx, m); }
  bool IsL3Protocol(const constant::Metadata&) const override { return true; }
  Task<constant::ListenPacketResult> ListenPacketContext(ContextPtr ctx, MetadataPtr m) override {
    return Listen(Get(), ctx, m);
  }
  errors::Result<std::string> AsJSON() const override {
    return Get() ? Get()->AsJSON() : errors::Result<std::string>(errors::NetClosed());
  }
  std::string Name() const override { return Get() ? Get()->Name() : std::string(); }
  constant::ProxyInfo ProxyInfo() const override { return Get() ? Get()->ProxyInfo() : constant::ProxyInfo{}; }
  bool SupportUDP() const override { return true; }
  bool SupportUOT() const override { return false; }
  AdapterType Type() const override { return type_; }
  constant::ProxyPtr Unwrap(const constant::Metadata&, bool) override { return nullptr; }

 private:
  std::shared_ptr<T> Get() const { return w_.lock(); }
  // The shared pointer is taken by value, so the coroutine frame keeps the outbound alive across
  // suspensions until the dial ends.
  static Task<constant::DialResult> Dial(std::shared_ptr<T> w, ContextPtr ctx, MetadataPtr m) {
    if (!w) co_return constant::DialResult(errors::NetClosed());
    co_return co_await w->DialContext(std::move(ctx), std::move(m));
  }
  // Holds the outbound by value for the same reason as Dial.
  static Task<constant::ListenPacketResult> Listen(std::shared_ptr<T> w, ContextPtr ctx, MetadataPtr m) {
    if (!w) co_return constant::ListenPacketResult(errors::NetClosed());
    co_return co_await w->ListenPacketContext(std::move(ctx), std::move(m));
  }
  std::weak_ptr<T> w_;
  AdapterType type_;
};

}  // namespace ostrel::outbound
