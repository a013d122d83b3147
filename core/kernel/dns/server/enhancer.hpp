// The resolver enhancer: the DNS mode with its fake-IP pools and the
// address-to-name mapping that lets the tunnel turn a destination address
// back into the name an application asked for.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "core/kernel/common/lru/lrucache.hpp"
#include "core/kernel/component/fakeip/pool.hpp"
#include "core/kernel/component/resolver/resolver.hpp"
#include "core/kernel/constant/metadata.hpp"

namespace ostrel::dns {

using constant::DNSMode;

struct IPAddrHash {
  std::size_t operator()(const resolver::IPAddr& a) const noexcept;
};
using MappingCache = lru::LruCache<resolver::IPAddr, std::string, IPAddrHash>;

class ResolverEnhancer final : public resolver::Enhancer {
 public:
  ResolverEnhancer(bool ipv6, DNSMode mode, fakeip::PoolPtr pool4, fakeip::PoolPtr pool6, fakeip::SkipperPtr skipper,
                   int fakeIPTTL, bool useHosts);

  bool FakeIPEnabled() const override { return mode_ == DNSMode::FakeIP; }
  std::pair<std::string, bool> FindHostByIP(const resolver::IPAddr& ip) const override;
  Error FlushFakeIP() override;
  void InsertHostByIP(const resolver::IPAddr& ip, std::string host) override;
  bool IsExistFakeIP(const resolver::IPAddr& ip) const override;
  bool IsFakeBroadcastIP(const resolver::IPAddr& ip) const override;
  bool IsFakeIP(const resolver::IPAddr& ip) const override;
  bool MappingEnabled() const override { return mode_ == DNSMode::FakeIP || mode_ == DNSMode::Mapping; }
  void StoreFakePoolState() override;

  // Takes over the mappings of the enhancer installed before.
  void PatchFrom(const ResolverEnhancer& old);

  bool IPv6() const { return ipv6_; }
  DNSMode Mode() const { return mode_; }
  bool UseHosts() const { return useHosts_; }
  int FakeIPTTL() const { return fakeIPTTL_; }
  const fakeip::PoolPtr& Pool4() const { return pool4_; }
  const fakeip::PoolPtr& Pool6() const { return pool6_; }
  const fakeip::SkipperPtr& Skipper() const { return skipper_; }
  // Null in normal mode.
  MappingCache* Mapping() const { return mapping_.get(); }

 private:
  bool ipv6_;
  DNSMode mode_;
  fakeip::PoolPtr pool4_, pool6_;
  fakeip::SkipperPtr skipper_;
  int fakeIPTTL_ = 1;
  std::unique_ptr<MappingCache> mapping_;
  bool useHosts_;
};
using ResolverEnhancerPtr = std::shared_ptr<ResolverEnhancer>;

ResolverEnhancerPtr NewEnhancer(bool ipv6, DNSMode mode, fakeip::PoolPtr pool4, fakeip::PoolPtr pool6,
                                fakeip::SkipperPtr skipper, int fakeIPTTL, bool useHosts);

}  // namespace ostrel::dns
