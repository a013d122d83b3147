/*
 * Checks what FrontHooks() gives the tunnel: the errors that stop dial retries, and lookups in the
 * process-wide hosts table. One test passes errors to shouldStopRetry together with that list. The
 * other installs a table of its own in resolver::KernelHosts, queries it through the hooks and
 * then puts back the table it saved first.
 */
#include <gtest/gtest.h>

#include "core/kernel/common/errors/format.hpp"
#include "core/kernel/component/loopback/detector.hpp"
#include "core/kernel/component/resolver/host.hpp"
#include "core/kernel/component/resolver/resolver.hpp"
#include "core/kernel/tunnel/front.hpp"
#include "core/kernel/tunnel/retry.hpp"

namespace ostrel::tunnel {
namespace {

TEST(FrontHooksTest, StopErrorsAreTheFrontsSentinels) {
  Hooks h = FrontHooks();
  // Wrapped with %w, so the check must look through the chain of errors instead of comparing the
  // outermost one.
  EXPECT_TRUE(shouldStopRetry(Errorf("dial: %w", resolver::ErrNoIP()), h.StopRetryErrors));
  EXPECT_TRUE(shouldStopRetry(resolver::ErrWrongIPVersion(), h.StopRetryErrors));
  EXPECT_TRUE(shouldStopRetry(resolver::ErrIPv6Off(), h.StopRetryErrors));
  EXPECT_TRUE(shouldStopRetry(loopback::ErrRejectLoopback(), h.StopRetryErrors));
  EXPECT_FALSE(shouldStopRetry(Error::New("couldn't find ip"), h.StopRetryErrors)) << "by identity, not by text";
}

TEST(FrontHooksTest, HostsComeFromTheKernelTable) {
  trie::DomainTrie<resolver::HostValue> trie;
  auto [v, err] = resolver::NewHostValue({"10.1.2.3"});
  ASSERT_FALSE(err);
  ASSERT_FALSE(trie.Insert("svc.test", v));
  auto [alias, aerr] = resolver::NewHostValue({"svc.test"});
  ASSERT_FALSE(aerr);
  ASSERT_FALSE(trie.Insert("alias.test", alias));
  // The table is shared by the whole process, so later tests need the old one back.
  auto saved = resolver::KernelHosts.Load();
  resolver::KernelHosts.Store(std::make_shared<const resolver::Hosts>(std::move(trie)));
  Hooks h = FrontHooks();
  HostSearch s = h.SearchHosts("svc.test", false);
  EXPECT_TRUE(s.Found);
  ASSERT_EQ(s.Value.IPs.size(), 1u);
  EXPECT_EQ(s.Value.IPs[0].to_string(), "10.1.2.3");
  // With aliases wanted, the lookup stops at the entry itself and returns the name it points to,
  // not an address.
  HostSearch a = h.SearchHosts("alias.test", true);
  EXPECT_TRUE(a.Found);
  EXPECT_EQ(a.Value.Domain, "svc.test");
  EXPECT_TRUE(h.SearchHosts("alias.test", false).Found) << "followed to the address entry";
  EXPECT_FALSE(h.SearchHosts("none.test", false).Found);
  resolver::KernelHosts.Store(saved);
  EXPECT_FALSE(h.MappingEnabled()) << "no enhancer installed";
  EXPECT_FALSE(h.FindHostByIP(boost::asio::ip::make_address("198.18.0.1")).has_value());
}

}  // namespace
}  // namespace ostrel::tunnel
