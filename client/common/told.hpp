// A failure told once already, on screen or in the log: the handlers that
// would only log it again let it pass without a line of their own.
#pragma once

#include <exception>
#include <stdexcept>

namespace talvane {

class Told {
 public:
  virtual ~Told() = default;
};

class FailureTold : public std::runtime_error, public Told {
 public:
  using std::runtime_error::runtime_error;
};

inline bool WasTold(const std::exception& e) { return dynamic_cast<const Told*>(&e) != nullptr; }

inline bool WasTold(const std::exception_ptr& p) {
  try {
    if (p) std::rethrow_exception(p);
  } catch (const std::exception& e) {
    return WasTold(e);
  } catch (...) {
  }
  return false;
}

}  // namespace talvane
