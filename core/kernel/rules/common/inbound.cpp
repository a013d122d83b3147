/*
 * Tests how a connection came in (listener name, user or inbound type) and its network. The list
 * kinds are split, trimmed and checked once in their factories, so Match only searches a ready
 * vector. Each factory fills the private fields of an empty rule as a friend and hands it out only
 * after the whole text has been accepted.
 */
#include "core/kernel/rules/common/inbound.hpp"

#include <algorithm>

namespace ostrel::rules::common {

namespace {

// The "/"-separated items, trimmed; an empty one fails with `empty`.
Error SplitItems(std::string_view text, std::string_view empty, std::vector<std::string>& out) {
  for (std::string_view item : Split(text, '/')) {
    item = TrimSpace(item);
    // One empty item refuses the whole text, so "a//b" fails at its second item. Items already
    // read stay in `out`, which callers drop on failure.
    if (item.empty()) return Error::New(std::string(empty));
    out.emplace_back(item);
  }
  return Error();
}

// An exact search: letter case counts for names and users, unlike the types below.
bool ContainsEntry(const std::vector<std::string>& list, std::string_view v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

}  // namespace

errors::Result<std::shared_ptr<InName>> NewInName(std::string_view text, std::string adapter) {
  auto rule = std::make_shared<InName>();
  if (Error err = SplitItems(text, "in name couldn't be empty", rule->names_)) return {nullptr, err};
  rule->adapter_ = std::move(adapter);
  // The payload keeps the text as written, spaces included, while names_ holds the trimmed items:
  // "a / b" is stored whole but searched as "a" and "b".
  rule->payload_ = std::string(text);
  return {std::move(rule), Error()};
}

RuleMatch InName::Match(Metadata& metadata, const RuleMatchHelper&) {
  return Result(ContainsEntry(names_, metadata.InName), adapter_);
}

errors::Result<std::shared_ptr<InUser>> NewInUser(std::string_view text, std::string adapter) {
  auto rule = std::make_shared<InUser>();
  if (Error err = SplitItems(text, "in user couldn't be empty", rule->users_)) return {nullptr, err};
  rule->adapter_ = std::move(adapter);
  rule->payload_ = std::string(text);
  return {std::move(rule), Error()};
}

RuleMatch InUser::Match(Metadata& metadata, const RuleMatchHelper&) {
  return Result(ContainsEntry(users_, metadata.InUser), adapter_);
}

errors::Result<std::shared_ptr<InType>> NewInType(std::string_view text, std::string adapter) {
  std::vector<std::string> items;
  if (Error err = SplitItems(text, "in type couldn't be empty", items)) return {nullptr, err};
  auto rule = std::make_shared<InType>();
  for (const auto& item : items) {
    const std::string name = Upper(item);
    // Handled before ParseType because one item yields two types: "socks/http" adds SOCKS4 and
    // SOCKS5, then whatever ParseType reads from "HTTP".
    if (name == "SOCKS") {
      rule->types_.push_back(constant::Type::SOCKS4);
      rule->types_.push_back(constant::Type::SOCKS5);
      continue;
    }
    auto [t, err] = constant::ParseType(name);
    // One unknown item fails the rule, even when the items before it were valid.
    if (err) return {nullptr, err};
    rule->types_.push_back(t);
  }
  rule->adapter_ = std::move(adapter);
  // Built from the whole text, so "SOCKS" is shown as written and not as the two types it stands
  // for.
  rule->payload_ = Upper(text);
  return {std::move(rule), Error()};
}

RuleMatch InType::Match(Metadata& metadata, const RuleMatchHelper&) {
  const bool matched = std::any_of(types_.begin(), types_.end(),
                                   [&](constant::Type t) { return t.Int() == metadata.Type.Int(); });
  return Result(matched, adapter_);
}

errors::Result<std::shared_ptr<NetworkType>> NewNetworkType(std::string_view text, std::string adapter) {
  // Letter case is ignored but nothing is trimmed, so " tcp" is refused.
  const std::string upper = Upper(text);
  auto rule = std::make_shared<NetworkType>();
  if (upper == "TCP") {
    rule->network_ = constant::NetWork::TCP;
  } else if (upper == "UDP") {
    rule->network_ = constant::NetWork::UDP;
  } else {
    return {nullptr, Error::New("unsupported network type, only TCP/UDP")};
  }
  rule->adapter_ = std::move(adapter);
  return {std::move(rule), Error()};
}

RuleMatch NetworkType::Match(Metadata& metadata, const RuleMatchHelper&) {
  return Result(metadata.NetWork.Int() == network_.Int(), adapter_);
}

}  // namespace ostrel::rules::common
