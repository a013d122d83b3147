/*
 * Checks what equality and hashing mean for the state records. Plain data, JSON maps and lists are
 * compared by content, with order counting in lists but not in maps, whereas callbacks and
 * messages are compared by identity. Equal records are also expected to give equal hashes, so a
 * change to one of the two operations has to be carried into the other.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "client/models/state.hpp"

namespace talvane {
namespace {

TEST(StateRecords, DeepEqualityOfTheirMembers) {
  MakeRealProfileState a, b;
  // The two texts differ in key order and in 1 against 1.0, yet must compare equal and hash alike.
  a.rawConfig = Json::parse(R"({"proxies":[{"name":"a"}],"dns":{"enable":true,"ipv6":1}})");
  b.rawConfig = Json::parse(R"({"dns":{"ipv6":1.0,"enable":true},"proxies":[{"name":"a"}]})");
  EXPECT_EQ(a, b) << "maps by entries, 1 equals 1.0";
  EXPECT_EQ(a.Hash(), b.Hash());
  b.rawConfig = Json::parse(R"({"dns":{"ipv6":1,"enable":true},"proxies":[{"name":"a"},{"name":"b"}]})");
  EXPECT_NE(a, b);
  a.rawConfig = Json::object();
  // JSON text has no NaN, so the value has to be set in code. Under plain floating-point
  // comparison NaN is unequal to itself, which would make a record differ from its own copy.
  a.rawConfig["x"] = std::nan("");
  b.rawConfig = Json::object();
  b.rawConfig["x"] = std::nan("");
  EXPECT_EQ(a, b) << "NaN equals NaN inside maps too";

  SetupState s1, s2;
  EXPECT_EQ(s1, s2) << "absent scripts on both sides";
  s2.script = Script{1, "s", Instant{}};
  EXPECT_NE(s1, s2);
  // s2.dns is left untouched, so the final check requires a default DNS to equal one holding
  // exactly these three entries.
  s1.dns.nameserverPolicy = {{"geosite:cn", "https://doh.pub/dns-query"},
                             {"www.baidu.com", "114.114.114.114"},
                             {"+.internal.crop.com", "10.0.0.1"}};
  s2.script.reset();
  EXPECT_EQ(s1, s2);

  VM2<bool, StringList> v1{true, {"a", "b"}}, v2{true, {"b", "a"}};
  EXPECT_NE(v1, v2) << "lists in order";
  EXPECT_EQ(v1, (VM2<bool, StringList>{true, {"a", "b"}}));
  EXPECT_EQ((VM5<int, int, int, int, int>{1, 2, 3, 4, 5}).ToString(), "VM5(a: 1, b: 2, c: 3, d: 4, e: 5)");
}

TEST(StateRecords, CallbacksAndMessagesCompareByIdentity) {
  CommonMessage m1, m2;
  m1.text = m2.text = "Saved";
  EXPECT_NE(m1, m2) << "each message gets its own id";
  EXPECT_EQ(m1.id.size(), 36u);
  // Random UUIDs carry their version digit here: 8 digits, a dash, 4 digits and a dash put the 4
  // at index 14.
  EXPECT_EQ(m1.id[14], '4');
  CommonMessage copy = m1;
  EXPECT_EQ(copy, m1);
  copy.duration = std::chrono::seconds(10);
  EXPECT_EQ(copy, m1) << "the duration is not compared";
  // The hash has to leave the duration out as well, or equal messages would hash differently.
  EXPECT_EQ(copy.Hash(), m1.Hash());
  copy.text = "Other";
  EXPECT_NE(copy, m1);

  // Two separate function objects with the same empty body; a and b share f, c holds g.
  Callback<void(const std::string&)> f([](const std::string&) {}), g([](const std::string&) {});
  AppBarSearchState a{f, true, "q"}, b{f, true, "q"}, c{g, true, "q"};
  EXPECT_EQ(a, b);
  EXPECT_NE(a, c) << "a different function object, even doing the same";
}

}  // namespace
}  // namespace talvane

#include "client/models/view_state.hpp"

namespace talvane {
namespace {

TEST(ViewStateRecords, ListsInOrderMapsAsSets) {
  Group a, b;
  a.name = "A";
  b.name = "B";
  EXPECT_EQ((GroupsState{{a, b}}), (GroupsState{{a, b}})) << "different list objects, equal groups";
  EXPECT_NE((GroupsState{{a, b}}), (GroupsState{{b, a}}));

  TrayState t1, t2;
  t1.selectedMap = {{"G", "x"}, {"F", "y"}};
  t2.selectedMap = {{"F", "y"}, {"G", "x"}};
  EXPECT_EQ(t1, t2);
  // The entries were listed in opposite order, so the hash must not depend on the order of
  // insertion.
  EXPECT_EQ(t1.Hash(), t2.Hash());
  t2.selectedMap = {{"F", "y"}, {"G", "z"}};
  EXPECT_NE(t1, t2);

  Callback<void()> page([] {});
  NavigationItem n1{"home", PageLabel::kDashboard, std::nullopt, page, true, std::nullopt, {NavigationItemMode::kMobile}};
  // The copy keeps the same builder object, which is what makes the two items equal until n2 gets
  // a new one.
  NavigationItem n2 = n1;
  EXPECT_EQ((NavigationItemsState{{n1}}), (NavigationItemsState{{n2}}));
  n2.builder = Callback<void()>([] {});
  EXPECT_NE(n1, n2) << "builders compare by identity";

  ComputeGroupsState c1, c2;
  // Proxies are compared as a map too: the same two names in another order give an equal state.
  c1.proxiesData.proxies = Json::parse(R"({"a":{"type":"Direct"},"b":{"type":"Reject"}})");
  c2.proxiesData.proxies = Json::parse(R"({"b":{"type":"Reject"},"a":{"type":"Direct"}})");
  EXPECT_EQ(c1, c2);
}

}  // namespace
}  // namespace talvane
