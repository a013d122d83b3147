/*
 * Parses and evaluates rules built from other rules: AND, OR, NOT and SUB-RULE. parsePayload cuts
 * a bracketed payload into its top-level pieces and hands each to the parse callback, which may
 * come back here for nested logic; the constructors then check the number of pieces. Match
 * combines the sub-rules' answers, and a SUB-RULE whose condition matches goes on to walk a named
 * list through MatchSubRules. Such lists may lead to further lists, so VerifySubRules has to pass
 * before matching, or the walk might not end.
 */
#include "core/kernel/rules/logic/logic.hpp"

#include <algorithm>

#include "core/kernel/common/errors/format.hpp"

namespace ostrel::rules::logic {

errors::Result<std::shared_ptr<Logic>> NewLogic(std::string_view payload, std::string adapter,
                                                  constant::RuleType type, const ParseRuleFunc& parse);

namespace {

// Bracket nesting allowed in a payload. Each nested logic rule is parsed by
// a nested call, so unbounded nesting in a downloaded rule set would run the
// stack out.
constexpr std::size_t kMaxNesting = 64;

struct Range {
  std::size_t start;
  std::size_t end;
  // start and end lie strictly inside this pair.
  bool containRange(std::size_t s, std::size_t e) const { return start < s && e < end; }
};

// Splits a payload into its outermost rules, in written order. For "((A,x),(AND,((B,y),(C,z))))"
// it parses "A,x" and "AND,((B,y),(C,z))"; the pairs around B and C are left to the nested parse.
// The first error ends the parse and no rules are returned.
errors::Result<std::vector<RulePtr>> parsePayload(std::string_view payload, const ParseRuleFunc& parse) {
  if (payload.size() < 2 || payload.front() != '(' || payload.back() != ')')
    return {{}, Error::New("payload format error")};

  // Brackets are ASCII, and no byte of a multi-byte UTF-8 sequence is, so a
  // byte scan gives the same pairs as a scan by characters.
  std::vector<std::size_t> stack;
  std::vector<Range> ranges;
  for (std::size_t i = 0; i < payload.size(); ++i) {
    if (payload[i] == '(') {
      stack.push_back(i);
      // The payload's outer pair counts too, so the 65th open bracket fails.
      if (stack.size() > kMaxNesting) return {{}, Error::New("payload format error: nested too deep")};
    } else if (payload[i] == ')') {
      if (stack.empty()) return {{}, Error::New("missing '('")};
      ranges.push_back({stack.back(), i});
      stack.pop_back();
    }
  }
  if (!stack.empty()) return {{}, Error::New("format error is missing )")};
  // Pairs are recorded when they close, inner before outer. Sorted by start, an enclosing pair
  // comes before what it holds, so the check below need only look at pairs already kept.
  std::sort(ranges.begin(), ranges.end(), [](const Range& a, const Range& b) { return a.start < b.start; });

  std::vector<Range> kept;
  for (const Range& r : ranges) {
    // The pair around the whole payload is no rule; if it were kept, every other pair would count
    // as inside it.
    if (r.start == 0 && r.end == payload.size() - 1) continue;
    const bool inside = std::any_of(kept.begin(), kept.end(), [&](const Range& k) { return k.containRange(r.start, r.end); });
    if (!inside) kept.push_back(r);
  }

  std::vector<RulePtr> rules;
  for (const Range& r : kept) {
    const std::string_view text = payload.substr(r.start + 1, r.end - r.start - 1);
    const common::RuleParts parts = common::ParseRulePayload(text, false);
    if (parts.Type.empty()) return {{}, Errorf("[%s] format is error", text)};
    if (parts.Type == "MATCH" || parts.Type == "SUB-RULE")
      return {{}, Errorf("unsupported rule type [%s] on logic rule", parts.Type)};
    // Sub-rules get an empty adapter and no sub-rule map. The target a connection gets is the
    // logic rule's own adapter_.
    auto [rule, err] = parse(parts.Type, parts.Payload, "", parts.Params, nullptr);
    if (err) return {{}, err};
    rules.push_back(std::move(rule));
  }
  return {std::move(rules), Error()};
}

}  // namespace

errors::Result<std::shared_ptr<Logic>> NewLogic(std::string_view payload, std::string adapter,
                                                  constant::RuleType type, const ParseRuleFunc& parse) {
  auto [rules, err] = parsePayload(payload, parse);
  if (err) return {nullptr, err};
  // An AND without sub-rules would match every connection, and an OR none:
  // both come from a payload written with one pair of brackets too few.
  if (rules.empty() && type == constant::RuleType::AND) return {nullptr, Error::New("and rule must contain at least one rule")};
  if (rules.empty() && type == constant::RuleType::OR) return {nullptr, Error::New("or rule must contain at least one rule")};
  // Match and Payload read rules_.front() for NOT, so exactly one rule must be there.
  if (type == constant::RuleType::NOT && rules.size() != 1) return {nullptr, Error::New("not rule must contain one rule")};
  auto logic = std::make_shared<Logic>();
  logic->payload_ = std::string(payload);
  logic->adapter_ = std::move(adapter);
  logic->ruleType_ = type;
  logic->rules_ = std::move(rules);
  return {std::move(logic), Error()};
}

errors::Result<std::shared_ptr<Logic>> NewAND(std::string_view payload, std::string adapter,
                                                const ParseRuleFunc& parse) {
  return NewLogic(payload, std::move(adapter), constant::RuleType::AND, parse);
}

errors::Result<std::shared_ptr<Logic>> NewOR(std::string_view payload, std::string adapter,
                                               const ParseRuleFunc& parse) {
  return NewLogic(payload, std::move(adapter), constant::RuleType::OR, parse);
}

errors::Result<std::shared_ptr<Logic>> NewNOT(std::string_view payload, std::string adapter,
                                                const ParseRuleFunc& parse) {
  return NewLogic(payload, std::move(adapter), constant::RuleType::NOT, parse);
}

// The payload is one condition in its own brackets, such as "(A,x)". Wrapped as "((A,x))" it has
// the outer pair parsePayload expects and yields one rule; a bare "A,x" becomes "(A,x)", yields
// none and is refused.
errors::Result<std::shared_ptr<Logic>> NewSubRule(std::string_view payload, std::string listName,
                                                    const SubRuleMapPtr& subRules, const ParseRuleFunc& parse) {
  std::string wrapped;
  wrapped.reserve(payload.size() + 2);
  wrapped.push_back('(');
  wrapped.append(payload);
  wrapped.push_back(')');
  auto [rules, err] = parsePayload(wrapped, parse);
  if (err) return {nullptr, err};
  if (rules.size() != 1) return {nullptr, Error::New("Sub-Rule rule must contain one rule")};
  auto logic = std::make_shared<Logic>();
  logic->payload_ = std::string(payload);
  // For this kind adapter_ holds the name of the list to walk, not a target: Match looks it up,
  // and the circular check follows it through Adapter().
  logic->adapter_ = std::move(listName);
  logic->ruleType_ = constant::RuleType::SubRules;
  logic->rules_ = std::move(rules);
  logic->subRules_ = subRules;
  return {std::move(logic), Error()};
}

// Sub-rules are asked in written order and the loops stop at the first answer that settles the
// result, so later ones, and any lookups they would start, are skipped.
RuleMatch Logic::Match(Metadata& metadata, const RuleMatchHelper& helper) {
  switch (ruleType_) {
    case constant::RuleType::AND:
      for (const auto& r : rules_)
        if (!r->Match(metadata, helper).Matched) return {false, adapter_};
      return {true, adapter_};
    case constant::RuleType::OR:
      for (const auto& r : rules_)
        if (r->Match(metadata, helper).Matched) return {true, adapter_};
      return {false, {}};
    case constant::RuleType::NOT:
      if (!rules_.front()->Match(metadata, helper).Matched) return {true, adapter_};
      return {false, {}};
    case constant::RuleType::SubRules: {
      if (!rules_.front()->Match(metadata, helper).Matched) return {false, {}};
      // The rule holds the map weakly, since it may itself sit in a list of that map and would
      // otherwise keep it alive. Once the map is gone the rule does not match.
      const auto subRules = subRules_.lock();
      if (!subRules) return {false, {}};
      return MatchSubRules(metadata, adapter_, *subRules, helper);
    }
    default:
      return {false, {}};
  }
}

std::string Logic::Payload() const {
  // Built on first use and kept, and call_once lets several threads ask at the same time. An AND
  // of two rules reads "((A,x) && (B,y))", a NOT "(!(A,x))"; nested logic rules add their own text
  // through Payload. A SUB-RULE gives its payload as written.
  std::call_once(payloadOnce_, [this] {
    std::string_view join;
    if (ruleType_ == constant::RuleType::AND) join = " && ";
    if (ruleType_ == constant::RuleType::OR) join = " || ";
    if (ruleType_ == constant::RuleType::AND || ruleType_ == constant::RuleType::OR) {
      std::string s = "(";
      for (std::size_t i = 0; i < rules_.size(); ++i) {
        if (i) s += join;
        s += Sprintf("(%s,%s)", rules_[i]->RuleType().String(), rules_[i]->Payload());
      }
      canonical_ = s + ")";
    } else if (ruleType_ == constant::RuleType::NOT) {
      canonical_ = Sprintf("(!(%s,%s))", rules_.front()->RuleType().String(), rules_.front()->Payload());
    } else {
      canonical_ = payload_;
    }
  });
  return canonical_;
}

// Collects names from nested rules by recursion, duplicates kept. For a SUB-RULE this covers the
// condition, not the rules of the named list.
std::vector<std::string> Logic::ProviderNames() const {
  std::vector<std::string> names;
  for (const auto& r : rules_) {
    auto sub = r->ProviderNames();
    names.insert(names.end(), std::make_move_iterator(sub.begin()), std::make_move_iterator(sub.end()));
  }
  return names;
}

RuleMatch MatchSubRules(Metadata& metadata, std::string_view name, const SubRuleMap& subRules,
                        const RuleMatchHelper& helper) {
  const auto it = subRules.find(name);
  if (it == subRules.end()) return {false, {}};
  for (const auto& rule : it->second) {
    // A nested SUB-RULE answers with the result of walking its own list.
    RuleMatch r = rule->Match(metadata, helper);
    if (!r.Matched) continue;
    // A match that points at a pass target does not end the list; the next rule is asked. The
    // callback may be unset, so it is tested first.
    if (r.Target == "PASS-RULE" || (helper.CheckPassRule && helper.CheckPassRule(r.Target))) continue;
    return r;
  }
  // An unknown list or one without a result is a plain miss, so the caller can go on with its own
  // next rule.
  return {false, {}};
}

// Follows SUB-RULE targets depth first. path holds the list names from the starting list down to
// name, so a target already in it closes a cycle: with a pointing to b and b to a, the error shows
// "a->b->a".
Error VerifySubRuleCircularReferences(std::string_view name, const SubRuleMap& subRules,
                                      std::vector<std::string> path) {
  const auto it = subRules.find(name);
  if (it == subRules.end()) return Error();
  const auto& list = it->second;
  for (std::size_t i = 0; i < list.size(); ++i) {
    // Looking at the list's own rules is enough, because parsePayload refuses a SUB-RULE inside a
    // logic rule.
    if (list[i]->RuleType() != constant::RuleType::SubRules) continue;
    const std::string target = list[i]->Adapter();
    if (subRules.find(target) == subRules.end())
      return Errorf("sub-rule[%d:%s] error: [%s] not found", i, name, target);
    if (std::find(path.begin(), path.end(), target) != path.end()) {
      std::string chain;
      for (const auto& p : path) chain += p + "->";
      return Errorf("sub-rule error: circular references [%s]", chain + target);
    }
    // Each branch gets its own copy, so two rules that lead to the same list are not taken for a
    // cycle.
    std::vector<std::string> next = path;
    next.push_back(target);
    if (Error err = VerifySubRuleCircularReferences(target, subRules, std::move(next))) return err;
  }
  return Error();
}

Error VerifySubRules(const SubRuleMap& subRules) {
  // Every list is a starting point, as some may not be reachable from the others. Its own name
  // opens the path, so a list that points at itself is caught.
  for (const auto& [name, list] : subRules)
    if (Error err = VerifySubRuleCircularReferences(name, subRules, {name})) return err;
  return Error();
}

}  // namespace ostrel::rules::logic
