// Proxy providers: named, changeable proxy lists that groups draw members
// from. The set provider's list comes from a file or an HTTP address through
// the content fetcher; the inline provider's from the configuration; the
// compatible provider holds the proxies a group lists itself.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "core/kernel/adapter/provider/healthcheck.hpp"
#include "core/kernel/common/structure/value.hpp"
#include "core/kernel/component/resource/fetcher.hpp"
#include "core/kernel/component/resource/vehicle.hpp"
#include "core/kernel/constant/provider/provider.hpp"

namespace ostrel::provider {

using constant::provider::ProviderType;
using constant::provider::ProxyProvider;
using constant::provider::ProxyProviderPtr;
using constant::provider::VehicleType;
using ProxyList = std::vector<ProxyPtr>;

// What every proxy provider of the kernel offers besides the interface. Its
// loads and health checks are tasks; the waiting Initial, Update and
// HealthCheck run them and wait, from threads outside the runtime only.
class ProxyProviderBase : public ProxyProvider {
 public:
  virtual errors::Result<std::string> AsJSON() const = 0;
  virtual void Close() = 0;
  Task<Error> InitialAsync() override = 0;
  Task<Error> UpdateAsync() override = 0;
};
using ProxyProviderBasePtr = std::shared_ptr<ProxyProviderBase>;

// Closes every tracked connection whose provider chain names the provider.
// The core host installs it over the connection statistics.
using ConnectionCloser = std::function<void(const std::string& providerName)>;
void SetConnectionCloser(ConnectionCloser fn);

struct SubscriptionInfo {
  std::int64_t Upload = 0;
  std::int64_t Download = 0;
  std::int64_t Total = 0;
  std::int64_t Expire = 0;
};
SubscriptionInfo NewSubscriptionInfo(std::string_view text);
errors::Result<std::int64_t> parseValue(std::string_view text);

// Raw content to proxies.
using ProxiesParser = std::function<errors::Result<ProxyList>(const std::string& content)>;

class BaseProxyProvider : public ProxyProviderBase {
 public:
  BaseProxyProvider(std::string name, ProxyList proxies, HealthCheckPtr hc);
  ~BaseProxyProvider() override;

  std::string Name() const override { return name_; }
  ProviderType Type() const override { return ProviderType::Proxy; }
  std::uint32_t Version() const override;
  ProxyList Proxies() const override;
  std::int64_t Count() const override;
  Error Initial() override;
  Task<Error> InitialAsync() override;
  void HealthCheck() override;
  Task<void> HealthCheckAsync() override;
  void Touch() override;
  std::string HealthCheckURL() const override;
  void RegisterHealthCheckTask(std::string url, utils::IntRanges<std::uint16_t> expectedStatus, std::string filter,
                               std::uint32_t interval) override;
  void Close() override;
  Error Update() override;

  void setProxies(ProxyList proxies);
  // setProxies without the health check it starts: for proxies already
  // checked elsewhere.
  void adoptProxies(ProxyList proxies);
  const HealthCheckPtr& healthCheck() const { return healthCheck_; }

 protected:
  // The JSON form with the given update time (and subscription figures).
  errors::Result<std::string> marshal(resource::WallTime updatedAt, const SubscriptionInfo* info) const;
  void startHealthCheckLoop();

 private:
  mutable std::shared_mutex mutex_;
  std::string name_;
  ProxyList proxies_;
  HealthCheckPtr healthCheck_;
  std::uint32_t version_ = 0;
};

class ProxySetProvider final : public BaseProxyProvider, public std::enable_shared_from_this<ProxySetProvider> {
 public:
  ProxySetProvider(std::string name, ProxyList proxies, HealthCheckPtr hc, constant::provider::VehiclePtr vehicle);
  ~ProxySetProvider() override;

  constant::provider::VehicleType VehicleType() const override { return vehicle_->Type(); }
  Task<Error> InitialAsync() override;
  Task<Error> UpdateAsync() override;
  void Close() override;
  errors::Result<std::string> AsJSON() const override;

  std::shared_ptr<const SubscriptionInfo> GetSubscriptionInfo() const;
  resource::FetcherPtr<ProxyList> Fetcher() const { return fetcher_; }
  // Content handed in by the core host, loaded like a download.
  Error SideUpdate(std::string content);
  // The mapping the provider was made from.
  void SetSource(structure::Value source) { source_ = std::move(source); }
  const structure::Value& Source() const { return source_; }
  // Takes the place of old, the running provider of the same name: its
  // groups show old's proxies until this one's first load swaps in a list
  // of its own. Made from the same mapping, it also takes old's content
  // digest, so a first load of unchanged content keeps those proxies and
  // the connections through them.
  void TakeOver(const ProxySetProvider& old);

 private:
  friend errors::Result<std::shared_ptr<ProxySetProvider>> NewProxySetProvider(
      std::string, std::uint32_t, const std::vector<structure::Value>&, ProxiesParser,
      constant::provider::VehiclePtr, HealthCheckPtr);
  void setSubscriptionInfo(std::string_view raw);
  void closeAllConnections() const;

  constant::provider::VehiclePtr vehicle_;
  resource::FetcherPtr<ProxyList> fetcher_;
  structure::Value source_;
  bool sameSourceTaken_ = false;
  // Its own list (the payload's) while another source's stands in for it.
  std::optional<ProxyList> ownList_;
  mutable std::mutex infoMu_;
  std::shared_ptr<const SubscriptionInfo> subscriptionInfo_;
};

class InlineProvider final : public BaseProxyProvider {
 public:
  InlineProvider(std::string name, ProxyList proxies, HealthCheckPtr hc);
  constant::provider::VehicleType VehicleType() const override { return constant::provider::VehicleType::Inline; }
  Task<Error> UpdateAsync() override;
  errors::Result<std::string> AsJSON() const override;

 private:
  mutable std::mutex mu_;
  resource::WallTime updateAt_;
};

class CompatibleProvider final : public BaseProxyProvider {
 public:
  CompatibleProvider(std::string name, ProxyList proxies, HealthCheckPtr hc);
  constant::provider::VehicleType VehicleType() const override { return constant::provider::VehicleType::Compatible; }
  Task<Error> UpdateAsync() override;
  errors::Result<std::string> AsJSON() const override;
};

errors::Result<std::shared_ptr<ProxySetProvider>> NewProxySetProvider(
    std::string name, std::uint32_t intervalSec, const std::vector<structure::Value>& payload, ProxiesParser parser,
    constant::provider::VehiclePtr vehicle, HealthCheckPtr hc);
errors::Result<std::shared_ptr<InlineProvider>> NewInlineProvider(std::string name,
                                                                    const std::vector<structure::Value>& payload,
                                                                    ProxiesParser parser, HealthCheckPtr hc);
errors::Result<std::shared_ptr<CompatibleProvider>> NewCompatibleProvider(std::string name, ProxyList proxies,
                                                                            HealthCheckPtr hc);

// The payload as the document {"proxies": payload}.
std::string PayloadDocument(const std::vector<structure::Value>& payload);

}  // namespace ostrel::provider
