#include "core/kernel/common/convert/report.hpp"

#include <mutex>

namespace ostrel::convert {

namespace {

struct Slot {
  std::mutex mu;
  std::function<void(std::string_view)> reporter;
};

// Made on first use, so a writer put in during static start-up finds it.
Slot& TheSlot() {
  static Slot s;
  return s;
}

}  // namespace

void SetSkippedLinkReporter(std::function<void(std::string_view)> reporter) {
  Slot& s = TheSlot();
  std::lock_guard lk(s.mu);
  s.reporter = std::move(reporter);
}

void ReportSkippedLink(std::string_view text) {
  std::function<void(std::string_view)> reporter;
  {
    Slot& s = TheSlot();
    std::lock_guard lk(s.mu);
    reporter = s.reporter;
  }
  if (reporter) reporter(text);
}

}  // namespace ostrel::convert
