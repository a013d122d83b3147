/*
 * Tests how a rule line becomes a rule, in two stages. ParseRulePayload cuts the line into type,
 * payload, target and params, and ParseRule builds a rule from those pieces or returns an error;
 * ParseLine runs a whole line for the tests that need a finished rule. Tables drive most of the
 * checks: the split pieces, the exact error texts, and for each rule kind one connection that
 * matches and one that doesn't. The remaining tests cover params, MATCH lines and the printed
 * names of rule kinds.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/kernel/rules/tests/rule_test_util.hpp"

namespace ostrel::rules {
namespace {

using constant::Metadata;
using constant::RuleType;
using testing::Ip;
using testing::Md;
using testing::ParseLine;

// One line with the pieces it must split into. needTarget tells a top-level line, which ends in a
// target, from one inside a logic rule, which has none.
struct SplitCase {
  const char* line;
  bool needTarget;
  const char* type;
  const char* payload;
  const char* target;
  std::vector<std::string> params;
};

TEST(ParseRulePayload, SplitsLines) {
  // The first piece is upper-cased, the others keep their case. MATCH takes no payload, so its
  // second piece is the target whatever needTarget says, while for DOMAIN,DIRECT the second piece
  // is the payload and the target stays empty. Regex kinds keep their commas: with a target only
  // the last piece is split off, without one everything is payload. Pieces are trimmed one by one
  // and joined again, so "a, b" gives a,b and the blank between AND's operands vanishes.
  const SplitCase cases[] = {
      {"domain-suffix, Example.COM ,DIRECT", true, "DOMAIN-SUFFIX", "Example.COM", "DIRECT", {}},
      {"MATCH,DIRECT", true, "MATCH", "", "DIRECT", {}},
      {"MATCH", true, "MATCH", "", "", {}},
      {"MATCH,DIRECT,extra", true, "MATCH", "", "DIRECT", {}},
      {"MATCH,DIRECT", false, "MATCH", "", "DIRECT", {}},
      {"DOMAIN,DIRECT", true, "DOMAIN", "DIRECT", "", {}},
      {"GEOIP", true, "GEOIP", "", "", {}},
      {"GEOIP,,DIRECT", true, "GEOIP", "", "DIRECT", {}},
      {"IP-CIDR,10.0.0.0/8,DIRECT,no-resolve,src", true, "IP-CIDR", "10.0.0.0/8", "DIRECT", {"no-resolve", "src"}},
      {"DOMAIN-REGEX,^(a|b),c\\.com$,DIRECT", true, "DOMAIN-REGEX", "^(a|b),c\\.com$", "DIRECT", {}},
      {"DOMAIN-REGEX,^(a|b),c\\.com$", false, "DOMAIN-REGEX", "^(a|b),c\\.com$", "", {}},
      {"AND,((DOMAIN,a.com),(NETWORK,UDP)),REJECT", true, "AND", "((DOMAIN,a.com),(NETWORK,UDP))", "REJECT", {}},
      {"AND,((DOMAIN,a.com), (NETWORK,UDP)),REJECT", true, "AND", "((DOMAIN,a.com),(NETWORK,UDP))", "REJECT", {}},
      {"SUB-RULE,(NETWORK,tcp),web", true, "SUB-RULE", "(NETWORK,tcp)", "web", {}},
      {"PROCESS-NAME-REGEX,a, b", true, "PROCESS-NAME-REGEX", "a", "b", {}},
      {"PROCESS-PATH-REGEX,a, b", false, "PROCESS-PATH-REGEX", "a,b", "", {}},
      // Inside a logic rule there is no target: the third piece is a param.
      {"GEOIP,CN,no-resolve", false, "GEOIP", "CN", "", {"no-resolve"}},
      {"DST-PORT,80", false, "DST-PORT", "80", "", {}},
      // Only the space character is trimmed.
      {"DOMAIN,\ta.com ,DIRECT", true, "DOMAIN", "\ta.com", "DIRECT", {}},
      {"", true, "", "", "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    const RuleParts p = ParseRulePayload(c.line, c.needTarget);
    EXPECT_EQ(p.Type, c.type);
    EXPECT_EQ(p.Payload, c.payload);
    EXPECT_EQ(p.Target, c.target);
    // Params keep their order and exclude the target, so no-resolve,src after DIRECT gives two
    // entries.
    EXPECT_EQ(p.Params, c.params);
  }
}

struct ErrorCase {
  const char* line;
  const char* error;
};

TEST(ParseRule, Errors) {
  // An empty payload, as in GEOIP,,DIRECT, is treated like a missing one. List kinds refuse empty
  // entries, as in socks//http and a//b. The IN-TYPE error shows FTP because names are upper-cased
  // before the lookup. In 60-70 the start is valid but the end exceeds 63, so the whole range is
  // refused. The UID row expects a refusal, so it holds only for a build that doesn't support that
  // kind.
  const ErrorCase cases[] = {
      {"GEOIP", "missing subsequent parameters: GEOIP"},
      {"GEOIP,,DIRECT", "missing subsequent parameters: GEOIP"},
      {"DOMAIN", "missing subsequent parameters: DOMAIN"},
      {"UID,1000,DIRECT", "uid rule not support this platform"},
      {"FINAL,DIRECT", "unsupported rule type: FINAL"},
      {"IP-CIDR,10.0.0.0,DIRECT", "payloadRule error"},
      {"IP-SUFFIX,0.0.0.7,DIRECT", "payloadRule error"},
      {"NETWORK,icmp,DIRECT", "unsupported network type, only TCP/UDP"},
      {"IN-TYPE,socks//http,DIRECT", "in type couldn't be empty"},
      {"IN-TYPE,ftp,DIRECT", "unknown type: FTP"},
      {"IN-NAME,a//b,DIRECT", "in name couldn't be empty"},
      {"IN-USER,/,DIRECT", "in user couldn't be empty"},
      {"DSCP,60-70,DIRECT", "DSCP couldn't be negative or exceed 63"},
      {"DST-PORT,*,DIRECT", "payloadRule error"},
      {"DST-PORT,80-,DIRECT", "payloadRule error, invalid range: 80-"},
      {"PROCESS-NAME-REGEX,(,DIRECT",
       "error parsing regexp \"(\": missing closing parenthesis at offset 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto [rule, err] = ParseLine(c.line);
    // A failed parse must return no rule as well as the text, so callers can rely on either sign.
    EXPECT_EQ(rule, nullptr);
    EXPECT_EQ(err.Text(), c.error);
  }
}

TEST(ParseRule, TypeMustBeUpperCase) {
  // Calls ParseRule directly, past ParseRulePayload. Folding the type's case is the splitter's job
  // alone, so a caller that skips it must pass upper case.
  auto [rule, err] = ParseRule("domain", "a.com", "DIRECT", {}, nullptr);
  EXPECT_EQ(rule, nullptr);
  EXPECT_EQ(err.Text(), "unsupported rule type: domain");
}

TEST(ParseRule, MatchLines) {
  // MATCH reads only a target; the piece after it is dropped without an error.
  auto [m, err] = ParseLine("MATCH,DIRECT,extra");
  ASSERT_FALSE(err);
  EXPECT_EQ(m->RuleType(), RuleType::MATCH);
  // DIRECT lands in the target, not in the payload, although it is the second piece.
  EXPECT_EQ(m->Adapter(), "DIRECT");
  EXPECT_EQ(m->Payload(), "");
  // "MATCH" alone builds a rule with no target; the loader refuses it.
  auto [bare, err2] = ParseLine("MATCH");
  ASSERT_FALSE(err2);
  EXPECT_EQ(bare->Adapter(), "");
}

TEST(ParseRule, SourceAndNoResolveParams) {
  int resolves = 0;
  Metadata md;
  md.Host = "example.com";
  md.SrcIP = Ip("10.1.1.1");
  constant::RuleMatchHelper helper;
  // Changes the same md that is handed to Match, so a rule must read DstIP again after calling
  // this. A copy of the metadata taken before the call would miss the new address.
  helper.ResolveIP = [&] {
    ++resolves;
    md.DstIP = Ip("10.2.2.2");
  };

  auto [src, err] = ParseLine("IP-CIDR,10.0.0.0/8,DIRECT,no-resolve,src");
  ASSERT_FALSE(err);
  // The src param changes the kind itself: an IP-CIDR line with src is the same kind as
  // SRC-IP-CIDR.
  EXPECT_EQ(src->RuleType(), RuleType::SrcIPCIDR);
  EXPECT_TRUE(src->Match(md, helper).Matched);
  // No lookup happened, which also leaves DstIP unset for the second half of the test.
  EXPECT_EQ(resolves, 0);

  // Params are compared exactly: the upper-case one is ignored.
  auto [upper, err2] = ParseLine("IP-CIDR,10.0.0.0/8,DIRECT,NO-RESOLVE");
  ASSERT_FALSE(err2);
  EXPECT_EQ(upper->RuleType(), RuleType::IPCIDR);
  EXPECT_TRUE(upper->Match(md, helper).Matched);
  // The counter is shared by both rules; it was 0 after the src rule, so this one call comes from
  // the second.
  EXPECT_EQ(resolves, 1);
}

// Every kind of the catalogue this build matches: built from a line, with
// its kind, stored payload, one connection it matches and one it does not.
struct CatalogueCase {
  const char* line;
  RuleType::E kind;
  const char* payload;
  // Changes the metadata that Md prepares. The MATCH row passes nullptr for both, and Md is still
  // called with its empty hit, so Md has to accept that.
  testing::Fill hit;
  testing::Fill miss;
};

TEST(ParseRule, CatalogueParsesAndMatches) {
  const CatalogueCase cases[] = {
      {"DOMAIN,Example.com,T", RuleType::Domain, "example.com", [](Metadata& m) { m.Host = "example.com"; },
       [](Metadata& m) { m.Host = "www.example.com"; }},
      {"DOMAIN-SUFFIX,example.com,T", RuleType::DomainSuffix, "example.com",
       [](Metadata& m) { m.Host = "a.example.com"; }, [](Metadata& m) { m.Host = "badexample.com"; }},
      {"DOMAIN-KEYWORD,Tube,T", RuleType::DomainKeyword, "tube", [](Metadata& m) { m.Host = "www.youtube.com"; },
       [](Metadata& m) { m.Host = "example.com"; }},
      {"DOMAIN-REGEX,^ad[0-9]+\\.,T", RuleType::DomainRegex, "^ad[0-9]+\\.",
       [](Metadata& m) { m.Host = "AD12.example.com"; }, [](Metadata& m) { m.Host = "ads.example.com"; }},
      {"DOMAIN-WILDCARD,*.Example.?om,T", RuleType::DomainWildcard, "*.example.?om",
       [](Metadata& m) { m.Host = "a.b.example.com"; }, [](Metadata& m) { m.Host = "example.com"; }},
      {"IP-CIDR,10.0.0.0/8,T", RuleType::IPCIDR, "10.0.0.0/8", [](Metadata& m) { m.DstIP = Ip("10.9.8.7"); },
       [](Metadata& m) { m.DstIP = Ip("11.0.0.1"); }},
      {"IP-CIDR6,2001:DB8::/32,T", RuleType::IPCIDR, "2001:db8::/32",
       [](Metadata& m) { m.DstIP = Ip("2001:db8::1"); }, [](Metadata& m) { m.DstIP = Ip("2001:db9::1"); }},
      {"IP-CIDR6,192.168.0.0/16,T", RuleType::IPCIDR, "192.168.0.0/16",
       [](Metadata& m) { m.DstIP = Ip("192.168.3.4"); }, [](Metadata& m) { m.DstIP = Ip("192.169.0.1"); }},
      {"SRC-IP-CIDR,192.168.0.0/16,T", RuleType::SrcIPCIDR, "192.168.0.0/16",
       [](Metadata& m) { m.SrcIP = Ip("192.168.1.1"); },
       [](Metadata& m) {
         // The matching address is put on the destination side, so a rule that looked at the wrong
         // end would match and fail the test.
         m.SrcIP = Ip("10.0.0.1");
         m.DstIP = Ip("192.168.1.1");
       }},
      {"IP-SUFFIX,0.0.0.7/8,T", RuleType::IPSuffix, "0.0.0.7/8", [](Metadata& m) { m.DstIP = Ip("10.20.30.7"); },
       [](Metadata& m) { m.DstIP = Ip("10.20.30.8"); }},
      {"IP-SUFFIX,0.0.0.7/8,T,src", RuleType::SrcIPSuffix, "0.0.0.7/8",
       [](Metadata& m) { m.SrcIP = Ip("10.20.30.7"); }, [](Metadata& m) { m.DstIP = Ip("10.20.30.7"); }},
      {"SRC-IP-SUFFIX,::1/16,T", RuleType::SrcIPSuffix, "::1/16", [](Metadata& m) { m.SrcIP = Ip("fe80::1"); },
       [](Metadata& m) { m.SrcIP = Ip("fe80::2"); }},
      {"SRC-PORT,1000-2000,T", RuleType::SrcPort, "1000-2000", [](Metadata& m) { m.SrcPort = 1500; },
       [](Metadata& m) {
         // 999 is just below the range, while the destination port lies inside it to catch a
         // mix-up of the two ports.
         m.SrcPort = 999;
         m.DstPort = 1500;
       }},
      {"DST-PORT,80/443,T", RuleType::DstPort, "80/443", [](Metadata& m) { m.DstPort = 443; },
       [](Metadata& m) {
         // Here the source port holds a listed value, which DST-PORT must ignore.
         m.DstPort = 8080;
         m.SrcPort = 443;
       }},
      {"IN-PORT,7890,T", RuleType::InPort, "7890", [](Metadata& m) { m.InPort = 7890; },
       [](Metadata& m) { m.DstPort = 7890; }},
      {"DSCP,46,T", RuleType::DSCP, "46", [](Metadata& m) { m.DSCP = 46; }, [](Metadata& m) { m.DSCP = 45; }},
      {"IN-USER,alice/bob,T", RuleType::InUser, "alice/bob", [](Metadata& m) { m.InUser = "bob"; },
       [](Metadata& m) { m.InUser = "Bob"; }},
      {"IN-NAME,mixed-in,T", RuleType::InName, "mixed-in", [](Metadata& m) { m.InName = "mixed-in"; },
       [](Metadata& m) { m.InName = "socks-in"; }},
      {"IN-TYPE,socks/Http,T", RuleType::InType, "SOCKS/HTTP",
       [](Metadata& m) { m.Type = constant::Type::SOCKS4; }, [](Metadata& m) { m.Type = constant::Type::HTTPS; }},
      {"NETWORK,Udp,T", RuleType::Network, "udp", [](Metadata& m) { m.NetWork = constant::NetWork::UDP; },
       [](Metadata& m) { m.NetWork = constant::NetWork::TCP; }},
      {"AND,((NETWORK,TCP),(DST-PORT,8080)),T", RuleType::AND, "((Network,tcp) && (DstPort,8080))",
       [](Metadata& m) { m.DstPort = 8080; },
       [](Metadata& m) {
         // The port still fits, so only the network condition can turn the AND down. The hit sets
         // nothing but the port, which means the metadata from Md has to be TCP by default.
         m.DstPort = 8080;
         m.NetWork = constant::NetWork::UDP;
       }},
      {"OR,((DOMAIN,a.com),(DST-PORT,53)),T", RuleType::OR, "((Domain,a.com) || (DstPort,53))",
       [](Metadata& m) { m.DstPort = 53; }, [](Metadata& m) { m.Host = "b.com"; }},
      {"NOT,((DOMAIN,a.com)),T", RuleType::NOT, "(!(Domain,a.com))", [](Metadata& m) { m.Host = "b.com"; },
       [](Metadata& m) { m.Host = "a.com"; }},
      {"PROCESS-NAME,Curl,T", RuleType::ProcessName, "Curl", [](Metadata& m) { m.Process = "curl"; },
       [](Metadata& m) { m.Process = "wget"; }},
      {"PROCESS-PATH,/usr/bin/curl,T", RuleType::ProcessPath, "/usr/bin/curl",
       [](Metadata& m) { m.ProcessPath = "/usr/bin/curl"; }, [](Metadata& m) { m.Process = "curl"; }},
      {"PROCESS-NAME-REGEX,^cu(r|R)l$,T", RuleType::ProcessNameRegex, "^cu(r|R)l$",
       [](Metadata& m) { m.Process = "CURL"; }, [](Metadata& m) { m.Process = "curls"; }},
      {"PROCESS-PATH-REGEX,^/usr/,T", RuleType::ProcessPathRegex, "^/usr/",
       [](Metadata& m) { m.ProcessPath = "/usr/bin/curl"; }, [](Metadata& m) { m.ProcessPath = "/opt/usr/x"; }},
      {"PROCESS-NAME-WILDCARD,cu*,T", RuleType::ProcessNameWildcard, "cu*", [](Metadata& m) { m.Process = "curl"; },
       [](Metadata& m) { m.Process = "wget"; }},
      {"PROCESS-PATH-WILDCARD,/usr/*,T", RuleType::ProcessPathWildcard, "/usr/*",
       [](Metadata& m) { m.ProcessPath = "/usr/bin/curl"; }, [](Metadata& m) { m.ProcessPath = "/bin/sh"; }},
      {"MATCH,T", RuleType::MATCH, "", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto [rule, err] = ParseLine(c.line);
    // Fatal, because the rule is dereferenced right below; a failing row therefore stops the rows
    // after it from running.
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(rule->RuleType(), c.kind);
    // The stored payload may differ from the line: Example.com becomes example.com and
    // 2001:DB8::/32 becomes 2001:db8::/32, while Curl keeps its case although it matches curl.
    EXPECT_EQ(rule->Payload(), c.payload);
    EXPECT_EQ(rule->Adapter(), "T");
    EXPECT_TRUE(rule->ProviderNames().empty());
    // Built separately from the miss below, so neither connection carries fields set for the
    // other.
    Metadata hit = Md(c.hit);
    // The helper is empty, so a row has to match from the fields its fill sets, without a lookup.
    const auto r = rule->Match(hit, {});
    EXPECT_TRUE(r.Matched);
    EXPECT_EQ(r.Target, "T");
    // MATCH accepts every connection, so it has no miss to test.
    if (c.kind != RuleType::MATCH) {
      Metadata miss = Md(c.miss);
      EXPECT_FALSE(rule->Match(miss, {}).Matched);
    }
  }
}

TEST(RuleType, Names) {
  // These names are not the tokens used in rule lines: IP-CIDR prints as IPCIDR and SUB-RULE as
  // SubRules. Logic rules use them in their payloads, so changing one also changes those texts.
  EXPECT_EQ(RuleType(RuleType::IPCIDR).String(), "IPCIDR");
  EXPECT_EQ(RuleType(RuleType::SubRules).String(), "SubRules");
  EXPECT_EQ(RuleType(RuleType::NOT).String(), "NOT");
  // A value outside the known kinds must still give a printable name.
  EXPECT_EQ(RuleType(99).String(), "Unknown");
}

}  // namespace
}  // namespace ostrel::rules
