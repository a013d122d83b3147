// The user-space network stack of the TUN device.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/kernel/common/errors/errors.hpp"
#include "core/kernel/constant/enum.hpp"

namespace ostrel::constant {

struct TUNStack {
  enum E : std::int32_t { TunGvisor = 0, TunSystem = 1, TunMixed = 2 };
  static constexpr std::string_view kTypeName = "constant.TUNStack";
  OSTREL_ENUM_BODY(TUNStack);
  std::string AsTextForm() const { return String(); }
  // Lower-cases its input: "gvisor", "system" or "mixed", else
  // "invalid tun stack".
  Error SetFromText(std::string_view text);
};

}  // namespace ostrel::constant
