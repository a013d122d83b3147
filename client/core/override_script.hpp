// Override scripts: the profile's script defines main(config) and returns
// the configuration to use. Each run gets a fresh engine on a worker, with
// no network and a time limit, so a looping script neither blocks the
// screens nor hangs the apply.
#pragma once

#include <chrono>
#include <stdexcept>
#include <string>

#include <qcoro/qcorotask.h>

#include "client/common/record.hpp"

namespace talvane::core {

inline constexpr std::chrono::milliseconds kScriptTimeLimit{3000};

class ScriptError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The new configuration; throws ScriptError with the engine's text, a type
// error for a result that is no object, or the time-limit text.
Json EvaluateOverride(const std::string& script, Json config,
                      std::chrono::milliseconds limit = kScriptTimeLimit);
QCoro::Task<Json> EvaluateOverrideTask(std::string script, Json config,
                                       std::chrono::milliseconds limit = kScriptTimeLimit);

}  // namespace talvane::core
