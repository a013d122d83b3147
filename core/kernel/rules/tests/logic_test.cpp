/*
 * Tests the logic rules AND, OR and NOT, and the SUB-RULE rule that hands a connection to a named
 * list of rules. Most tests turn a text line into a rule, run Match on hand-made Metadata and
 * compare the result, or compare the exact error text when the line must be refused. The SubRules
 * fixture adds a shared map of named lists: names are declared, lists are filled with parsed
 * rules, and VerifySubRules looks for loops and missing names before the lists are walked.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/kernel/rules/logic/logic.hpp"
#include "core/kernel/rules/tests/rule_test_util.hpp"

namespace ostrel::rules {
namespace {

using constant::Metadata;
using constant::NetWork;
using constant::RulePtr;
using constant::RuleType;
using testing::ParseLine;

// Port 443 is only a default for cases that don't care about the port; any case with a DST-PORT
// condition should pass its port explicitly.
Metadata ConnMeta(const char* host, NetWork::E network, std::uint16_t port = 443) {
  Metadata m;
  m.Host = host;
  m.NetWork = network;
  m.DstPort = port;
  return m;
}

// Uses EXPECT because a gtest ASSERT cannot be used in a function that returns a value. A failed
// parse is therefore reported but still returns, so callers that dereference the result in a table
// loop check it for null first.
RulePtr MustParse(std::string_view line, const SubRuleMapPtr& subRules = nullptr) {
  auto [rule, err] = ParseLine(line, true, subRules);
  EXPECT_FALSE(err) << line << ": " << err.Text();
  return rule;
}

struct MatchCase {
  Metadata md;
  bool matched;
};

struct LogicCase {
  const char* line;
  std::vector<MatchCase> matches;
};

TEST(Logic, Matching) {
  // Several lines probe the bracket splitter: the OR without a comma between its pairs still
  // yields two sub-rules, blanks around brackets are dropped, and the brackets inside ^(a|b)\.com$
  // belong to the regex and must not start a new sub-rule. The nested rows check that an inner OR,
  // NOT or AND counts as one operand of the outer rule.
  const LogicCase cases[] = {
      {"AND,((DOMAIN,a.com),(NETWORK,UDP)),REJECT",
       {{ConnMeta("a.com", NetWork::UDP), true},
        {ConnMeta("a.com", NetWork::TCP), false},
        {ConnMeta("b.com", NetWork::UDP), false}}},
      {"AND,((NETWORK,TCP),(DST-PORT,8080)),DIRECT",
       {{ConnMeta("x", NetWork::TCP, 8080), true},
        {ConnMeta("x", NetWork::TCP, 8081), false},
        {ConnMeta("x", NetWork::UDP, 8080), false}}},
      {"NOT,((DOMAIN,a.com)),DIRECT",
       {{ConnMeta("a.com", NetWork::TCP), false}, {ConnMeta("b.com", NetWork::TCP), true}}},
      {"OR,((DOMAIN,a.com)(DOMAIN,b.com)),DIRECT",
       {{ConnMeta("a.com", NetWork::TCP), true},
        {ConnMeta("b.com", NetWork::TCP), true},
        {ConnMeta("c.com", NetWork::TCP), false}}},
      {"AND,( (DOMAIN, a.com) ,(NETWORK,UDP) ),DIRECT",
       {{ConnMeta("a.com", NetWork::UDP), true}, {ConnMeta("a.com", NetWork::TCP), false}}},
      {"AND,((DOMAIN-REGEX,^(a|b)\\.com$)),DIRECT",
       {{ConnMeta("b.com", NetWork::TCP), true}, {ConnMeta("c.com", NetWork::TCP), false}}},
      {"AND,((OR,((DOMAIN,a.com),(DOMAIN,b.com))),(NETWORK,TCP)),DIRECT",
       {{ConnMeta("a.com", NetWork::TCP), true},
        {ConnMeta("b.com", NetWork::TCP), true},
        {ConnMeta("b.com", NetWork::UDP), false},
        {ConnMeta("c.com", NetWork::TCP), false}}},
      {"OR,((NOT,((NETWORK,TCP))),(AND,((DOMAIN,a.com),(DST-PORT,80)))),DIRECT",
       {{ConnMeta("z.com", NetWork::UDP), true},
        {ConnMeta("a.com", NetWork::TCP, 80), true},
        {ConnMeta("a.com", NetWork::TCP, 81), false}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    RulePtr rule = MustParse(c.line);
    // Ends the whole test on a null rule, since the loop below would dereference it.
    ASSERT_NE(rule, nullptr);
    // Taken by value, so nothing Match does to the metadata can reach the const table.
    for (auto m : c.matches) {
      SCOPED_TRACE(m.md.Host + " " + m.md.NetWork.String() + " " + std::to_string(m.md.DstPort));
      const auto r = rule->Match(m.md, {});
      EXPECT_EQ(r.Matched, m.matched);
      // The target has a meaning only on a match; then it must be the outer rule's own target,
      // such as REJECT, because the sub-rules have none.
      if (r.Matched) {
        EXPECT_EQ(r.Target, rule->Adapter());
      }
    }
  }
}

TEST(Logic, SubRulesInPayloadOrder) {
  RulePtr rule = MustParse("AND,( (DOMAIN, a.com) ,(NETWORK,UDP) ),DIRECT");
  // Rules() is reached through the concrete Logic type, so the parser has to return an object of
  // that type for AND.
  auto logic = std::dynamic_pointer_cast<logic::Logic>(rule);
  ASSERT_NE(logic, nullptr);
  // Fatal on a wrong count, because the lines below index elements 0 and 1.
  ASSERT_EQ(logic->Rules().size(), 2u);
  EXPECT_EQ(logic->Rules()[0]->RuleType(), RuleType::Domain);
  EXPECT_EQ(logic->Rules()[0]->Payload(), "a.com");
  EXPECT_EQ(logic->Rules()[1]->RuleType(), RuleType::Network);
  // The brackets hold only type and payload, so a sub-rule's adapter stays empty.
  EXPECT_EQ(logic->Rules()[0]->Adapter(), "");
  // Spacing in the line must not show in the payload: both spellings give the same text.
  EXPECT_EQ(rule->Payload(), MustParse("AND,((DOMAIN,a.com),(NETWORK,UDP)),DIRECT")->Payload());
}

// The payload is rebuilt from the parsed sub-rules, not copied from the line. So A.com comes out
// as a.com, UDP as udp, type names take their RuleType spelling, and the no-resolve param
// disappears. A nested rule keeps its type in front, as in (OR,(... || ...)), while the outermost
// rule shows only its operands.
TEST(Logic, CanonicalPayload) {
  const std::pair<const char*, const char*> cases[] = {
      {"AND,((DOMAIN,a.com),(NETWORK,UDP)),REJECT", "((Domain,a.com) && (Network,udp))"},
      {"OR,((DOMAIN,a.com),(NETWORK,UDP)),REJECT", "((Domain,a.com) || (Network,udp))"},
      {"NOT,((DOMAIN-SUFFIX,A.com)),REJECT", "(!(DomainSuffix,a.com))"},
      {"AND,((OR,((DOMAIN,a.com),(DOMAIN,b.com))),(NETWORK,TCP)),DIRECT",
       "((OR,((Domain,a.com) || (Domain,b.com))) && (Network,tcp))"},
      {"AND,((IP-CIDR,10.0.0.0/8,no-resolve),(SRC-IP-CIDR,192.168.0.0/16)),DIRECT",
       "((IPCIDR,10.0.0.0/8) && (SrcIPCIDR,192.168.0.0/16))"},
  };
  for (const auto& [line, payload] : cases) {
    RulePtr rule = MustParse(line);
    ASSERT_NE(rule, nullptr);
    EXPECT_EQ(rule->Payload(), payload) << line;
    EXPECT_EQ(rule->Payload(), payload) << line;  // made once, then kept
  }
}

TEST(Logic, SubRuleParamsReachTheSubRule) {
  // No target inside the brackets: the third piece is a param.
  RulePtr rule = MustParse("AND,((IP-CIDR,10.0.0.0/8,no-resolve)),DIRECT");
  Metadata md;
  // A host without a destination address is the state in which an IP-CIDR rule would ask for a
  // lookup, so a lost no-resolve param would show up as a call.
  md.Host = "example.com";
  int resolves = 0;
  constant::RuleMatchHelper helper;
  helper.ResolveIP = [&] { ++resolves; };
  EXPECT_FALSE(rule->Match(md, helper).Matched);
  EXPECT_EQ(resolves, 0);
}

TEST(Logic, ParseErrors) {
  // Texts are compared in full, so rewording a message means changing this table. In the first row
  // three brackets open and two close, which gives the missing ) error; in the second the surplus
  // closing bracket gives missing '('. Errors raised while building a sub-rule, such as the one
  // for FINAL, come through with the same text as for a top-level line.
  const std::pair<const char*, const char*> cases[] = {
      {"AND,((DOMAIN,a.com),(NETWORK,UDP),REJECT", "format error is missing )"},
      {"OR,((DOMAIN,a.com)),(NETWORK,UDP)),REJECT", "missing '('"},
      {"AND,(DOMAIN,a.com)),(NETWORK,UDP),REJECT", "missing '('"},
      {"AND,DOMAIN,a.com,REJECT", "payload format error"},
      {"AND,(DOMAIN,a.com,REJECT", "payload format error"},
      {"AND,((MATCH)),DIRECT", "unsupported rule type [MATCH] on logic rule"},
      {"AND,((SUB-RULE,(NETWORK,tcp))),DIRECT", "unsupported rule type [SUB-RULE] on logic rule"},
      {"AND,(()),DIRECT", "[] format is error"},
      {"NOT,(DOMAIN,a.com),DIRECT", "not rule must contain one rule"},
      {"NOT,((DOMAIN,a.com),(DOMAIN,b.com)),DIRECT", "not rule must contain one rule"},
      {"AND,((DOMAIN)),DIRECT", "missing subsequent parameters: DOMAIN"},
      {"AND,((FINAL,x)),DIRECT", "unsupported rule type: FINAL"},
      {"OR,((AND,((DOMAIN,a.com),(NETWORK,UDP)),(DOMAIN,b.com)),DIRECT", "format error is missing )"},
      // One pair of brackets too few would give an AND that matches every
      // connection and an OR that matches none.
      {"AND,(DOMAIN,a.com),REJECT", "and rule must contain at least one rule"},
      {"OR,(DOMAIN,a.com),REJECT", "or rule must contain at least one rule"},
      {"AND,(),REJECT", "and rule must contain at least one rule"},
  };
  for (const auto& [line, text] : cases) {
    SCOPED_TRACE(line);
    auto [rule, err] = ParseLine(line);
    EXPECT_EQ(rule, nullptr);
    EXPECT_EQ(err.Text(), text);
  }
}

TEST(Logic, UnbalancedNeverMatchesEverything) {
  // Every way of dropping one bracket from a valid rule fails to parse or
  // still tests the domain.
  const std::string line = "AND,((DOMAIN,a.com),(NETWORK,TCP)),DIRECT";
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (line[i] != '(' && line[i] != ')') continue;
    // Cuts out only the bracket at i, so each round tests a line with exactly one bracket too few.
    const std::string broken = line.substr(0, i) + line.substr(i + 1);
    SCOPED_TRACE(broken);
    auto [rule, err] = ParseLine(broken);
    // Refusing the line is one of the two accepted outcomes.
    if (err) continue;
    // Chosen to fail DOMAIN,a.com but pass NETWORK,TCP. If the parser dropped the domain part and
    // kept the rest, this connection would match and expose it.
    Metadata other = ConnMeta("b.com", NetWork::TCP);
    EXPECT_FALSE(rule->Match(other, {}).Matched);
  }
}

TEST(Logic, DeepNestingIsRefused) {
  std::string payload = "(DOMAIN,a.com)";
  // Each round wraps the payload in one more NOT: (DOMAIN,a.com) becomes (NOT,((DOMAIN,a.com))),
  // and so on for 100 levels.
  for (int i = 0; i < 100; ++i) payload = "(NOT,(" + payload + "))";
  auto [rule, err] = ParseLine("AND,(" + payload + "),DIRECT");
  EXPECT_EQ(rule, nullptr);
  // The text is left open, and so is the exact limit: any depth limit that accepts the three
  // nested NOTs below and refuses 100 passes this test.
  EXPECT_TRUE(err);
  // A few levels are fine.
  EXPECT_NE(MustParse("NOT,((NOT,((NOT,((DOMAIN,a.com)))))),DIRECT"), nullptr);
}

TEST(Logic, ProviderNamesOfSubRules) {
  RulePtr rule = MustParse("AND,((DOMAIN,a.com),(NETWORK,UDP)),REJECT");
  EXPECT_TRUE(rule->ProviderNames().empty());
}

// Sub-rule lists, built as the configuration loader does: every list
// exists (empty) before the lists are parsed, so they may name each other.
class SubRules : public ::testing::Test {
 protected:
  // Appends to the list in place. A SUB-RULE line may be parsed while the list it names is still
  // empty, as outer is before inner in NestedListsAndMissingList, so rules must see entries that
  // are added later.
  void Add(const std::string& name, const std::vector<std::string>& lines) {
    auto& list = (*map_)[name];
    for (const auto& line : lines) list.push_back(MustParse(line, map_));
  }
  void Declare(std::initializer_list<const char*> names) {
    // The index operator creates the empty list as a side effect; nothing is stored here beyond
    // the name.
    for (const char* n : names) (*map_)[n];
  }

  // Shared with the rules parsed against it. gtest builds a new fixture for each test, so lists
  // never leak from one test to the next.
  std::shared_ptr<SubRuleMap> map_ = std::make_shared<SubRuleMap>();
};

TEST_F(SubRules, PassRuleTargetsContinueTheWalk) {
  Declare({"web"});
  // For a.com the first line matches but its target PASS-RULE is not a final answer, so the walk
  // moves on and the suffix line gives proxy1.
  Add("web", {"DOMAIN,a.com,PASS-RULE", "DOMAIN-SUFFIX,com,proxy1"});
  ASSERT_FALSE(logic::VerifySubRules(*map_));
  const std::vector<RulePtr> top = {MustParse("SUB-RULE,(NETWORK,tcp),web", map_), MustParse("MATCH,final")};

  // Plays the part of the top-level rule loop: the first rule that matches decides the target. The
  // metadata is a copy, so each walk starts fresh.
  auto walk = [&](Metadata md, const constant::RuleMatchHelper& helper = {}) {
    for (const auto& rule : top) {
      auto r = rule->Match(md, helper);
      if (r.Matched) return r.Target;
    }
    return std::string("none");
  };
  EXPECT_EQ(walk(ConnMeta("a.com", NetWork::TCP)), "proxy1");
  // UDP fails the SUB-RULE condition, so the list is not consulted and MATCH answers.
  EXPECT_EQ(walk(ConnMeta("a.com", NetWork::UDP)), "final");
  // The condition matches but nothing in the list does: on to the next rule.
  EXPECT_EQ(walk(ConnMeta("a.org", NetWork::TCP)), "final");

  EXPECT_EQ(top[0]->RuleType(), RuleType::SubRules);
  // Unlike AND, OR and NOT, the condition is kept as written in the line, not in canonical form.
  EXPECT_EQ(top[0]->Payload(), "(NETWORK,tcp)");
  // The adapter is the list's name, whereas the target returned by Match comes from the rule in
  // the list that matched.
  EXPECT_EQ(top[0]->Adapter(), "web");
}

TEST_F(SubRules, HelperDecidesPassRuleOutbounds) {
  Declare({"web"});
  Add("web", {"DOMAIN,a.com,my-pass", "MATCH,proxy2"});
  RulePtr rule = MustParse("SUB-RULE,(DOMAIN-SUFFIX,com),web", map_);
  constant::RuleMatchHelper helper;
  // Marks my-pass as a target to skip, as PASS-RULE is without any helper.
  helper.CheckPassRule = [](std::string_view target) { return target == "my-pass"; };
  Metadata md = ConnMeta("a.com", NetWork::TCP);
  EXPECT_EQ(rule->Match(md, helper).Target, "proxy2");
  // With no callback set, my-pass is an ordinary target and ends the walk.
  EXPECT_EQ(rule->Match(md, {}).Target, "my-pass");
}

TEST_F(SubRules, NestedListsAndMissingList) {
  Declare({"outer", "inner"});
  Add("outer", {"SUB-RULE,(DST-PORT,443),inner", "DOMAIN,a.com,outer-proxy"});
  Add("inner", {"DOMAIN,b.com,inner-proxy"});
  ASSERT_FALSE(logic::VerifySubRules(*map_));
  RulePtr rule = MustParse("SUB-RULE,(NETWORK,tcp),outer", map_);
  // Passes tcp into outer, then port 443 into inner, where DOMAIN,b.com decides.
  Metadata b = ConnMeta("b.com", NetWork::TCP, 443);
  EXPECT_EQ(rule->Match(b, {}).Target, "inner-proxy");
  // inner has nothing for a.com, so the walk goes on in outer.
  Metadata a = ConnMeta("a.com", NetWork::TCP, 443);
  EXPECT_EQ(rule->Match(a, {}).Target, "outer-proxy");

  // An unknown list name is no parse error, and matching treats it as an empty list;
  // VerifySubRules is what reports it.
  RulePtr missing = MustParse("SUB-RULE,(NETWORK,tcp),nope", map_);
  EXPECT_FALSE(missing->Match(a, {}).Matched);
  // Without a map SUB-RULE walks nothing.
  RulePtr noMap = MustParse("SUB-RULE,(NETWORK,tcp),outer");
  EXPECT_FALSE(noMap->Match(a, {}).Matched);
  // Walks a list directly by name, with no SUB-RULE condition in front.
  EXPECT_EQ(logic::MatchSubRules(a, "outer", *map_, {}).Target, "outer-proxy");
}

TEST_F(SubRules, ConditionErrors) {
  // The condition must be exactly one bracketed rule. Two pairs side by side count as two even
  // without a comma, and a bare NETWORK counts as none.
  const std::pair<const char*, const char*> cases[] = {
      {"SUB-RULE,(NETWORK,tcp)(DST-PORT,1),web", "Sub-Rule rule must contain one rule"},
      {"SUB-RULE,NETWORK,tcp,web", "Sub-Rule rule must contain one rule"},
      {"SUB-RULE,(MATCH),web", "unsupported rule type [MATCH] on logic rule"},
      {"SUB-RULE,(NETWORK,tcp,web", "format error is missing )"},
  };
  for (const auto& [line, text] : cases) {
    SCOPED_TRACE(line);
    auto [rule, err] = ParseLine(line, true, map_);
    EXPECT_EQ(rule, nullptr);
    EXPECT_EQ(err.Text(), text);
  }
}

TEST_F(SubRules, LoopsAreRefused) {
  Declare({"a", "b", "c"});
  Add("a", {"DOMAIN,x.com,DIRECT", "SUB-RULE,(NETWORK,tcp),b"});
  // The conditions tcp and udp can't both hold for one connection, yet the loop is refused: the
  // check follows list names and ignores conditions.
  Add("b", {"SUB-RULE,(NETWORK,udp),c"});
  Add("c", {"SUB-RULE,(DST-PORT,53),a"});
  // The path starts at the list being checked and ends where a name repeats. Starting at b would
  // report b->c->a->b instead, so a has to be checked first.
  EXPECT_EQ(logic::VerifySubRules(*map_).Text(), "sub-rule error: circular references [a->b->c->a]");
  // The last argument is the path walked so far, here just the starting list.
  EXPECT_EQ(logic::VerifySubRuleCircularReferences("b", *map_, {"b"}).Text(),
            "sub-rule error: circular references [b->c->a->b]");
}

TEST_F(SubRules, SelfLoopIsRefused) {
  Declare({"self"});
  Add("self", {"SUB-RULE,(NETWORK,tcp),self"});
  EXPECT_EQ(logic::VerifySubRules(*map_).Text(), "sub-rule error: circular references [self->self]");
}

TEST_F(SubRules, MissingListIsRefused) {
  Declare({"a"});
  Add("a", {"DOMAIN,x.com,DIRECT", "SUB-RULE,(NETWORK,tcp),ghost"});
  // The index counts from 0 over all lines of the list: DOMAIN is 0, so the SUB-RULE line is 1.
  EXPECT_EQ(logic::VerifySubRules(*map_).Text(), "sub-rule[1:a] error: [ghost] not found");
}

// c is reached twice, through a->c and a->b->c, but never from itself. A check that refused any
// name seen before, not just names on the current path, would fail here.
TEST_F(SubRules, SharedListsAreNoLoop) {
  Declare({"a", "b", "c"});
  Add("a", {"SUB-RULE,(NETWORK,tcp),b", "SUB-RULE,(NETWORK,udp),c"});
  Add("b", {"SUB-RULE,(DST-PORT,1),c"});
  Add("c", {"MATCH,DIRECT"});
  EXPECT_FALSE(logic::VerifySubRules(*map_));
}

}  // namespace
}  // namespace ostrel::rules
