// The client's own logger: every line is prefixed "[APP] ", masked, written
// to the console and, once the application is attached, handed on as a Log.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "client/models/runtime.hpp"

namespace talvane {

class CommonPrint {
 public:
  static CommonPrint& Instance();

  // Never fails: a line the application cannot take still reaches the console.
  // Debug lines are written only when TALVANE_LOG_LEVEL=debug.
  void Log(const std::string& text, LogLevel level = LogLevel::kInfo);
  // A line of another program (the core's console), as it said it, to the
  // console; the record it says, masked, to the application's list.
  void Relay(const std::string& line, std::optional<talvane::Log> record);
  // The finished line for text (exposed for the log export and tests).
  static std::string Line(const std::string& text);

  // The application's log list; lines before Attach reach the console only.
  void Attach(std::function<void(talvane::Log)> sink) { sink_ = std::move(sink); }
  void Detach() { sink_ = nullptr; }
  // Where console lines go (stderr by default).
  void SetConsole(std::function<void(const std::string&)> console) { console_ = std::move(console); }

 private:
  std::function<void(talvane::Log)> sink_;
  std::function<void(const std::string&)> console_;
};

// The one-line form most client files log through.
inline void Print(const std::string& text, LogLevel level = LogLevel::kInfo) {
  CommonPrint::Instance().Log(text, level);
}

}  // namespace talvane
