/*
 * Feeds single rule lines through ParseLine, or calls a rule's constructor directly, and matches
 * the result against hand-filled Metadata. Most tests are tables: a row holds the line, the one
 * value that matters in the connection and the expected answer. Matching runs with an empty
 * helper, so nothing is resolved, except in the test that counts ResolveIP calls. Other tests pin
 * down the payload text a rule reports and the exact wording of parse errors.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/kernel/rules/common/domain.hpp"
#include "core/kernel/rules/common/ipcidr.hpp"
#include "core/kernel/rules/common/port.hpp"
#include "core/kernel/rules/common/regexp.hpp"
#include "core/kernel/rules/tests/rule_test_util.hpp"

namespace ostrel::rules {
namespace {

using constant::Metadata;
using constant::RuleType;
using testing::Ip;
using testing::ParseLine;

// One rule line against hosts: (host, sniffed host, expected).
struct HostCase {
  const char* line;
  const char* host;
  // An empty string stands for a connection without a sniffed name; the rules then look at host.
  const char* sniffHost;
  bool matched;
};

TEST(DomainRules, Hosts) {
  // A suffix matches the whole host or what follows a dot, which is why badexample.com fails. With
  // the payload .example.com the dot in front is still required, so the host must end in
  // "..example.com" and a.example.com is refused.
  const HostCase cases[] = {
      {"DOMAIN,example.com,T", "example.com", "", true},
      {"DOMAIN,example.com,T", "api.example.com", "", false},
      {"DOMAIN-SUFFIX,example.com,T", "example.com", "", true},
      {"DOMAIN-SUFFIX,example.com,T", "a.example.com", "", true},
      {"DOMAIN-SUFFIX,example.com,T", "badexample.com", "", false},
      {"DOMAIN-SUFFIX,example.com,T", "com", "", false},
      // Nothing is stripped from the payload.
      {"DOMAIN-SUFFIX,.example.com,T", "a.example.com", "", false},
      {"DOMAIN-SUFFIX,.example.com,T", "a..example.com", "", true},
      {"DOMAIN-KEYWORD,ample,T", "www.example.com", "", true},
      {"DOMAIN-KEYWORD,ample,T", "", "", false},
      // The sniffed name wins for every kind but DOMAIN-WILDCARD.
      {"DOMAIN-SUFFIX,example.net,T", "example.com", "video.example.net", true},
      {"DOMAIN,example.com,T", "example.com", "video.example.net", false},
      {"DOMAIN-WILDCARD,*.example.net,T", "example.com", "video.example.net", false},
      {"DOMAIN-WILDCARD,*.example.com,T", "video.example.com", "other.net", true},
      // Host names are compared without regard to case.
      {"DOMAIN,api.example.com,T", "API.Example.COM", "", true},
      {"DOMAIN,API.example.com,T", "api.example.com", "", true},
      {"DOMAIN-SUFFIX,example.com,T", "WWW.EXAMPLE.COM", "", true},
      {"DOMAIN-KEYWORD,EXAMPLE,T", "www.Example.com", "", true},
      {"DOMAIN-WILDCARD,*.example.com,T", "API.EXAMPLE.COM", "", true},
      {"DOMAIN-REGEX,^api\\.example\\.com$,T", "API.EXAMPLE.COM", "", true},
      {"DOMAIN,bücher.de,T", "BÜCHER.DE", "", true},
      // Regular expressions match anywhere unless anchored.
      {"DOMAIN-REGEX,exam,T", "www.example.com", "", true},
      {"DOMAIN-REGEX,^(www|api)\\.example\\.com$,T", "cdn.example.com", "", false},
      {"DOMAIN-REGEX,^(a|b),c\\.com$,T", "b,c.com", "", true},
      // Wildcards: "*" any run of bytes, "?" exactly one byte.
      {"DOMAIN-WILDCARD,*,T", "", "", true},
      {"DOMAIN-WILDCARD,?.com,T", "a.com", "", true},
      {"DOMAIN-WILDCARD,?.com,T", "ab.com", "", false},
      {"DOMAIN-WILDCARD,a*c.com,T", "abbbc.com", "", true},
      {"DOMAIN-WILDCARD,a*c.com,T", "abbbc.comx", "", false},
  };
  for (const auto& c : cases) {
    // Names the row in failure output, since the loop's assertions share the same source lines.
    SCOPED_TRACE(std::string(c.line) + " / " + c.host + " / " + c.sniffHost);
    auto [rule, err] = ParseLine(c.line);
    ASSERT_FALSE(err) << err.Text();
    Metadata md;
    md.Host = c.host;
    md.SniffHost = c.sniffHost;
    EXPECT_EQ(rule->Match(md, {}).Matched, c.matched);
  }
}

// Calls the matcher without a rule around it, which allows an empty pattern: it matches the empty
// text and nothing longer.
TEST(DomainRules, Wildcard) {
  EXPECT_TRUE(common::WildcardMatch("", ""));
  EXPECT_FALSE(common::WildcardMatch("", "a"));
  EXPECT_TRUE(common::WildcardMatch("*", ""));
  EXPECT_TRUE(common::WildcardMatch("a?c", "abc"));
  EXPECT_FALSE(common::WildcardMatch("a?c", "ac"));
}

TEST(DomainRules, RegexCompileError) {
  auto [rule, err] = ParseLine("DOMAIN-REGEX,(abc,T");
  EXPECT_EQ(rule, nullptr);
  ASSERT_TRUE(err);
  // The message has to quote the pattern, so a user can find the bad line in a long list.
  EXPECT_NE(err.Text().find("(abc"), std::string::npos) << err.Text();
}

TEST(DomainRules, RegexThatRunsAwayDoesNotMatch) {
  // Exponential backtracking without a limit: this returns only because the
  // engine gives up, and giving up is no match.
  auto [rule, err] = common::NewDomainRegex("^(a+)+$", "T");
  ASSERT_FALSE(err);
  Metadata md;
  // Forty letters can be split into groups for (a+)+ in 2^39 ways, and the "!" at the end makes
  // each of them fail.
  md.Host.assign(40, 'a');
  md.Host.push_back('!');
  EXPECT_FALSE(rule->Match(md, {}).Matched);
  // The same forty letters without the "!" match on the first try, so the limit doesn't cost a
  // legitimate match.
  md.Host = std::string(40, 'a');
  EXPECT_TRUE(rule->Match(md, {}).Matched);
}

TEST(DomainRules, RegexKeepsSourceAndInvalidUtf8DoesNotMatch) {
  auto [rule, err] = common::NewDomainRegex("^a.c$", "T");
  ASSERT_FALSE(err);
  // The payload is the pattern as written, not a form changed for matching.
  EXPECT_EQ(rule->Payload(), "^a.c$");
  Metadata md;
  // The byte 0xff never occurs in UTF-8. The literal is split because "c" is a hex digit and would
  // otherwise be read as part of the escape.
  md.Host = "a\xff" "c";
  EXPECT_FALSE(rule->Match(md, {}).Matched);
  // "é" takes two bytes here, yet the single dot covers it: the engine counts characters, unlike
  // the "?" of DOMAIN-WILDCARD.
  md.Host = "aéc";
  EXPECT_TRUE(rule->Match(md, {}).Matched);
}

// Replacement over UTF-8 with groups, including a result far longer than
// the subject; a replacement naming a missing group is an error.
TEST(Regexp, ReplaceAll) {
  struct Case {
    std::string pattern, subject, replacement, want;
    // When set, an error is expected and want is ignored.
    bool fails = false;
  };
  // The lookbehind row replaces only the space, because 港 is checked but not consumed. "$$" yields
  // a plain dollar sign, so "$$1" gives the text "$1" and not the first group.
  const Case cases[] = {
      {"(.*)-old", "a-old", "$1", "a"},
      {"(?<=港)\\s+", "香港 01", "-", "香港-01"},
      {"^🇭🇰\\s*(?<rest>.*)$", "🇭🇰 HK", "HK-${rest}", "HK-HK"},
      {"a", std::string(200, 'a'), "bbbb", std::string(800, 'b')},
      {"x", "no match here", "y", "no match here"},
      {"(a)", "a", "$$1", "$1"},
      {"(a)", "a", "$2", "", true},
  };
  for (const auto& k : cases) {
    auto [re, err] = common::Regexp::Compile(k.pattern, false);
    ASSERT_FALSE(err) << k.pattern;
    auto [out, rerr] = re->ReplaceAllString(k.subject, k.replacement);
    // Checked before the output, which has a defined expectation only when the replacement
    // succeeds.
    EXPECT_EQ(static_cast<bool>(rerr), k.fails) << k.pattern << " " << k.replacement;
    if (!k.fails) {
      EXPECT_EQ(out, k.want) << k.pattern;
    }
  }
}

struct AddrCase {
  const char* line;
  const char* address;
  bool matched;
};

TEST(AddressRules, Destinations) {
  const AddrCase cases[] = {
      {"IP-CIDR,10.0.0.0/8,T", "10.1.2.3", true},
      {"IP-CIDR,10.0.0.0/8,T", "::ffff:10.1.2.3", false},
      {"IP-CIDR,10.1.2.3/8,T", "10.200.0.1", true},
      {"IP-CIDR,::/0,T", "10.1.2.3", false},
      {"IP-CIDR,0.0.0.0/0,T", "::1", false},
      {"IP-CIDR,fe80::/10,T", "fe80::1%1", true},
      {"IP-CIDR,1.2.3.4/32,T", "1.2.3.4", true},
      {"IP-CIDR,1.2.3.4/32,T", "1.2.3.5", false},
      {"IP-SUFFIX,0.0.0.7/8,T", "10.20.30.7", true},
      {"IP-SUFFIX,0.0.0.7/8,T", "192.168.0.7", true},
      {"IP-SUFFIX,0.0.0.7/8,T", "192.168.0.8", false},
      {"IP-SUFFIX,1.2.3.4/32,T", "1.2.3.4", true},
      {"IP-SUFFIX,1.2.3.4/32,T", "5.2.3.4", false},
      {"IP-SUFFIX,0.0.0.0/0,T", "8.8.8.8", true},
      {"IP-SUFFIX,0.0.0.0/0,T", "::1", false},
      {"IP-SUFFIX,0.0.0.0/0,T", "::ffff:8.8.8.8", false},
      // Bits that are not a whole byte: the low 4 bits of the last byte.
      {"IP-SUFFIX,0.0.0.3/4,T", "9.9.9.19", true},
      {"IP-SUFFIX,0.0.0.3/4,T", "9.9.9.20", false},
      {"IP-SUFFIX,0.0.1.2/12,T", "7.7.241.2", true},
      {"IP-SUFFIX,0.0.1.2/12,T", "7.7.242.2", false},
      {"IP-SUFFIX,::ff/8,T", "2001:db8::1:ff", true},
      {"IP-SUFFIX,::ff/8,T", "0.0.0.255", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.line) + " / " + c.address);
    auto [rule, err] = ParseLine(c.line);
    ASSERT_FALSE(err) << err.Text();
    Metadata md;
    md.DstIP = Ip(c.address);
    EXPECT_EQ(rule->Match(md, {}).Matched, c.matched);
    // Without a destination address no row may match, including the /0 payloads that take any
    // address of their family.
    Metadata none;
    EXPECT_FALSE(rule->Match(none, {}).Matched);
  }
}

TEST(AddressRules, CanonicalPayload) {
  auto [v6, err] = ParseLine("IP-CIDR6,2001:DB8:0:0::1/64,T");
  ASSERT_FALSE(err);
  // The address is put in its short lower-case form, but the bits beyond the prefix stay: ::1 is
  // not cut down to the /64 network.
  EXPECT_EQ(v6->Payload(), "2001:db8::1/64");
  auto [written, err3] = ParseLine("IP-SUFFIX,0.0.0.7/8,T");
  ASSERT_FALSE(err3);
  EXPECT_EQ(written->Payload(), "0.0.0.7/8");
}

// Resolution: a rule on the destination address asks the helper first,
// unless it is a source or no-resolve rule.
TEST(AddressRules, ResolveOnDemand) {
  struct Case {
    const char* line;
    // How many times the rule must call ResolveIP during one Match.
    int resolves;
    bool matched;
  };
  const Case cases[] = {
      {"IP-CIDR,10.0.0.0/8,T", 1, true},
      {"IP-CIDR,10.0.0.0/8,T,no-resolve", 0, false},
      {"IP-CIDR,10.0.0.0/8,T,src", 0, false},
      {"SRC-IP-CIDR,10.0.0.0/8,T", 0, false},
      {"IP-SUFFIX,0.0.0.2/8,T", 1, true},
      {"IP-SUFFIX,0.0.0.2/8,T,no-resolve", 0, false},
      {"SRC-IP-SUFFIX,0.0.0.2/8,T", 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto [rule, err] = ParseLine(c.line);
    ASSERT_FALSE(err);
    // Starts with a host and no address at all. The source rules therefore can't match either, and
    // must not resolve in the hope of it.
    Metadata md;
    md.Host = "example.com";
    int resolves = 0;
    constant::RuleMatchHelper helper;
    helper.ResolveIP = [&] {
      ++resolves;
      md.DstIP = Ip("10.0.0.2");
    };
    EXPECT_EQ(rule->Match(md, helper).Matched, c.matched);
    EXPECT_EQ(resolves, c.resolves);
  }
  // Without a resolver a host-only connection simply does not match.
  auto [rule, err] = ParseLine("IP-CIDR,10.0.0.0/8,T");
  ASSERT_FALSE(err);
  Metadata md;
  md.Host = "example.com";
  EXPECT_FALSE(rule->Match(md, {}).Matched);
}

// The later WithIPCIDRSourceIP(false) undoes the earlier true, so the type is IPCIDR and not its
// source variant.
TEST(AddressRules, OptionsApplyInOrder) {
  auto [rule, err] = common::NewIPCIDR("10.0.0.0/8", "T",
                                       {common::WithIPCIDRSourceIP(true), common::WithIPCIDRSourceIP(false),
                                        common::WithIPCIDRNoResolve(true)});
  ASSERT_FALSE(err);
  EXPECT_EQ(rule->RuleType(), RuleType::IPCIDR);
  EXPECT_FALSE(rule->ShouldResolveIP());
}

struct PortCase {
  const char* line;
  // Fills both DstPort and DSCP, so one table serves both rule kinds.
  std::uint16_t port;
  bool matched;
};

TEST(PortRules, Ranges) {
  // Both ends of a range belong to it, ends given in reverse are swapped, and square brackets are
  // ignored. "*" is a valid payload for DSCP, whereas DST-PORT refuses it in the Errors test.
  const PortCase cases[] = {
      {"DST-PORT,80/443/8000-9000,T", 8443, true},
      {"DST-PORT,80/443/8000-9000,T", 443, true},
      {"DST-PORT,80/443/8000-9000,T", 9001, false},
      {"DST-PORT,9000-8000,T", 8000, true},
      {"DST-PORT,9000-8000,T", 9000, true},
      {"DST-PORT,9000-8000,T", 7999, false},
      {"DST-PORT,[100-200],T", 150, true},
      {"DST-PORT,65535,T", 65535, true},
      {"DSCP,46,T", 46, true},
      {"DSCP,46,T", 47, false},
      {"DSCP,*,T", 13, true},
      {"DSCP,10-20/63,T", 63, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto [rule, err] = ParseLine(c.line);
    ASSERT_FALSE(err) << err.Text();
    Metadata md;
    md.DstPort = c.port;
    // The cast cuts large ports, 8443 to 251 for one, but those rows ask about the port alone; the
    // DSCP rows use values that fit.
    md.DSCP = static_cast<std::uint8_t>(c.port);
    EXPECT_EQ(rule->Match(md, {}).Matched, c.matched);
  }
}

TEST(PortRules, Errors) {
  std::string many;
  // Builds "1/2/.../29", one range more than the 28 allowed.
  for (int i = 1; i <= 29; ++i) many += (i > 1 ? "/" : "") + std::to_string(i);
  // The texts are compared whole, so any change of wording shows up here. DSCP 300 tests the same
  // danger as the large port: cut to a byte it would become 44, which is a valid value.
  const std::pair<std::string, std::string> cases[] = {
      {"DST-PORT,*,T", "payloadRule error"},
      {"SRC-PORT,80-,T", "payloadRule error, invalid range: 80-"},
      {"IN-PORT,http,T", "payloadRule error, invalid range: http"},
      {"DST-PORT," + many + ",T",
       "payloadRule error, intRanges error, too many ranges to use, maximum support 28 ranges"},
      // Too large for a port: refused, not wrapped around to 4464.
      {"DST-PORT,70000,T", "payloadRule error, invalid range: 70000"},
      {"DSCP,60-70,T", "DSCP couldn't be negative or exceed 63"},
      {"DSCP,300,T", "DSCP couldn't be negative or exceed 63"},
      {"DSCP,a-b,T", "parse DSCP rule fail: invalid range: a-b"},
  };
  for (const auto& [line, text] : cases) {
    SCOPED_TRACE(line);
    auto [rule, err] = ParseLine(line);
    EXPECT_EQ(rule, nullptr);
    EXPECT_EQ(err.Text(), text);
  }
  auto [rule, err] = ParseLine("DST-PORT,*,T");
  // Besides its text, the error must be recognisable by identity, since callers can test for it
  // with Is.
  EXPECT_TRUE(err.Is(common::ErrPayload()));
  std::string twentyEight;
  // Exactly 28 ranges, the largest count that still parses.
  for (int i = 1; i <= 28; ++i) twentyEight += (i > 1 ? "/" : "") + std::to_string(i);
  auto [ok, err2] = ParseLine("DST-PORT," + twentyEight + ",T");
  EXPECT_FALSE(err2) << err2.Text();
}

// "socks" stands for both SOCKS4 and SOCKS5, while "http" does not take in HTTPS. The payload is
// reported in upper case.
TEST(InboundRules, Types) {
  auto [rule, err] = ParseLine("IN-TYPE,socks/http,T");
  ASSERT_FALSE(err);
  EXPECT_EQ(rule->Payload(), "SOCKS/HTTP");
  const std::pair<constant::Type::E, bool> cases[] = {
      {constant::Type::SOCKS4, true}, {constant::Type::SOCKS5, true}, {constant::Type::HTTP, true},
      {constant::Type::HTTPS, false}, {constant::Type::TUN, false},
  };
  for (const auto& [type, matched] : cases) {
    Metadata md;
    md.Type = type;
    EXPECT_EQ(rule->Match(md, {}).Matched, matched) << constant::Type(type).String();
  }
  auto [spaced, err2] = ParseLine("IN-TYPE, tun / Mixed-Not-A-Type ,T");
  // Each part is trimmed and put in upper case before it is looked up, and the error names just
  // the part that failed, not the valid "tun" before it.
  EXPECT_EQ(err2.Text(), "unknown type: MIXED-NOT-A-TYPE");
}

TEST(InboundRules, NamesAndUsersAreExactAndTrimmed) {
  auto [names, err] = ParseLine("IN-NAME,in-a / in-b,T");
  ASSERT_FALSE(err);
  // The payload keeps its spaces as written; the trimming affects only the names used for
  // matching, as the next match on "in-b" shows.
  EXPECT_EQ(names->Payload(), "in-a / in-b");
  Metadata md;
  md.InName = "in-b";
  EXPECT_TRUE(names->Match(md, {}).Matched);
  // Unlike host names, inbound names are compared with regard to case.
  md.InName = "IN-B";
  EXPECT_FALSE(names->Match(md, {}).Matched);

  auto [users, err2] = ParseLine("IN-USER,alice,T");
  ASSERT_FALSE(err2);
  md.InUser = "alice";
  EXPECT_TRUE(users->Match(md, {}).Matched);
  // A connection without a user is no match for a rule that names one.
  md.InUser = "";
  EXPECT_FALSE(users->Match(md, {}).Matched);
}

TEST(NetworkRule, PayloadIsLowerCase) {
  auto [udp, err] = ParseLine("NETWORK,Udp,T");
  ASSERT_FALSE(err);
  EXPECT_EQ(udp->Payload(), "udp");
  auto [tcp, err2] = ParseLine("NETWORK,TCP,T");
  ASSERT_FALSE(err2);
  EXPECT_EQ(tcp->Payload(), "tcp");
  Metadata md;
  // ALLNet is a value of its own here, not a wildcard: neither the tcp nor the udp rule accepts
  // it.
  md.NetWork = constant::NetWork::ALLNet;
  EXPECT_FALSE(tcp->Match(md, {}).Matched);
  EXPECT_FALSE(udp->Match(md, {}).Matched);
}

}  // namespace
}  // namespace ostrel::rules
