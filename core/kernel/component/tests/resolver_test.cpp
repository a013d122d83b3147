/*
 * Checks how a host name or address text turns into addresses, and how DNS messages are relayed
 * over streams and packets. A lookup passes through the hosts table, literal parsing and then a
 * resolver, either the one given or the operating system's; fakes that log their calls show which
 * step answered. The relay tests send framed queries through a connected pair to a fake DNS
 * service and read back the replies. Resolvers, hosts table, service and settings are
 * process-wide, so the fixture sets them before a test and clears them afterwards.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "core/kernel/common/net/async_event.hpp"
#include "core/kernel/common/net/socket.hpp"
#include "core/kernel/common/tests/net_test_util.hpp"
#include "core/kernel/common/tests/run_task.hpp"
#include "core/kernel/component/resolver/hosts/hosts.hpp"
#include "core/kernel/component/resolver/resolver.hpp"
#include "core/kernel/component/tests/fake_resolver.hpp"
#include "core/kernel/constant/settings.hpp"

namespace ostrel {
namespace {

using namespace std::chrono_literals;
using resolver::HostValue;
using resolver::IPAddr;
using testing::FakeResolver;
using testing::Ip;
using testing::RunTask;

// Insert returns an error for a key it refuses, which fails the test here instead of leaving a
// table with a missing entry.
std::shared_ptr<const resolver::Hosts> MakeHosts(const std::vector<std::pair<std::string, HostValue>>& entries) {
  trie::DomainTrie<HostValue> t;
  for (const auto& [key, value] : entries) EXPECT_FALSE(t.Insert(key, value)) << key;
  return std::make_shared<const resolver::Hosts>(std::move(t));
}

HostValue HostAddrs(std::vector<std::string> texts) {
  auto [v, err] = resolver::NewHostValue(texts);
  EXPECT_FALSE(err) << err.Text();
  return v;
}

// A single text that is no address but has a dot inside is read as a domain, so the value becomes
// an alias. A name without a dot, such as "localhost", is refused by NewHostValue.
HostValue Alias(std::string target) { return HostAddrs({std::move(target)}); }

// Every test starts from the start-up state, with a fake operating-system
// resolver in place of the system's name service.
class ResolverFront : public ::testing::Test {
 protected:
  void SetUp() override {
    os = std::make_shared<FakeResolver>(std::map<std::string, std::vector<IPAddr>>{
        {"os.test", {Ip("192.0.2.7"), Ip("2001:db8::7")}}});
    resolver::OsResolver.Store(os);
    resolver::KernelHosts.Store(nullptr);
    constant::EditSettings(&constant::Settings::IPv6, false);
    constant::EditSettings(&constant::Settings::UseSystemHosts, false);
    constant::EditSettings(&constant::Settings::IP4PEnable, false);
  }
  void TearDown() override {
    resolver::OsResolver.Store(nullptr);
    resolver::KernelHosts.Store(nullptr);
    resolver::ConfiguredResolver.Store(nullptr);
    resolver::ActiveDnsService.Store(nullptr);
    constant::EditSettings(&constant::Settings::IPv6, false);
    constant::EditSettings(&constant::Settings::UseSystemHosts, false);
    constant::EditSettings(&constant::Settings::IP4PEnable, false);
  }

  // Family 4 or 6 restricts the lookup, and the tests pass 0 for both. Without a resolver argument
  // the lookup falls to the fake operating-system resolver.
  resolver::LookupResult Lookup(int family, std::string host, resolver::ResolverPtr r = nullptr) {
    auto ctx = Context::Background();
    if (family == 4) return RunTask(resolver::LookupIPv4WithResolver(ctx, host, r));
    if (family == 6) return RunTask(resolver::LookupIPv6WithResolver(ctx, host, r));
    return RunTask(resolver::LookupIPWithResolver(ctx, host, r));
  }

  std::shared_ptr<FakeResolver> os;
};

TEST_F(ResolverFront, HostsEntryWithBothFamiliesAndIPv6Disabled) {
  resolver::KernelHosts.Store(MakeHosts({{"both.test", HostAddrs({"10.0.0.1", "2001:db8::1"})}}));
  auto all = Lookup(0, "both.test");
  ASSERT_FALSE(all.err());
  EXPECT_EQ(all.value(), (std::vector<IPAddr>{Ip("10.0.0.1"), Ip("2001:db8::1")}));
  // The switch is checked even though the hosts table has an IPv6 address for this name. The
  // lookup for both families above still returned that address, so the setting does not filter
  // hosts entries there.
  EXPECT_TRUE(Lookup(6, "both.test").err().Is(resolver::ErrIPv6Off()));
  auto one = RunTask(resolver::ResolveIPWithResolver(Context::Background(), "both.test", nullptr));
  ASSERT_FALSE(one.err());
  EXPECT_EQ(one.value(), Ip("10.0.0.1"));
  EXPECT_TRUE(os->Calls().empty());
}

// One address literal with its expected outcome. In error cases want stays empty, and the test
// then also expects an empty address list beside the error.
struct LiteralCase {
  const char* name;
  int family;
  bool ipv6Disabled;
  const char* host;
  std::vector<const char*> want;
  const char* wantErr;  // nullptr: none
};

class ResolverFrontLiterals : public ResolverFront, public ::testing::WithParamInterface<LiteralCase> {};

TEST_P(ResolverFrontLiterals, AnswerWithoutAskingAnyResolver) {
  const auto& c = GetParam();
  constant::EditSettings(&constant::Settings::IPv6, !c.ipv6Disabled);
  auto r = Lookup(c.family, c.host);
  if (c.wantErr) {
    EXPECT_EQ(r.err().Text(), c.wantErr);
  } else {
    EXPECT_FALSE(r.err()) << r.err().Text();
  }
  std::vector<IPAddr> want;
  for (const char* w : c.want) want.push_back(Ip(w));
  EXPECT_EQ(r.value(), want);
  // The fake logs each query, so an empty log proves that the literal was answered from its text
  // alone.
  EXPECT_TRUE(os->Calls().empty());
  // The dialer's quick answer is the same.
  auto quick = resolver::LookupLiteral(c.host, c.family, nullptr);
  ASSERT_TRUE(quick);
  EXPECT_EQ(quick->err().Text(), r.err().Text());
  EXPECT_EQ(quick->value(), want);
}

// The hosts search for a literal's text skips the walk only where no key
// could match it: whatever the keys, it finds what the walk finds.
TEST_F(ResolverFront, LiteralHostsSearchFindsWhatTheWalkFinds) {
  const std::vector<std::vector<std::string>> tables = {
      {"name.test"}, {"name.test", "localhost"}, {"10.9.9.9"}, {"*.9.9.9"}, {"+.9.9"}, {"+.4"}, {"4"},
      {"*"},         {"::1"},                    {"2001:db8::1"}, {"name.*"}, {"a.1"},
  };
  const char* literals[] = {"10.9.9.9", "1.2.3.4", "::1", "::ffff:1.2.3.4", "2001:db8::1"};
  for (const auto& keys : tables) {
    std::vector<std::pair<std::string, HostValue>> entries;
    for (const auto& k : keys) entries.emplace_back(k, HostAddrs({"192.0.2.1"}));
    auto hosts = MakeHosts(entries);
    for (const char* text : literals)
      EXPECT_EQ(hosts->SearchLiteral(text), hosts->Search(text, false)) << keys.front() << " " << text;
  }
}

// The quick answer for literals gives way where the lookup would not answer
// a literal as itself: a hosts entry for the text, a resolver that may
// answer it otherwise; a name is never answered.
TEST_F(ResolverFront, QuickLiteralAnswerAgreesWithTheLookup) {
  constant::EditSettings(&constant::Settings::IPv6, true);
  resolver::KernelHosts.Store(MakeHosts({{"10.9.9.9", HostAddrs({"192.0.2.99", "2001:db8::99"})}}));
  auto own = std::make_shared<FakeResolver>(std::map<std::string, std::vector<IPAddr>>{{"10.1.1.1", {Ip("198.51.100.1")}}});
  struct Case {
    const char* host;
    int family;
    resolver::ResolverPtr r;
    bool quick;
  };
  const Case cases[] = {
      {"name.test", 0, nullptr, false},        {"name.test", 4, nullptr, false},
      {"10.9.9.9", 0, nullptr, true},          {"10.9.9.9", 4, nullptr, true},
      {"10.9.9.9", 6, nullptr, true},          {"10.1.1.1", 0, own, false},
      {"10.1.1.1", 4, own, true},              {"10.1.1.1", 6, own, true},
      {"2001:db8::1", 0, nullptr, true},       {"10.9.9.9", 0, own, true},
  };
  for (const Case& c : cases) {
    auto quick = resolver::LookupLiteral(c.host, c.family, c.r);
    ASSERT_EQ(quick.has_value(), c.quick) << c.host << " " << c.family;
    // Cases without a quick answer stop here and never reach the full lookup, which would ask a
    // resolver and spoil the empty call logs checked at the end.
    if (!quick) continue;
    auto r = Lookup(c.family, c.host, c.r);
    EXPECT_EQ(quick->err().Text(), r.err().Text()) << c.host << " " << c.family;
    EXPECT_EQ(quick->value(), r.value()) << c.host << " " << c.family;
  }
  EXPECT_TRUE(own->Calls().empty());
  EXPECT_TRUE(os->Calls().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Table, ResolverFrontLiterals,
    ::testing::Values(LiteralCase{"v4_of_mapped", 4, false, "::ffff:10.0.0.1", {"10.0.0.1"}, nullptr},
                      LiteralCase{"v4_of_v6", 4, false, "2001:db8::1", {}, "ip version error"},
                      LiteralCase{"v6_of_v4", 6, false, "10.0.0.1", {}, "ip version error"},
                      LiteralCase{"v6_of_mapped", 6, false, "::ffff:10.0.0.1", {}, "ip version error"},
                      LiteralCase{"v6_when_disabled", 6, true, "2001:db8::1", {}, "ipv6 disabled"},
                      LiteralCase{"v6_literal", 6, false, "2001:db8::1", {"2001:db8::1"}, nullptr},
                      LiteralCase{"both_unmapped", 0, false, "::ffff:10.0.0.1", {"10.0.0.1"}, nullptr},
                      LiteralCase{"both_v6_disabled_gives_v4_rule", 0, true, "2001:db8::1", {}, "ip version error"}),
    [](const auto& info) { return std::string(info.param.name); });

// Only what the system's parser reads as an IPv4 address is answered at
// once; every other text is a name and goes to a resolver.
TEST_F(ResolverFront, DottedQuadsAreLiteralsOnlyInTheStrictForm) {
  for (const char* text : {"1.2.3.4", "0.0.0.0", "255.255.255.255", "10.0.100.9"}) {
    auto r = Lookup(4, text);
    EXPECT_FALSE(r.err()) << text;
    EXPECT_EQ(r.value(), std::vector<IPAddr>{Ip(text)}) << text;
  }
  EXPECT_TRUE(os->Calls().empty());
  // These have a leading zero, too few, too many or empty parts, a part above 255, a hex part, or
  // extra characters at either end. None may be repaired into an address.
  for (const char* text : {"01.2.3.4", "1.2.3", "1.2.3.4.", "1.2.3.256", "1.2.3.4.5", "1..3.4", "1.2.3.1000", " 1.2.3.4",
                           "1.2.3.4x", "0x1.2.3.4"}) {
    (void)Lookup(4, text);
    // The assertion guards back(), which must not be called on an empty log. The entry below shows
    // that the text reached the resolver unchanged, for example as "v4:1.2.3".
    ASSERT_FALSE(os->Calls().empty()) << text;
    EXPECT_EQ(os->Calls().back(), std::string("v4:") + text);
  }
}

TEST_F(ResolverFront, HostsEntryOfTheOtherFamilyIsPassedOver) {
  constant::EditSettings(&constant::Settings::IPv6, true);
  // The entry has only an IPv6 address, so an IPv4 lookup finds nothing usable in it and goes on
  // to the resolver instead of failing.
  resolver::KernelHosts.Store(MakeHosts({{"os.test", HostAddrs({"2001:db8::99"})}}));
  auto r = Lookup(4, "os.test");
  ASSERT_FALSE(r.err());
  EXPECT_EQ(r.value(), std::vector<IPAddr>{Ip("192.0.2.7")});
  EXPECT_EQ(os->Calls(), std::vector<std::string>{"v4:os.test"});

  auto given = std::make_shared<FakeResolver>(std::map<std::string, std::vector<IPAddr>>{{"os.test", {Ip("198.51.100.1")}}});
  r = Lookup(4, "os.test", given);
  EXPECT_EQ(r.value(), std::vector<IPAddr>{Ip("198.51.100.1")});
  EXPECT_EQ(given->Calls(), std::vector<std::string>{"v4:os.test"});
}

TEST_F(ResolverFront, ResolverChoice) {
  auto usable = std::make_shared<FakeResolver>(
      std::map<std::string, std::vector<IPAddr>>{{"name.test", {Ip("198.51.100.1"), Ip("2001:db8::5")}}});
  // The false makes this fake report itself as not usable, and a lookup then passes it over.
  auto unusable = std::make_shared<FakeResolver>(std::map<std::string, std::vector<IPAddr>>{}, false);

  // IPv6 disabled: a usable resolver is asked for IPv4 only.
  auto r = Lookup(0, "name.test", usable);
  EXPECT_EQ(r.value(), std::vector<IPAddr>{Ip("198.51.100.1")});
  EXPECT_EQ(usable->Calls().back(), "v4:name.test");

  // With IPv6 on, the same lookup becomes one question for both families, logged as "ip:" instead
  // of "v4:", and both addresses come back.
  constant::EditSettings(&constant::Settings::IPv6, true);
  r = Lookup(0, "name.test", usable);
  EXPECT_EQ(r.value().size(), 2u);
  EXPECT_EQ(usable->Calls().back(), "ip:name.test");
  // A literal goes to the usable resolver as it is.
  (void)Lookup(0, "10.1.1.1", usable);
  EXPECT_EQ(usable->Calls().back(), "ip:10.1.1.1");

  // A resolver without servers is passed over for the operating system's.
  r = Lookup(0, "os.test", unusable);
  EXPECT_EQ(r.value().size(), 2u);
  EXPECT_TRUE(unusable->Calls().empty());
  EXPECT_EQ(os->Calls().back(), "ip:os.test");

  // Errors of the resolver pass through unchanged.
  r = Lookup(0, "missing.test", usable);
  EXPECT_EQ(r.err().Text(), "fake: no such host missing.test");
}

TEST_F(ResolverFront, ResolvePicksAndReportsNoIP) {
  constant::EditSettings(&constant::Settings::IPv6, true);
  auto r = std::make_shared<FakeResolver>(std::map<std::string, std::vector<IPAddr>>{
      {"six.test", {Ip("2001:db8::1"), Ip("2001:db8::2")}}, {"empty.test", {}}, {"mixed.test", {Ip("2001:db8::1"), Ip("192.0.2.1")}}});
  auto ctx = Context::Background();
  auto six = RunTask(resolver::ResolveIPWithResolver(ctx, "six.test", r));
  ASSERT_FALSE(six.err());
  // The pick among several addresses of one family is not fixed, so either one is right.
  EXPECT_TRUE(six.value() == Ip("2001:db8::1") || six.value() == Ip("2001:db8::2"));

  // The resolver knows the name but returns no address and no error; the resolve step turns that
  // into ErrNoIP with the host in its text. Both the text and the identity are checked, since
  // callers may compare by Is.
  auto none = RunTask(resolver::ResolveIPWithResolver(ctx, "empty.test", r));
  EXPECT_EQ(none.err().Text(), "couldn't find ip: empty.test");
  EXPECT_TRUE(none.err().Is(resolver::ErrNoIP()));

  EXPECT_EQ(RunTask(resolver::ResolveIPWithResolver(ctx, "mixed.test", r)).value(), Ip("192.0.2.1"));
  EXPECT_EQ(RunTask(resolver::ResolveIPPrefer6WithResolver(ctx, "mixed.test", r)).value(), Ip("2001:db8::1"));
  EXPECT_EQ(RunTask(resolver::ResolveIPv6WithResolver(ctx, "mixed.test", r)).value(), Ip("2001:db8::1"));
  auto v4none = RunTask(resolver::ResolveIPv4WithResolver(ctx, "six.test", r));
  EXPECT_TRUE(v4none.err().Is(resolver::ErrNoIP()));

  // The tunnel's form uses the configured resolver.
  resolver::ConfiguredResolver.Store(r);
  EXPECT_EQ(RunTask(resolver::ResolveIP(ctx, "mixed.test")).value(), Ip("192.0.2.1"));
}

TEST_F(ResolverFront, AliasWithMissingTargetLooksUpTheNameAsked) {
  resolver::KernelHosts.Store(MakeHosts({{"alias.test", Alias("target.example")}}));
  // The alias points to target.example, which has no entry of its own, so following it finds
  // nothing. The lookup then asks for alias.test, the name it was given, and not for the target.
  auto [v, found] = resolver::KernelHosts.Load()->Search("alias.test", false);
  EXPECT_FALSE(found);
  (void)Lookup(4, "alias.test");
  EXPECT_EQ(os->Calls(), std::vector<std::string>{"v4:alias.test"});
}

TEST_F(ResolverFront, SearchFollowsAliasesAndEndsOnLoops) {
  // Besides a plain chain, the table has three loops: self.test names itself, x.loop.test matches
  // the wildcard that led to it, and the ping and pong wildcards lead to each other.
  auto hosts = MakeHosts({
      {"a.test", Alias("b.test")},
      {"b.test", Alias("c.test")},
      {"c.test", HostAddrs({"10.0.0.3"})},
      {"self.test", Alias("self.test")},
      {"*.loop.test", Alias("x.loop.test")},
      {"*.ping.test", Alias("a.pong.test")},
      {"*.pong.test", Alias("a.ping.test")},
      {"+.wild.test", Alias("c.test")},
  });
  // With wantAlias false the search follows aliases to an address: a.test leads to b.test, then
  // c.test, then 10.0.0.3. With wantAlias true it returns the first alias as it stands. A loop has
  // to end as not found.
  struct Case {
    const char* domain;
    bool wantAlias;
    bool found;
    HostValue value;
  };
  const Case cases[] = {
      {"a.test", false, true, HostAddrs({"10.0.0.3"})},
      {"a.test", true, true, Alias("b.test")},   // one step only
      {"c.test", true, false, {}},               // an address entry is no alias
      {"sub.wild.test", false, true, HostAddrs({"10.0.0.3"})},
      {"wild.test", false, true, HostAddrs({"10.0.0.3"})},
      {"self.test", false, false, {}},
      {"y.loop.test", false, false, {}},
      {"q.ping.test", false, false, {}},
      {"unknown.test", false, false, {}},
  };
  for (const auto& c : cases) {
    auto [v, found] = hosts->Search(c.domain, c.wantAlias);
    EXPECT_EQ(found, c.found) << c.domain << " alias=" << c.wantAlias;
    // The value is compared only for a hit; what comes with a miss is left open.
    if (c.found) {
      EXPECT_EQ(v, c.value) << c.domain;
    }
  }
}

TEST_F(ResolverFront, SystemHostsFallback) {
  std::string path = ::testing::TempDir() + "resolver_front_hosts";
  {
    // The inner block closes the stream, so the line is written out before the hosts code reads
    // the file.
    std::ofstream f(path);
    f << "192.0.2.44 system-only.test\n";
  }
  hosts::SetHostsPath(path);
  resolver::Hosts empty;
  // The file already has the name, but UseSystemHosts is still off, so an empty table finds
  // nothing.
  EXPECT_FALSE(empty.Search("system-only.test", false).second);
  constant::EditSettings(&constant::Settings::UseSystemHosts, true);
  auto [v, found] = empty.Search("system-only.test", false);
  EXPECT_TRUE(found);
  EXPECT_EQ(v, HostAddrs({"192.0.2.44"}));
  // The system file maps names to addresses, so a search for an alias does not find this entry.
  EXPECT_FALSE(empty.Search("system-only.test", true).second);
  // The empty configured table falls back the same way.
  EXPECT_EQ(Lookup(4, "system-only.test").value(), std::vector<IPAddr>{Ip("192.0.2.44")});
  // The path is process-wide and TearDown does not restore it, so later tests would otherwise read
  // the temporary file.
  hosts::SetHostsPath("/etc/hosts");
}

TEST(HostValue, NewHostValueCases) {
  // A null err means the texts are accepted. Dots at both ends are trimmed, so "..a.b.c.." becomes
  // "a.b.c". A domain is possible only as the single text: in a list each text must parse as an
  // address, which is why "nope" fails beside 10.0.0.1. Mapped addresses are stored as plain IPv4.
  struct Case {
    std::vector<std::string> texts;
    const char* err;
    bool isDomain;
    std::string domain;
    std::vector<const char*> ips;
  };
  const Case cases[] = {
      {{"example.com."}, nullptr, true, "example.com", {}},
      {{"..a.b.c.."}, nullptr, true, "a.b.c", {}},
      {{"localhost"}, "invalid domain", false, "", {}},
      {{"10.0.0.1", "nope"}, "ParseAddr(\"nope\"): Invalid argument", false, "", {}},
      {{}, "value is empty", false, "", {}},
      {{"::ffff:10.0.0.1", "2001:db8::1"}, nullptr, false, "", {"10.0.0.1", "2001:db8::1"}},
  };
  for (const auto& c : cases) {
    auto [v, err] = resolver::NewHostValue(c.texts);
    if (c.err) {
      EXPECT_EQ(err.Text(), c.err);
      continue;
    }
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(v.IsDomain, c.isDomain);
    EXPECT_EQ(v.Domain, c.domain);
    std::vector<IPAddr> want;
    for (const char* w : c.ips) want.push_back(Ip(w));
    EXPECT_EQ(v.IPs, want);
  }
  EXPECT_EQ(resolver::NewHostValueByIPs({}).err().Text(), "ip list is empty");
  // An alias has no addresses to pick from, so RandIP gives an error. The next check uses a single
  // address, which makes the random pick predictable.
  EXPECT_EQ(Alias("a.b").RandIP().err().Text(), "value type is error");
  auto [ip, err] = HostAddrs({"10.0.0.9"}).RandIP();
  EXPECT_FALSE(err);
  EXPECT_EQ(ip, Ip("10.0.0.9"));
}

TEST_F(ResolverFront, IP4P) {
  struct Case {
    bool enabled;
    const char* in;
    const char* wantIp;
    const char* wantPort;
  };
  // The last three groups carry port and address: 1f90 is 8080, and c0a8:101 is c0 a8 01 01, or
  // 192.168.1.1. The second row shows that the groups between the 2001:0 start and the port are
  // not looked at. When the setting is off or the address has another form, address and port come
  // back unchanged.
  const Case cases[] = {
      {true, "2001:0:0:0:0:1f90:c0a8:101", "192.168.1.1", "8080"},
      {true, "2001:0:1234:5678:9abc:1f90:c0a8:101", "192.168.1.1", "8080"},
      {false, "2001:0:0:0:0:1f90:c0a8:101", "2001:0:0:0:0:1f90:c0a8:101", "443"},
      {true, "2001:db8::1", "2001:db8::1", "443"},
      {true, "10.0.0.1", "10.0.0.1", "443"},
  };
  for (const auto& c : cases) {
    constant::EditSettings(&constant::Settings::IP4PEnable, c.enabled);
    auto [ip, port] = resolver::LookupIP4P(Ip(c.in), "443");
    EXPECT_EQ(ip, Ip(c.wantIp)) << c.in;
    EXPECT_EQ(port, c.wantPort) << c.in;
  }
}

TEST_F(ResolverFront, HooksWithoutEnhancerAndBlacklist) {
  // No enhancer is installed, so the queries below have to give their negative answers and
  // StoreFakePoolState has to return without one.
  EXPECT_EQ(resolver::FindHostByIP(Ip("198.18.0.1")), (std::pair<std::string, bool>{"", false}));
  EXPECT_FALSE(resolver::IsFakeIP(Ip("198.18.0.1")));
  EXPECT_FALSE(resolver::IsFakeBroadcastIP(Ip("198.18.255.255")));
  EXPECT_FALSE(resolver::MappingEnabled());
  EXPECT_FALSE(resolver::FlushFakeIP());
  resolver::StoreFakePoolState();

  resolver::AddSystemDnsBlacklist({"198.18.0.2", "fd00::2"});
  EXPECT_TRUE(resolver::IsSystemDnsBlacklisted({"8.8.8.8", "fd00::2"}));
  resolver::RemoveSystemDnsBlacklist({"fd00::2"});
  EXPECT_FALSE(resolver::IsSystemDnsBlacklisted({"fd00::2"}));
  EXPECT_TRUE(resolver::IsSystemDnsBlacklisted({"198.18.0.2"}));
  // The list outlives the test and TearDown does not clear it, so the last entry is removed here.
  resolver::RemoveSystemDnsBlacklist({"198.18.0.2"});
}

TEST_F(ResolverFront, ClearCacheAndResetReachBothResolvers) {
  auto configured = std::make_shared<FakeResolver>();
  resolver::ConfiguredResolver.Store(configured);
  resolver::ClearCache();
  resolver::ResetConnection();
  // ClearCache and ResetConnection start tasks and return before these are done. The two loops
  // together wait for all four counters, each for up to 200 times 10 ms, or about two seconds.
  for (int i = 0; i < 200 && (configured->clears == 0 || os->resets == 0); ++i) std::this_thread::sleep_for(10ms);
  // The tasks run on the runtime; wait until each has run once.
  for (int i = 0; i < 200 && (os->clears == 0 || configured->resets == 0); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(configured->clears, 1);
  EXPECT_EQ(os->clears, 1);
  EXPECT_EQ(configured->resets, 1);
  EXPECT_EQ(os->resets, 1);
}

// --- serving DNS messages --------------------------------------------------

// Answers every A question with `count` addresses.
class FakeService : public resolver::Service {
 public:
  explicit FakeService(int count) : count_(count) {}
  // Answer is static and takes the message and the count by value, so the running coroutine does
  // not depend on this object staying alive.
  Task<resolver::MsgResult> ServeMsg(ContextPtr, dnsmsg::Msg m) override { return Answer(std::move(m), count_); }

 private:
  static Task<resolver::MsgResult> Answer(dnsmsg::Msg q, int count) {
    dnsmsg::Msg r;
    // The id and the response flag are not set here. The stream test expects both in the reply, so
    // it relies on the relay to fill them in.
    r.question = q.question;
    r.rcode = 3;  // kept by the relay
    r.recursionAvailable = true;
    for (int i = 0; i < count; ++i) {
      dnsmsg::RR rr;
      rr.name = q.question.front().name;
      rr.type = dnsmsg::TypeA;
      rr.ttl = 60;
      rr.data = dnsmsg::A{boost::asio::ip::address_v4(static_cast<std::uint32_t>(0x0a000000 + i))};
      r.answer.push_back(rr);
    }
    co_return resolver::MsgResult{std::move(r), {}};
  }
  int count_;
};

std::vector<std::uint8_t> Query(const char* name, std::uint16_t id) {
  dnsmsg::Msg q;
  q.SetQuestion(name, dnsmsg::TypeA);
  q.id = id;
  std::vector<std::uint8_t> wire;
  EXPECT_FALSE(q.Pack(wire));
  return wire;
}

// Puts the two-byte length, high byte first, before the message, as DNS over TCP does. A message
// of 300 bytes, 0x012c, starts with 0x01 0x2c. The length must fit in 16 bits.
std::string Frame(const std::vector<std::uint8_t>& msg) {
  std::string out;
  out.push_back(static_cast<char>(msg.size() >> 8));
  out.push_back(static_cast<char>(msg.size() & 0xff));
  out.append(reinterpret_cast<const char*>(msg.data()), msg.size());
  return out;
}

// Takes a whole frame and skips its two length bytes. The frame must have at least those two,
// since the unsigned subtraction would wrap below that.
dnsmsg::Msg Unpack(const std::string& frame) {
  dnsmsg::Msg m;
  auto* p = reinterpret_cast<const std::uint8_t*>(frame.data());
  EXPECT_FALSE(m.Unpack(std::span(p + 2, frame.size() - 2)));
  return m;
}

// Carries the relay's result from its completion handler to the waiting test. It is held by
// shared_ptr, so it lives as long as either side needs it.
struct RelayDone {
  net::detail::AsyncEvent ev;
  Error err;
};

struct StreamOutcome {
  Error relayErr;
  std::vector<dnsmsg::Msg> answers;
  Error readErr;
};

// Writes `input` into a relayed connection, then reads the framed answers
// until the relay closes the connection.
Task<StreamOutcome> RunStream(std::string input, std::size_t expected) {
  testing::Pair p = co_await testing::MakePair();
  // The whole input is written before the relay starts reading, so it has to fit in the socket
  // buffers; the largest input here is 102 bytes.
  co_await p.client->Write(std::span(reinterpret_cast<const std::byte*>(input.data()), input.size()));
  auto done = std::make_shared<RelayDone>();
  asio::co_spawn(p.server->GetExecutor(), resolver::RelayDnsConn(Context::Background(), p.server, 2s),
                 [done](std::exception_ptr, Error e) {
                   // The error is stored before the event is set, because the waiter reads it as
                   // soon as it wakes.
                   done->err = e;
                   done->ev.Set();
                 });
  StreamOutcome out;
  // expected is an upper bound. If the relay closes without answering, reading the length fails
  // and the loop ends with fewer answers, as the tests of bad frames need.
  for (std::size_t i = 0; i < expected; ++i) {
    testing::ReadOut head = co_await testing::ReadN(p.client, 2);
    if (head.err) break;
    // The bytes go through unsigned char because a plain char may be signed, and a byte of 0x80 or
    // more would then turn negative and spoil the length.
    std::size_t len = (static_cast<unsigned char>(head.data[0]) << 8) | static_cast<unsigned char>(head.data[1]);
    testing::ReadOut body = co_await testing::ReadN(p.client, len);
    out.answers.push_back(Unpack(head.data + body.data));
  }
  (void)net::FindCapability<net::HalfCloser>(p.client.get())->CloseWrite();
  // The half-close before this line tells the relay that no more queries come, while its side can
  // still send. Reading to the end then shows how the relay closed the connection.
  testing::ReadOut rest = co_await testing::ReadAll(p.client);
  out.readErr = rest.err;
  co_await done->ev.Wait();
  out.relayErr = done->err;
  p.client->Close();
  co_return out;
}

TEST_F(ResolverFront, StreamRelayAnswersInOrder) {
  resolver::ActiveDnsService.Store(std::make_shared<FakeService>(1));
  // Both queries go out in one write, so the relay has to split them by their length prefixes and
  // answer the first before the second.
  std::string burst = Frame(Query("one.test.", 11)) + Frame(Query("two.test.", 22));
  StreamOutcome out = RunTask(RunStream(burst, 2));
  EXPECT_FALSE(out.relayErr) << out.relayErr.Text();
  ASSERT_EQ(out.answers.size(), 2u);
  EXPECT_EQ(out.answers[0].id, 11);
  EXPECT_EQ(out.answers[0].question.front().name, "one.test.");
  EXPECT_EQ(out.answers[1].id, 22);
  EXPECT_EQ(out.answers[1].question.front().name, "two.test.");
  EXPECT_TRUE(out.answers[0].response);
  EXPECT_EQ(out.answers[0].rcode, 3);  // the service's own code stays
  EXPECT_TRUE(out.readErr.Is(errors::EOF_()));
}

TEST_F(ResolverFront, StreamRelayEndsQuietlyOnOverlongFrame) {
  resolver::ActiveDnsService.Store(std::make_shared<FakeService>(1));
  std::string frame = "\x4e\x20";  // 20000
  // Only 100 bytes follow the announced 20000. The relay must end without an error and without
  // sending an answer.
  frame += std::string(100, 'x');
  StreamOutcome out = RunTask(RunStream(frame, 1));
  EXPECT_FALSE(out.relayErr);
  EXPECT_TRUE(out.answers.empty());
}

TEST_F(ResolverFront, StreamRelayWithoutServiceAnswersServerFailure) {
  // No service is stored, so the relay builds the reply itself: rcode 2, server failure, with the
  // id and question of the query, so that the client can match it.
  StreamOutcome out = RunTask(RunStream(Frame(Query("off.test.", 77)), 1));
  ASSERT_EQ(out.answers.size(), 1u);
  EXPECT_EQ(out.answers[0].id, 77);
  EXPECT_EQ(out.answers[0].rcode, 2);
  ASSERT_EQ(out.answers[0].question.size(), 1u);
  EXPECT_EQ(out.answers[0].question[0].name, "off.test.");
}

TEST_F(ResolverFront, StreamRelayReturnsUnpackErrorOfEmptyFrame) {
  // The length argument is needed, since a string made from the bare literal would end at the
  // first zero byte. A frame of length zero holds no DNS header, so unpacking fails, and here the
  // relay does return the error.
  StreamOutcome out = RunTask(RunStream(std::string("\0\0", 2), 1));
  EXPECT_TRUE(out.relayErr);
  EXPECT_TRUE(out.answers.empty());
}

TEST_F(ResolverFront, RelayDnsPacketTruncatesLargeAnswers) {
  // An A record takes at least 16 bytes even with a compressed name, so 300 of them need 4800
  // bytes or more, which is meant to go over the reply limit.
  resolver::ActiveDnsService.Store(std::make_shared<FakeService>(300));
  std::vector<std::uint8_t> answer;
  auto query = Query("big.test.", 5);
  Error err = RunTask(resolver::RelayDnsPacket(Context::Background(), query, answer));
  ASSERT_FALSE(err) << err.Text();
  EXPECT_LE(answer.size(), resolver::RelayReplyLimit);
  dnsmsg::Msg m;
  // The shortened reply must still unpack, so records are dropped whole and not cut in the middle.
  // The truncated flag tells the client that some are missing.
  ASSERT_FALSE(m.Unpack(answer));
  EXPECT_TRUE(m.truncated);
  EXPECT_EQ(m.id, 5);
  EXPECT_LT(m.answer.size(), 300u);

  // Three bytes are less than the 12 of a DNS header, so the packet relay reports an error.
  std::vector<std::uint8_t> garbage{1, 2, 3};
  EXPECT_TRUE(RunTask(resolver::RelayDnsPacket(Context::Background(), garbage, answer)));
}

TEST(SystemResolver, AnswersLiteralsWithoutTheNetwork) {
  auto r = resolver::SystemResolver();
  // The system resolver reports itself as Invalid, yet it still answers when it is called
  // directly.
  EXPECT_TRUE(r->Invalid());
  auto res = RunTask(r->LookupIPv4(Context::Background(), "127.0.0.1"));
  ASSERT_FALSE(res.err()) << res.err().Text();
  EXPECT_EQ(res.value(), std::vector<IPAddr>{Ip("127.0.0.1")});
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  // Cancelling before the lookup starts shows that the context is checked even for a literal that
  // needs no waiting.
  cancel();
  EXPECT_TRUE(RunTask(r->LookupIP(ctx, "127.0.0.1")).err().Is(errors::Canceled()));
}

}  // namespace
}  // namespace ostrel
