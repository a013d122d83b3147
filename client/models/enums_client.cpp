/*
 * Maps codes, texts and widths to enumeration members by plain comparison, and lists members by
 * walking the EnumInfo tables, so the lists follow the tables. The two parsers answer unknown
 * input with nullopt.
 */
#include "client/models/enums_client.hpp"

namespace talvane {

std::optional<ResultType> ResultTypeFromCode(const Json& code) {
  if (code.is_null()) return ResultType::kSuccess;
  // A text such as "0" or a fraction is refused here, before get could convert it.
  if (!code.is_number_integer()) return std::nullopt;
  auto v = code.get<int64_t>();
  if (v == 0) return ResultType::kSuccess;
  if (v == -1) return ResultType::kError;
  return std::nullopt;
}

SupportPlatform CurrentPlatform() { return SupportPlatform::kWindows; }

std::vector<std::string_view> GroupTypeValueList() {
  std::vector<std::string_view> out;
  for (const auto& e : EnumInfo<GroupType>::kEntries) out.push_back(e.name);
  return out;
}

std::optional<GroupType> GetGroupType(std::string_view text) {
  for (const auto& e : EnumInfo<GroupType>::kEntries)
    if (e.name == text) return e.value;
  return std::nullopt;
}

std::vector<RuleAction> AddedRuleActions() {
  std::vector<RuleAction> out;
  // The test names what is left out, so a new action is listed unless it is added here.
  for (const auto& e : EnumInfo<RuleAction>::kEntries)
    if (e.value != RuleAction::kMatch && e.value != RuleAction::kRuleSet && e.value != RuleAction::kSubRule)
      out.push_back(e.value);
  return out;
}

ViewMode ViewModeForWidth(double width) {
  // Bounds are inclusive: 840 is laptop, 840.5 desktop.
  if (width <= 600) return ViewMode::kMobile;
  if (width <= 840) return ViewMode::kLaptop;
  return ViewMode::kDesktop;
}

}  // namespace talvane
