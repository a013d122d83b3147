// Posted idle checks wait in a list the test runs by hand.
#pragma once

#include <functional>
#include <vector>

namespace talvane::providers {

struct ManualLoop {
  std::vector<std::function<void()>> posted;
  std::function<void(std::function<void()>)> Poster() {
    return [this](std::function<void()> f) { posted.push_back(std::move(f)); };
  }
};

}  // namespace talvane::providers
