// The core's pushed events and the client's own crash event, and the hub
// that hands each one to the registered listeners on the UI loop.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "client/common/record.hpp"
#include "client/models/enums_client.hpp"
#include "client/models/runtime.hpp"

namespace talvane::core {

// One delay-test result; value -1 means the test failed.
struct Delay {
  std::string name;
  std::string url;
  std::optional<int64_t> value;

  static constexpr std::string_view kName = "Delay";
  static constexpr auto Fields() {
    return std::make_tuple(Field("name", &Delay::name), Field("url", &Delay::url), Field("value", &Delay::value));
  }
  TALVANE_RECORD(Delay)
};

struct CoreEvent {
  CoreEventType type = CoreEventType::kLog;
  Json data;

  static constexpr std::string_view kName = "CoreEvent";
  static constexpr auto Fields() {
    return std::make_tuple(Field("type", &CoreEvent::type, kRequired), Field("data", &CoreEvent::data));
  }
  TALVANE_RECORD(CoreEvent)
};

// The data of the client's own crash event.
inline constexpr const char* kCoreDone = "core done";

class CoreEventListener {
 public:
  virtual ~CoreEventListener() = default;
  virtual void onLog(const Log&) {}
  virtual void onDelay(const Delay&) {}
  // Delay results that were waiting together, in their order.
  virtual void onDelays(const std::vector<Delay>& batch) {
    for (const auto& d : batch) onDelay(d);
  }
  virtual void onRequest(const TrackerInfo&) {}
  virtual void onLoaded(const std::string&) {}
  virtual void onCrash(const std::string&) {}
};

class CoreEventManager {
 public:
  static CoreEventManager& Instance();

  // Delivered after this returns, in the order of sending. Events that
  // wait together are delivered in one turn of the loop, and a run of delay
  // results in one onDelays.
  void SendEvent(const CoreEvent& event);
  void AddListener(CoreEventListener* listener);
  void RemoveListener(CoreEventListener* listener);
  void Dispose();
  bool Disposed() const { return disposed_; }

  // Tests: a fresh hub.
  void ResetForTest();

 private:
  void DrainPending();
  void Dispatch(const CoreEvent& event);
  void DispatchDelays(const std::vector<Delay>& batch);

  std::vector<CoreEventListener*> listeners_;
  std::vector<CoreEvent> pending_;
  bool drainQueued_ = false;
  bool disposed_ = false;
  uint64_t generation_ = 0;
};

inline CoreEventManager& coreEventManager() { return CoreEventManager::Instance(); }

}  // namespace talvane::core
