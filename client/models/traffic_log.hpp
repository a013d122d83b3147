// One entry of the account's traffic history as either panel kind reports it.
#pragma once

#include "client/common/record.hpp"

namespace talvane {

struct TrafficLog {
  int64_t u = 0;
  int64_t d = 0;
  int64_t recordAt = 0;  // seconds or milliseconds as the panel sends them
  std::string serverRate = "1.0";

  static constexpr std::string_view kName = "TrafficLog";
  static constexpr auto Fields() {
    return std::make_tuple(Field("u", &TrafficLog::u), Field("d", &TrafficLog::d),
                           Field("recordAt", &TrafficLog::recordAt), Field("serverRate", &TrafficLog::serverRate));
  }
  TALVANE_RECORD(TrafficLog)

  // Accepts both panels' namings and several value forms; never fails on an
  // object. There is no writer: the record is never stored or sent.
  static TrafficLog Read(const Json& object);
};

}  // namespace talvane
