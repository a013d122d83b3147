#include "client/core/core_event.hpp"

#include <algorithm>

#include <QtCore/QCoreApplication>
#include <QtCore/QMetaObject>

namespace talvane::core {

CoreEventManager& CoreEventManager::Instance() {
  static CoreEventManager* m = new CoreEventManager;
  return *m;
}

void CoreEventManager::SendEvent(const CoreEvent& event) {
  if (disposed_) return;
  uint64_t gen = generation_;
  QMetaObject::invokeMethod(
      QCoreApplication::instance(),
      [this, event, gen] {
        if (gen == generation_) Dispatch(event);
      },
      Qt::QueuedConnection);
}

void CoreEventManager::AddListener(CoreEventListener* listener) {
  if (disposed_) return;
  listeners_.push_back(listener);
}

void CoreEventManager::RemoveListener(CoreEventListener* listener) {
  listeners_.erase(std::remove(listeners_.begin(), listeners_.end(), listener), listeners_.end());
}

void CoreEventManager::Dispose() {
  if (disposed_) return;
  disposed_ = true;
  ++generation_;
  listeners_.clear();
}

void CoreEventManager::ResetForTest() {
  disposed_ = false;
  ++generation_;
  listeners_.clear();
}

void CoreEventManager::Dispatch(const CoreEvent& event) {
  const auto snapshot = listeners_;
  for (CoreEventListener* l : snapshot) {
    if (disposed_) return;
    try {
      // Each listener reads its own record.
      switch (event.type) {
        case CoreEventType::kLog:
          if (!event.data.is_object()) return;
          l->onLog(FromJson<Log>(event.data));
          break;
        case CoreEventType::kDelay:
          if (!event.data.is_object()) return;
          l->onDelay(FromJson<Delay>(event.data));
          break;
        case CoreEventType::kRequest:
          if (!event.data.is_object()) return;
          l->onRequest(FromJson<TrackerInfo>(event.data));
          break;
        case CoreEventType::kLoaded:
          l->onLoaded(event.data.get<std::string>());
          break;
        case CoreEventType::kCrash:
          l->onCrash(event.data.get<std::string>());
          break;
      }
    } catch (...) {
      // One listener's failure is its own; the next one still gets the event.
    }
  }
}

}  // namespace talvane::core
