// Log levels: an event passes a threshold when its level is at least the
// threshold; silent lets nothing pass.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/kernel/common/errors/errors.hpp"
#include "core/kernel/constant/enum.hpp"

namespace ostrel::log {

struct LogLevel {
  enum E : std::int32_t { DEBUG = 0, INFO = 1, WARNING = 2, ERROR = 3, SILENT = 4 };
  static constexpr std::string_view kTypeName = "log.LogLevel";
  OSTREL_ENUM_BODY(LogLevel);
  // The text; "unknown" for a value outside the table, never an error.
  std::string AsTextForm() const { return String(); }
  // Lower-cases its input: "debug", "info", "warning", "error" or
  // "silent", else "invalid log-level: " with the text.
  Error SetFromText(std::string_view text);
};

}  // namespace ostrel::log
