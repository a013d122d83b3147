/*
 * Runs the kernel's group constructors through the slot functions that the configuration parser
 * calls, with fake proxies as members. One test chains health check, provider and selector, each
 * fed with the result of the one before; the other parses a group from YAML and looks at the
 * provider map afterwards.
 */
#include <gtest/gtest.h>

#include "core/kernel/adapter/outboundgroup/selector.hpp"
#include "core/kernel/config/group_slots.hpp"
#include "core/kernel/adapter/tests/group_fakes.hpp"
#include "core/kernel/adapter/tests/outbound_util.hpp"

namespace ostrel::outboundgroup {
namespace {

using testing::Fake;
using testing::Names;

// The GLOBAL selector as the configuration parser builds it through the
// slots: a "default" compatible provider over the built-ins, proxies and
// groups, and COMPATIBLE as the empty fallback.
TEST(Slots, GlobalSelector) {
  std::vector<constant::ProxyPtr> members{Fake("DIRECT", true, 0, AdapterType::Direct),
                                          Fake("REJECT", true, 0, AdapterType::Reject), Fake("P1"), Fake("P2"),
                                          Fake("G1", true, 0, AdapterType::Selector)};
  config::HealthCheckPtr hc;
  ASSERT_FALSE(NewHealthCheckSlot(members, "", 5000, 0, true, "", hc));
  constant::provider::ProxyProviderPtr def;
  ASSERT_FALSE(NewCompatibleProviderSlot("default", members, hc, def));
  EXPECT_EQ(def->VehicleType(), constant::provider::VehicleType::Compatible);

  config::GroupCommonOption option;
  option.Name = "GLOBAL";
  constant::ProxyAdapterPtr global;
  ASSERT_FALSE(NewSelectorSlot(option, Fake("COMPATIBLE", true, 0, AdapterType::Compatible), {def}, global));
  // The cast is unchecked, so it relies on the slot really making a Selector.
  auto s = std::static_pointer_cast<Selector>(global);
  EXPECT_EQ(Names(s->Proxies()), (std::vector<std::string>{"DIRECT", "REJECT", "P1", "P2", "G1"}));
  // Nothing has been selected yet, so the first member in the given order is current.
  EXPECT_EQ(s->Now(), "DIRECT");
  EXPECT_EQ(s->Type(), AdapterType::Selector);

  constant::provider::ProxyProviderPtr empty;
  // An empty member list is refused even with a valid health check.
  EXPECT_EQ(NewCompatibleProviderSlot("x", {}, hc, empty).Text(), "provider need one proxy at least");
  config::HealthCheckPtr bad;
  EXPECT_TRUE(NewHealthCheckSlot({}, "", 0, 0, true, "abc", bad));
}

TEST(Slots, GroupParsingRegistersTheOwnProvider) {
  config::ProxyMap proxies{{"COMPATIBLE", Fake("COMPATIBLE", true, 0, AdapterType::Compatible)}, {"P1", Fake("P1")}};
  config::ProxyProviderMap providers;
  constant::ProxyAdapterPtr group;
  ASSERT_FALSE(ParseProxyGroupSlot(testing::Yaml("name: G\ntype: select\nproxies: [P1]\n"), proxies, providers,
                                   {"P1"}, {}, group));
  EXPECT_EQ(group->Name(), "G");
  // The map started empty, so "G" can only have been put there by the slot itself.
  EXPECT_TRUE(providers.contains("G"));
}

}  // namespace
}  // namespace ostrel::outboundgroup
