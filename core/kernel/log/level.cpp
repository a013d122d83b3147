#include "core/kernel/log/level.hpp"

#include <array>

namespace ostrel::log {

namespace {
constexpr std::array<std::string_view, 5> kLevels = {"debug", "info", "warning", "error", "silent"};
}

std::string LogLevel::String() const { return std::string(constant::EnumText(v, kLevels, "unknown")); }

Error LogLevel::SetFromText(std::string_view text) {
  std::string l = constant::ToLower(text);
  for (std::size_t i = 0; i < kLevels.size(); ++i) {
    if (l == kLevels[i]) {
      v = static_cast<std::int32_t>(i);
      return {};
    }
  }
  // The refused text is named, so a wrong word is easy to find in a profile.
  return Error::New("invalid log-level: " + std::string(text));
}

}  // namespace ostrel::log
