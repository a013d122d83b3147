/*
 * Maps IP addresses back to the host names they were handed out for, using up to two fake-IP pools
 * and a bounded table of recorded addresses. The mode fixed at construction decides which of these
 * exist, and the methods treat an absent one as having no entry. Addresses are unmapped before
 * they are stored or looked up, so both sides agree on one form. When a new instance takes over,
 * PatchFrom carries the old one's state across.
 */
#include "core/kernel/dns/server/enhancer.hpp"

namespace ostrel::dns {

namespace {
// The gateway and broadcast addresses lie inside the pool's network but do not count as fake
// addresses. A null pool contains nothing.
bool InPool(const fakeip::PoolPtr& p, const resolver::IPAddr& ip) {
  return p && p->IPNet().Contains(ip) && ip != p->Gateway() && ip != p->Broadcast();
}
}  // namespace

// An IPv4 address and its IPv6-mapped form take different branches and need not hash alike, so
// keys must be unmapped first.
std::size_t IPAddrHash::operator()(const resolver::IPAddr& a) const noexcept {
  if (a.is_v4()) return std::hash<std::uint32_t>()(a.to_v4().to_uint());
  auto b = a.to_v6().to_bytes();
  std::size_t h = 1469598103934665603ull;
  // Multiplying after each XOR makes the result depend on byte order, not just on which bytes
  // occur.
  for (auto c : b) h = (h ^ c) * 1099511628211ull;
  return h;
}

ResolverEnhancer::ResolverEnhancer(bool ipv6, DNSMode mode, fakeip::PoolPtr pool4, fakeip::PoolPtr pool6,
                                   fakeip::SkipperPtr skipper, int fakeIPTTL, bool useHosts)
    : ipv6_(ipv6), mode_(mode), useHosts_(useHosts) {
  // In normal mode the pools, skipper and table all stay null, whatever was passed in.
  if (mode_ == DNSMode::Normal) return;
  pool4_ = std::move(pool4);
  if (ipv6_) pool6_ = std::move(pool6);
  skipper_ = std::move(skipper);
  // Keeps the TTL at 1 or more: both 0 and -5 become 1.
  fakeIPTTL_ = fakeIPTTL > 0 ? fakeIPTTL : 1;
  // Holds at most 4096 addresses; beyond that, the LRU cache evicts old ones.
  mapping_ = std::make_unique<MappingCache>(lru::WithSize(4096));
}

ResolverEnhancerPtr NewEnhancer(bool ipv6, DNSMode mode, fakeip::PoolPtr pool4, fakeip::PoolPtr pool6,
                                fakeip::SkipperPtr skipper, int fakeIPTTL, bool useHosts) {
  return std::make_shared<ResolverEnhancer>(ipv6, mode, std::move(pool4), std::move(pool6), std::move(skipper),
                                            fakeIPTTL, useHosts);
}

// The pools are asked before the table, so a pool's host wins if both know the address. The bool
// tells a miss from a hit.
std::pair<std::string, bool> ResolverEnhancer::FindHostByIP(const resolver::IPAddr& ipIn) const {
  const resolver::IPAddr ip = constant::Unmap(ipIn);
  if (pool4_) {
    if (auto [host, ok] = pool4_->LookBack(ip); ok) return {host, true};
  }
  if (pool6_) {
    if (auto [host, ok] = pool6_->LookBack(ip); ok) return {host, true};
  }
  if (mapping_) {
    if (auto [host, ok] = mapping_->Get(ip); ok) return {host, true};
  }
  return {std::string(), false};
}

Error ResolverEnhancer::FlushFakeIP() {
  std::string text;
  for (const auto* p : {&pool4_, &pool6_}) {
    if (!*p) continue;
    // A failure in one pool does not keep the other from being flushed; the error texts are joined
    // with a newline.
    if (Error e = (*p)->FlushFakeIP()) text += (text.empty() ? "" : "\n") + e.Text();
  }
  if (text.empty()) return {};
  return Error::New(text);
}

void ResolverEnhancer::InsertHostByIP(const resolver::IPAddr& ip, std::string host) {
  if (mapping_) mapping_->Set(constant::Unmap(ip), std::move(host));
}

// Asks whether a pool has a record of the address, while IsFakeIP tests only the range: an address
// in the range that was never handed out passes only the latter.
bool ResolverEnhancer::IsExistFakeIP(const resolver::IPAddr& ipIn) const {
  if (mode_ != DNSMode::FakeIP) return false;
  const resolver::IPAddr ip = constant::Unmap(ipIn);
  return (pool4_ && pool4_->Exist(ip)) || (pool6_ && pool6_->Exist(ip));
}

bool ResolverEnhancer::IsFakeIP(const resolver::IPAddr& ipIn) const {
  if (mode_ != DNSMode::FakeIP) return false;
  const resolver::IPAddr ip = constant::Unmap(ipIn);
  return InPool(pool4_, ip) || InPool(pool6_, ip);
}

bool ResolverEnhancer::IsFakeBroadcastIP(const resolver::IPAddr& ipIn) const {
  if (mode_ != DNSMode::FakeIP) return false;
  const resolver::IPAddr ip = constant::Unmap(ipIn);
  return (pool4_ && ip == pool4_->Broadcast()) || (pool6_ && ip == pool6_->Broadcast());
}

void ResolverEnhancer::StoreFakePoolState() {
  if (pool4_) pool4_->StoreState();
  if (pool6_) pool6_->StoreState();
}

void ResolverEnhancer::PatchFrom(const ResolverEnhancer& old) {
  if (&old == this) return;
  // Copies from old into this instance, the reverse of how the pool calls below read.
  if (mapping_ && old.mapping_) old.mapping_->CloneTo(*mapping_);
  // Both instances may hold the same pool object, which already has its state and must not be
  // cloned onto itself.
  if (pool4_ && old.pool4_ && pool4_ != old.pool4_) pool4_->CloneFrom(*old.pool4_);
  if (pool6_ && old.pool6_ && pool6_ != old.pool6_) pool6_->CloneFrom(*old.pool6_);
}

}  // namespace ostrel::dns
