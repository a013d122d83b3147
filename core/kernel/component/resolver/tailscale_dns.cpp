/*
 * Keeps a process-wide table from names to DNS services, guarded by a shared mutex. Registering
 * stamps the entry with a fresh id, which the returned function uses to find its own entry.
 */
#include "core/kernel/component/resolver/tailscale_dns.hpp"

#include <atomic>
#include <map>
#include <shared_mutex>

namespace ostrel::resolver {

namespace {

struct Entry {
  std::uint64_t id = 0;
  DnsExchangerPtr client;
};
std::shared_mutex tailscaleMu;
std::map<std::string, Entry> entries;
std::atomic<std::uint64_t> seq{0};

}  // namespace

std::function<void()> RegisterTailscaleDnsClient(const std::string& name, DnsExchangerPtr client) {
  std::uint64_t id = ++seq;
  {
    std::unique_lock lk(tailscaleMu);
    entries[name] = Entry{id, std::move(client)};
  }
  return [name, id] {
    std::unique_lock lk(tailscaleMu);
    auto it = entries.find(name);
    // After a second registration under the same name the ids differ, and the first remover does
    // nothing.
    if (it != entries.end() && it->second.id == id) entries.erase(it);
  };
}

DnsExchangerPtr TailscaleDnsClient(const std::string& name) {
  std::shared_lock lk(tailscaleMu);
  auto it = entries.find(name);
  return it == entries.end() ? nullptr : it->second.client;
}

}  // namespace ostrel::resolver
