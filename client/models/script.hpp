// An override script; its text lives in scripts/<id>.js of the home folder.
#pragma once

#include "client/common/record.hpp"

namespace talvane {

struct Script {
  int64_t id = 0;
  std::string label;
  Instant lastUpdateTime;

  static constexpr std::string_view kName = "Script";
  static constexpr auto Fields() {
    return std::make_tuple(Field("id", &Script::id), Field("label", &Script::label),
                           Field("lastUpdateTime", &Script::lastUpdateTime));
  }
  TALVANE_RECORD(Script)
};

}  // namespace talvane
