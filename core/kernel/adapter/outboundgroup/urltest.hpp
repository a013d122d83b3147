// The url-test group: the member with the lowest delay for the group's test
// URL, kept while it is alive and within the tolerance of the best; the
// choice is computed at most once per 10 s.
#pragma once

#include "core/kernel/adapter/outboundgroup/groupbase.hpp"
#include "core/kernel/adapter/outboundgroup/option.hpp"
#include "core/kernel/common/singledo/singledo.hpp"

namespace ostrel::outboundgroup {

class URLTestGroup;
using URLTestOption = std::function<void(URLTestGroup&)>;
URLTestOption WithTolerance(std::uint16_t tolerance);

class URLTestGroup final : public OneMemberGroup {
 public:
  URLTestGroup(const GroupCommonOption& o, const GroupBaseOption& base);

  errors::Result<std::string> AsJSON() const override;
  Task<GroupURLTestResult> URLTest(ContextPtr ctx, std::string url,
                                   utils::IntRanges<std::uint16_t> expectedStatus) override;

  std::string Now() const override;
  void ForceSet(std::string name) override;
  Task<Error> Set(std::string name) override;
  Task<void> healthCheck() override;

  ProxyPtr fast(bool touch) const;
  void SetTolerance(std::uint16_t t) { tolerance_ = t; }
  std::uint16_t Tolerance() const { return tolerance_; }

 protected:
  ProxyPtr Member(bool touch) const override { return fast(touch); }

 private:
  ProxyPtr compute(bool touch) const;

  mutable std::mutex mu_;
  std::string selected_;
  std::string testUrl_;
  std::string expectedStatus_;
  std::uint16_t tolerance_ = 0;
  mutable ProxyPtr fastNode_;
  mutable singledo::Single<ProxyPtr> fastSingle_;
};

errors::Result<std::shared_ptr<URLTestGroup>> NewURLTest(const GroupCommonOption& option, ProxyPtr emptyFallback,
                                                      std::vector<ProxyProviderPtr> providers,
                                                      std::vector<URLTestOption> options = {});

}  // namespace ostrel::outboundgroup
