/*
 * Holds one process-wide nameserver parser behind a mutex, which ParseOwnNameServers fetches and
 * runs on an outbound's server texts.
 */
#include "core/kernel/config/nameserver.hpp"

#include <memory>
#include <mutex>

namespace ostrel::outbound {

namespace {

struct Slot {
  std::mutex mu;
  std::shared_ptr<const NameServerParserFunc> fn;
};
Slot& slot() {
  static Slot s;
  return s;
}

std::shared_ptr<const NameServerParserFunc> Installed() {
  std::lock_guard lk(slot().mu);
  return slot().fn;
}

}  // namespace

void SetNameServerParser(NameServerParserFunc fn) {
  // An empty function is stored as null, which is what HasNameServerParser and ParseOwnNameServers
  // test for.
  auto p = fn ? std::make_shared<const NameServerParserFunc>(std::move(fn)) : nullptr;
  std::lock_guard lk(slot().mu);
  slot().fn = std::move(p);
}

bool HasNameServerParser() { return Installed() != nullptr; }

Error ParseOwnNameServers(const std::vector<std::string>& texts, const constant::ProxyAdapterPtr& self,
                          std::vector<config::NameServer>& out) {
  auto fn = Installed();
  if (!fn) return Error::New("nameserver parser is not installed");
  // Runs outside the lock; fn keeps this parser alive even if it is replaced meanwhile.
  auto [servers, e] = (*fn)(texts);
  if (e) return e;
  for (auto& s : servers) s.ProxyAdapter = self;
  out = std::move(servers);
  return {};
}

}  // namespace ostrel::outbound
