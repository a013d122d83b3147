/*
 * Keeps one process-wide resolver builder and runs it on request; the mutex guards only the
 * pointer to it.
 */
#include "core/kernel/component/resolver/own_dns.hpp"

#include <memory>
#include <mutex>

namespace ostrel::resolver {

namespace {
std::mutex ownResolverMu;
std::shared_ptr<const OwnResolverBuilder> installed;
}  // namespace

void SetOwnResolverBuilder(OwnResolverBuilder b) {
  auto p = b ? std::make_shared<const OwnResolverBuilder>(std::move(b)) : nullptr;
  std::lock_guard lk(ownResolverMu);
  installed = std::move(p);
}

errors::Result<ResolverPtr> BuildOwnResolver(const std::vector<std::string>& servers,
                                             const constant::ProxyAdapterPtr& via) {
  std::shared_ptr<const OwnResolverBuilder> b;
  {
    // The copied pointer keeps the builder alive if it is replaced meanwhile, and calling it
    // outside the lock lets it use these functions itself without deadlock.
    std::lock_guard lk(ownResolverMu);
    b = installed;
  }
  if (!b) return {nullptr, Error::New("own dns resolver builder is not installed")};
  return (*b)(servers, via);
}

}  // namespace ostrel::resolver
