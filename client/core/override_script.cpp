/*
 * Runs a user's script in a fresh JavaScript engine, calls its main with the configuration and
 * returns the object it gives back. The configuration goes in as a JSON literal and comes out
 * through JSON.stringify. A second thread interrupts the engine once the limit has passed, and
 * every failure found in the result is thrown as a ScriptError.
 */
#include "client/core/override_script.hpp"

#include "client/core/worker.hpp"

#include <condition_variable>
#include <mutex>
#include <thread>

#include <QtQml/QJSEngine>

namespace talvane::core {

Json EvaluateOverride(const std::string& script, Json config, std::chrono::milliseconds limit) {
  // Lets a script add to proxy-providers without first testing that it exists.
  if (!config.contains("proxy-providers") || config["proxy-providers"].is_null()) {
    config["proxy-providers"] = Json::object();
  }
  // The script's own line numbers stay as written.
  const std::string program = "      " + script + "\n      main(" + config.dump() + ")\n    ";
  QJSEngine engine;
  std::mutex mu;
  std::condition_variable cv;
  bool finished = false;
  bool interrupted = false;
  std::thread watchdog([&] {
    std::unique_lock lk(mu);
    if (!cv.wait_for(lk, limit, [&] { return finished; })) {
      interrupted = true;
      engine.setInterrupted(true);
    }
  });
  QJSValue result = engine.evaluate(QString::fromStdString(program));
  QJSValue text;
  // Done before the watchdog is told to finish, because stringify can run the script's own getters
  // and toJSON, which must fall under the same limit.
  if (!result.isError() && result.isObject() && !result.isArray()) {
    text = engine.globalObject().property(QStringLiteral("JSON")).property(QStringLiteral("stringify")).call({result});
  }
  {
    std::lock_guard lk(mu);
    // Set under the lock, so the watchdog cannot miss it between testing the flag and going to
    // sleep.
    finished = true;
  }
  cv.notify_all();
  watchdog.join();
  // Read only after the join. It comes before the other checks because an interrupted evaluation
  // also yields an error, which would hide the time limit.
  if (interrupted) {
    throw ScriptError("override script stopped: it ran longer than its limit of " + std::to_string(limit.count()) +
                      " ms");
  }
  if (result.isError()) throw ScriptError(result.toString().toStdString());
  // A function counts as an object in JavaScript, so it is turned away by name.
  if (!result.isObject() || result.isArray() || result.isCallable()) {
    throw ScriptError("TypeError: the override script's main must return an object");
  }
  // Stringify fails on a cyclic object, for example, and its error text becomes the reason.
  if (text.isError() || !text.isString()) throw ScriptError(text.toString().toStdString());
  Json out = Json::parse(text.toString().toStdString());
  // A toJSON method can turn an object into an array or a plain value, so the parsed result is
  // checked again.
  if (!out.is_object()) throw ScriptError("TypeError: the override script's main must return an object");
  return out;
}

QCoro::Task<Json> EvaluateOverrideTask(std::string script, Json config, std::chrono::milliseconds limit) {
  return RunOnWorker(
      [s = std::move(script), c = std::move(config), limit] { return EvaluateOverride(s, c, limit); });
}

}  // namespace talvane::core
