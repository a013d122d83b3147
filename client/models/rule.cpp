/*
 * Converts rules between their comma-separated text and the Rule record, and supplies the ids,
 * order keys and link keys that lists of rules are kept by. Parse and RawValue mirror each other:
 * both take the action's spelling from RuleActionWord and both choose between two fields for
 * payload and target by the action. A change to one side of that format therefore needs the same
 * change on the other.
 */
#include "client/models/rule.hpp"

#include <algorithm>
#include <cctype>

#include "client/common/ids.hpp"
#include "client/common/utils.hpp"

namespace talvane {

std::optional<GroupType> ParseGroupType(std::string_view text) {
  std::string t(text);
  // The cast to unsigned char matters, since std::tolower is undefined for negative values other
  // than EOF.
  std::transform(t.begin(), t.end(), t.begin(), [](unsigned char c) { return std::tolower(c); });
  if (t == "url-test" || t == "urltest") return GroupType::kURLTest;
  if (t == "select" || t == "selector") return GroupType::kSelector;
  if (t == "fallback") return GroupType::kFallback;
  if (t == "load-balance" || t == "loadbalance") return GroupType::kLoadBalance;
  if (t == "relay") return GroupType::kRelay;
  return std::nullopt;
}

std::string RuleActionWord(RuleAction a) {
  std::string w(EnumName(a));
  std::replace(w.begin(), w.end(), '_', '-');
  return w;
}

// Decides whether RawValue writes the src and no-resolve flags; for other actions they stay in the
// record but are left out of the text.
bool RuleActionHasOptions(RuleAction a) {
  switch (a) {
    case RuleAction::kGeoip:
    case RuleAction::kIpAsn:
    case RuleAction::kSrcIpAsn:
    case RuleAction::kIpCidr:
    case RuleAction::kIpCidr6:
    case RuleAction::kIpSuffix:
    case RuleAction::kRuleSet:
      return true;
    default:
      return false;
  }
}

std::string Rule::RawValue() const {
  std::vector<std::string> parts;
  parts.push_back(RuleActionWord(ruleAction));
  // A rule set names its provider in place of a payload, and a sub-rule names that rule in place
  // of a target. An absent value is skipped without leaving an empty place between commas.
  const auto& payload = ruleAction == RuleAction::kRuleSet ? ruleProvider : content;
  if (payload) parts.push_back(*payload);
  const auto& target = ruleAction == RuleAction::kSubRule ? subRule : ruleTarget;
  if (target) parts.push_back(*target);
  if (RuleActionHasOptions(ruleAction)) {
    if (src) parts.push_back("src");
    if (noResolve) parts.push_back("no-resolve");
  }
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += ',';
    out += parts[i];
  }
  return out;
}

Rule Rule::Parse(const std::string& text, std::optional<int64_t> id) {
  Rule r;
  r.id = snowflake().BuildId(id);
  // Empty text is accepted as the start of a new rule, while text with fewer than two fields
  // throws below.
  if (text.empty()) {
    r.ruleTarget = "DIRECT";
    return r;
  }
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    size_t comma = text.find(',', start);
    parts.push_back(text.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  std::vector<std::string> fields;
  for (const auto& p : parts) {
    const std::string t = utils::AsciiTrimmed(p);
    // Options are taken out so that the last field is the target: "GEOIP,cn,DIRECT,no-resolve"
    // leaves GEOIP, cn and DIRECT.
    if (p.empty() || t == "src" || t == "no-resolve") continue;
    fields.push_back(t);
  }
  for (const auto& p : parts) {
    if (p == "src") r.src = true;
    if (p == "no-resolve") r.noResolve = true;
  }
  if (fields.size() < 2) throw ReadError("not a rule: " + text);
  for (const auto& e : EnumInfo<RuleAction>::kEntries)
    if (RuleActionWord(e.value) == fields[0]) {
      r.ruleAction = e.value;
      break;
    }
  if (r.ruleAction == RuleAction::kSubRule)
    r.subRule = fields.back();
  else
    r.ruleTarget = fields.back();
  // Two fields are an action and its target ("MATCH,DIRECT"): no payload,
  // so the text writes back as it was read.
  if (fields.size() == 2) return r;
  if (r.ruleAction == RuleAction::kRuleSet)
    r.ruleProvider = fields[1];
  else
    r.content = fields[1];
  return r;
}

Rule AutoOrder(const Rule& rule, const std::optional<std::string>& firstKey) {
  if (rule.order && !rule.order->empty()) return rule;
  // With no lower bound the new key sorts before firstKey, which places the rule at the front; a
  // rule that already has a key keeps it.
  return With(rule, &Rule::order, std::optional<std::string>(indexing::GenerateKeyBetween(std::nullopt, firstKey)));
}

std::vector<Rule> CopyAndPut(const std::vector<Rule>& rules, const Rule& rule) {
  std::vector<Rule> out = rules;
  // A rule with a known id is replaced where it stands, and a new one goes to the front, matching
  // the key AutoOrder gives.
  auto it = std::find_if(out.begin(), out.end(), [&](const Rule& r) { return r.id == rule.id; });
  if (it != out.end())
    *it = rule;
  else
    out.insert(out.begin(), rule);
  return out;
}

void ProxyGroup::AfterRead(ProxyGroup& g, const Json& j) {
  auto it = j.find("id");
  // A group read without an id, or with a null one, gets a fresh id, so it can be told apart from
  // others.
  if (it == j.end() || it->is_null()) g.id = snowflake().Id();
}

std::string ProfileRuleLink::Key() const {
  std::string k;
  // Absent parts leave no separator: rule 7 alone gives "7" and under profile 5 gives "5_7", with
  // the scene's name added after another underscore. The same rule can so be linked once per
  // profile and scene.
  if (profileId) k = std::to_string(*profileId) + "_";
  k += std::to_string(ruleId);
  if (scene) {
    k += "_";
    k += EnumName(*scene);
  }
  return k;
}

}  // namespace talvane
