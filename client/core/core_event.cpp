/*
 * Queues events and hands them to the listeners later, from Qt's event loop. Sending appends to a
 * list and posts a single queued call; that call takes the whole list and walks it in order,
 * gathering neighbouring delay results into batches and passing other events on singly. Disposal
 * and reset raise a generation number, which stops any drain begun or queued before them.
 */
#include "client/core/core_event.hpp"

#include <algorithm>

#include <QtCore/QCoreApplication>
#include <QtCore/QMetaObject>

namespace talvane::core {

CoreEventManager& CoreEventManager::Instance() {
  // Never deleted, so a queued call that holds this pointer stays valid until the process ends.
  static CoreEventManager* m = new CoreEventManager;
  return *m;
}

void CoreEventManager::SendEvent(const CoreEvent& event) {
  if (disposed_) return;
  pending_.push_back(event);
  if (drainQueued_) return;
  drainQueued_ = true;
  // A call still queued when the hub is disposed or reset must do nothing: posted at generation 3,
  // it no longer matches once the number is 4.
  uint64_t gen = generation_;
  QMetaObject::invokeMethod(
      QCoreApplication::instance(),
      [this, gen] {
        if (gen == generation_) DrainPending();
      },
      Qt::QueuedConnection);
}

void CoreEventManager::DrainPending() {
  drainQueued_ = false;
  std::vector<CoreEvent> events;
  // Swapped out before any listener runs: an event sent from a callback lands in the emptied list
  // and posts a drain of its own.
  events.swap(pending_);
  const uint64_t gen = generation_;
  std::vector<Delay> delays;
  auto flushDelays = [&] {
    if (delays.empty()) return;
    DispatchDelays(delays);
    delays.clear();
  };
  for (const auto& e : events) {
    if (gen != generation_) return;
    if (e.type == CoreEventType::kDelay) {
      try {
        if (e.data.is_object()) delays.push_back(FromJson<Delay>(e.data));
      } catch (...) {
        // A malformed result is dropped, as a single one would be.
      }
      continue;
    }
    // Keeps the order of sending: delays A and B, a log, then delay C arrive as the batch A, B,
    // the log, and the batch C.
    flushDelays();
    if (gen != generation_) return;
    Dispatch(e);
  }
  if (gen == generation_) flushDelays();
}

void CoreEventManager::DispatchDelays(const std::vector<Delay>& batch) {
  // A copy is walked because a callback may add or remove listeners, which would invalidate
  // iterators into listeners_.
  const auto snapshot = listeners_;
  for (CoreEventListener* l : snapshot) {
    if (disposed_) return;
    try {
      l->onDelays(batch);
    } catch (...) {
    }
  }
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
  pending_.clear();
  drainQueued_ = false;
}

void CoreEventManager::ResetForTest() {
  disposed_ = false;
  ++generation_;
  listeners_.clear();
  pending_.clear();
  drainQueued_ = false;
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
