// The routing mode and the owning-process lookup mode, with the text forms
// the configuration reads (case-insensitive) and writes (lower case).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/kernel/common/errors/errors.hpp"
#include "core/kernel/constant/enum.hpp"

namespace ostrel::constant {

struct TunnelMode {
  enum E : std::int32_t { Global = 0, Rule = 1, Direct = 2 };
  static constexpr std::string_view kTypeName = "tunnel.TunnelMode";
  OSTREL_ENUM_BODY(TunnelMode);
  std::string AsTextForm() const { return String(); }
  // "global", "rule" or "direct" in any case, else "invalid mode".
  Error SetFromText(std::string_view text);
};

struct FindProcessMode {
  enum E : std::int32_t { FindProcessStrict = 0, FindProcessAlways = 1, FindProcessOff = 2 };
  static constexpr std::string_view kTypeName = "constant.FindProcessMode";
  OSTREL_ENUM_BODY(FindProcessMode);
  std::string AsTextForm() const { return String(); }
  // "always", "strict" or "off" in any case, else
  // "invalid find process mode".
  Error SetFromText(std::string_view text);
};

}  // namespace ostrel::constant
