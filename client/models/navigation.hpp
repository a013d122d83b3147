// The main navigation entries, in order, with where each is shown.
#pragma once

#include <vector>

#include "client/models/view_state.hpp"

namespace talvane {

struct NavigationOptions {
  bool hasMore = false;
  bool hasStore = true;
  bool openLogs = false;
};

// Every entry keeps its page alive while hidden; path names the page the UI
// shows for it. An entry without modes is shown nowhere.
std::vector<NavigationItem> GetNavigationItems(const NavigationOptions& options = {});

// The last traffic sample, or a zero one for an empty list (the tray text).
Traffic SafeLast(const std::vector<Traffic>& samples);

}  // namespace talvane
