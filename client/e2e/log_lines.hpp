// The client's own log lines, as the end-to-end tests count them.
#pragma once

#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "client/models/common_print.hpp"

namespace talvane::e2e {

// The client's own log lines while this lives, as they reach the console
// (which still gets them).
class LogLines {
 public:
  LogLines() {
    CommonPrint::Instance().SetConsole([this](const std::string& l) {
      std::fprintf(stderr, "%s\n", l.c_str());
      std::lock_guard lock(mutex_);
      lines_.push_back(l);
    });
  }
  ~LogLines() { CommonPrint::Instance().SetConsole(nullptr); }
  // The client's lines that contain text, not those it relays from the core.
  int Own(const std::string& text) const {
    std::lock_guard lock(mutex_);
    int n = 0;
    for (const auto& l : lines_) n += l.find(text) != std::string::npos && l.find("level=") == std::string::npos;
    return n;
  }
  std::string All() const {
    std::lock_guard lock(mutex_);
    std::string out;
    for (const auto& l : lines_) out += l + "\n";
    return out;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

}  // namespace talvane::e2e
