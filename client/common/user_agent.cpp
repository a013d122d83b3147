#include "client/common/user_agent.hpp"

#include "client/common/utils.hpp"

namespace talvane {

namespace {
constexpr const char* kProduct = "Darrowby";
// Panels tell the desktop client's platform by this mark.
constexpr const char* kPlatformMark = " Platform/windows";
}  // namespace

std::string DefaultSubscriptionUserAgent() {
  // Appended rather than added: g++ 12 misreads the sum of two literals'
  // strings as reading past the first.
  std::string ua(kProduct);
  ua += kPlatformMark;
  return ua;
}

std::string AppendPlatformToSubscriptionUa(const std::string& text) {
  const std::string t = utils::Trimmed(text);
  if (t.empty()) return t;
  if (t.find(' ') != std::string::npos || t.find("Platform/") != std::string::npos) return t;
  return t + kPlatformMark;
}

std::string ResolveSubscriptionUserAgent(const std::optional<std::string>& setting) {
  std::string t = utils::Trimmed(setting.value_or(""));
  if (t.empty()) t = kProduct;
  return AppendPlatformToSubscriptionUa(t);
}

}  // namespace talvane
