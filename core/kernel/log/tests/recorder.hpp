// The kernel log's payloads as a test sees them, read in a thread of their
// own, the warnings also apart.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/kernel/log/log.hpp"

namespace ostrel::log::testing {

class Recorder {
 public:
  Recorder() : sub_(log::Subscribe()) {
    reader_ = std::thread([this] {
      while (auto e = sub_.Receive()) {
        std::lock_guard lk(mu_);
        lines_.push_back(e->Payload);
        if (e->LogLevel == log::LogLevel::WARNING) warnings_.push_back(e->Payload);
        cv_.notify_all();
      }
    });
  }
  ~Recorder() {
    log::UnSubscribe(sub_);
    reader_.join();
  }
  // Waits up to 5 s for a line containing text.
  bool WaitFor(const std::string& text, std::chrono::milliseconds wait = std::chrono::seconds(5)) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, wait, [&] { return FindLocked(text) >= 0; });
  }
  // Logs a marker and waits for it: every line logged before has arrived.
  bool Flush(std::chrono::milliseconds wait = std::chrono::seconds(5)) {
    static std::atomic<int> markers{0};
    const std::string marker = "log-recorder-flush-" + std::to_string(++markers);
    log::Infoln("%s", marker);
    return WaitFor(marker, wait);
  }
  // The warnings logged before this call and since the last one.
  std::vector<std::string> Warnings() {
    Flush(std::chrono::seconds(30));
    std::lock_guard lk(mu_);
    return std::exchange(warnings_, {});
  }
  int Count(const std::string& text) {
    std::lock_guard lk(mu_);
    int n = 0;
    for (const auto& l : lines_)
      if (l.find(text) != std::string::npos) ++n;
    return n;
  }
  std::vector<std::string> Lines() {
    std::lock_guard lk(mu_);
    return lines_;
  }

 private:
  int FindLocked(const std::string& text) const {
    for (std::size_t i = 0; i < lines_.size(); ++i)
      if (lines_[i].find(text) != std::string::npos) return static_cast<int>(i);
    return -1;
  }
  log::Subscription sub_;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
  std::vector<std::string> warnings_;
};

}  // namespace ostrel::log::testing
