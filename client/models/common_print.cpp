/*
 * Masks text and passes it to two exits, the console and the application's log list. Log prefixes
 * and masks once and gives both the same line, while Relay masks only the record's payload. The
 * console is written first, so a missing or throwing sink cannot lose the line.
 */
#include "client/models/common_print.hpp"

#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "client/common/log_mask.hpp"

namespace talvane {

CommonPrint& CommonPrint::Instance() {
  static CommonPrint instance;
  return instance;
}

std::string CommonPrint::Line(const std::string& text) { return "[APP] " + FilterSensitiveDomains(MaskUrls(text)); }

void CommonPrint::Log(const std::string& text, LogLevel level) {
  // Read once, at the first call; later changes to the variable have no effect.
  static const bool debug = [] {
    const char* v = std::getenv("TALVANE_LOG_LEVEL");
    return v != nullptr && std::string_view(v) == "debug";
  }();
  if (level == LogLevel::kDebug && !debug) return;
  const std::string line = Line(text);
  if (console_) console_(line);
  else std::fprintf(stderr, "%s\n", line.c_str());
  if (!sink_) return;
  try {
    sink_(talvane::Log{level, line, Log::NowText()});
  } catch (...) {
    // Logging never fails its caller.
  }
}

void CommonPrint::Relay(const std::string& line, std::optional<talvane::Log> record) {
  if (console_) console_(line);
  else std::fprintf(stderr, "%s\n", line.c_str());
  if (!sink_ || !record) return;
  record->payload = FilterSensitiveDomains(MaskUrls(record->payload));
  try {
    sink_(std::move(*record));
  } catch (...) {
    // Logging never fails its caller.
  }
}

}  // namespace talvane
