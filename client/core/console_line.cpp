/*
 * Parses a console line of key=value pairs into a Log. ReadConsoleLine cuts off a key and lets
 * Value take the value from the front of what remains, until the line is used up; one malformed or
 * unknown piece rejects the whole line. A time and a known level are required, msg is not. The
 * line's time is only checked for presence, and the record carries Log::NowText().
 */
#include "client/core/console_line.hpp"

#include <cstdlib>
#include <string>

namespace talvane::core {

namespace {

// One value after "key=": bare up to the next blank, or quoted with the
// escapes the core writes. Advances past it; none when malformed.
std::optional<std::string> Value(std::string_view& rest) {
  std::string out;
  if (rest.empty() || rest.front() != '"') {
    // Without a blank the value runs to the end: substr takes npos as a length, while
    // remove_prefix needs the real size.
    const size_t end = rest.find(' ');
    out = std::string(rest.substr(0, end));
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
    return out;
  }
  for (size_t i = 1; i < rest.size(); ++i) {
    const char c = rest[i];
    if (c == '"') {
      rest.remove_prefix(i + 1);
      return out;
    }
    if (c != '\\') {
      out.push_back(c);
      continue;
    }
    // A backslash at the end has nothing to escape, and no closing quote can follow.
    if (++i >= rest.size()) return std::nullopt;
    switch (rest[i]) {
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case 'a': out.push_back('\a'); break;
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case 'v': out.push_back('\v'); break;
      case 'x': {
        // i stands on the x, and both digits must exist. For \x1b, "1b" reads as 27 and i ends on
        // the b, which the loop then steps past.
        if (i + 2 >= rest.size()) return std::nullopt;
        const std::string hex(rest.substr(i + 1, 2));
        char* end = nullptr;
        const long byte = std::strtol(hex.c_str(), &end, 16);
        // Stopping early, as at the g of "1g", makes the value malformed.
        if (end != hex.c_str() + 2) return std::nullopt;
        out.push_back(static_cast<char>(byte));
        i += 2;
        break;
      }
      // Covers the escaped quote and backslash; another escaped character stands for itself.
      default: out.push_back(rest[i]);
    }
  }
  return std::nullopt;
}

// An unknown name gives none, which makes ReadConsoleLine reject the line.
std::optional<LogLevel> LevelOf(std::string_view name) {
  if (name == "debug") return LogLevel::kDebug;
  if (name == "info") return LogLevel::kInfo;
  if (name == "warning") return LogLevel::kWarning;
  if (name == "error" || name == "fatal" || name == "panic") return LogLevel::kError;
  return std::nullopt;
}

}  // namespace

std::optional<Log> ReadConsoleLine(std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  std::optional<LogLevel> level;
  std::optional<std::string> msg;
  bool timed = false;
  while (!line.empty()) {
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos || eq == 0) return std::nullopt;
    const std::string_view key = line.substr(0, eq);
    line.remove_prefix(eq + 1);
    std::optional<std::string> value = Value(line);
    if (!value) return std::nullopt;
    if (key == "time") timed = true;
    else if (key == "level") level = LevelOf(*value);
    else if (key == "msg") msg = std::move(value);
    else return std::nullopt;
    // After a closing quote only a blank or the end may follow, so msg="a"b is rejected.
    if (!line.empty() && line.front() != ' ') return std::nullopt;
    while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
  }
  if (!timed || !level) return std::nullopt;
  return Log{*level, msg.value_or(""), Log::NowText()};
}

}  // namespace talvane::core
