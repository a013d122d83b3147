/*
 * Finds the navigation entry for a page and filters log lines by level keywords and a query that
 * ignores case.
 */
#include "client/models/view_state.hpp"

#include <algorithm>

#include <QtCore/QString>

namespace talvane {

int64_t NavigationState::CurrentIndexOf(const std::vector<NavigationItem>& items, PageLabel page) {
  // The test runs before the decrement takes effect, so the body sees size-1 down to 0 without the
  // unsigned index wrapping, and an empty list skips the loop.
  for (size_t i = items.size(); i-- > 0;) {
    if (items[i].label == page) return static_cast<int64_t>(i);
  }
  return 0;
}

namespace {

std::string Lower(const std::string& s) { return QString::fromStdString(s).toLower().toStdString(); }

}  // namespace

std::vector<Log> LogsState::List() const {
  const std::string q = Lower(query);
  std::vector<Log> out;
  for (const Log& line : logs) {
    const std::string_view level = EnumName(line.logLevel);
    // Holds for an empty keyword list, so no keywords means no level filter. Two different
    // keywords can never both equal one level and keep nothing.
    const bool levelChosen =
        std::all_of(keywords.begin(), keywords.end(), [&](const std::string& k) { return k == level; });
    if (!levelChosen) continue;
    // An empty query is found at position 0 and keeps the line. The level name is searched as it
    // is, which relies on it being lower case like q.
    if (Lower(line.payload).find(q) != std::string::npos || level.find(q) != std::string_view::npos) {
      out.push_back(line);
    }
  }
  return out;
}

}  // namespace talvane
