#include "core/kernel/adapter/outbound/dialer.hpp"

#include <mutex>

namespace ostrel::outbound {

constant::DialerPtr NewSocketDialer(DialOptions options) {
  if (!options.empty()) return std::make_shared<dialer::Dialer>(dialer::NewDialer(std::move(options)));
  // Without settings of their own, outbounds made on one settings snapshot
  // dial alike: they share one dialer (immutable once made) instead of
  // holding one each, thousands in a large profile.
  static std::mutex mu;
  static std::weak_ptr<dialer::Dialer> shared;
  std::lock_guard lk(mu);
  std::shared_ptr<dialer::Dialer> d = shared.lock();
  if (d && d->Opt.settings == constant::CurrentSettings()) return d;
  d = std::make_shared<dialer::Dialer>(dialer::NewDialer());
  shared = d;
  return d;
}

}  // namespace ostrel::outbound
