// A fan-out stream: one forwarding thread takes events from a source channel
// and puts each into the queue of every subscriber without ever waiting. A
// subscriber whose queue is full misses the events that do not fit; they are
// counted, and when the stream has a gap note the subscriber gets one with
// the count, in place of the missed events, once there is room again. What
// a subscriber receives keeps the stream's order, and one that keeps up
// misses nothing; one that stops reading holds back no one else.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <utility>
#include <variant>

#include "core/kernel/common/errors/errors.hpp"
#include "core/kernel/common/queue/chan.hpp"

namespace ostrel::observable {

// Room in every subscriber's queue.
inline constexpr std::size_t kSubscriberBuffer = 200;

// The source of events: the receiving end of a channel.
template <class T>
using Iterable = queue::Receiver<T>;

// The receiving end of one subscriber's queue; also its handle for
// UnSubscribe. Read it with Receive (thread) or AsyncReceive (coroutine).
template <class T>
using Subscription = queue::Receiver<T>;

// Makes the event that tells a subscriber how many events it missed.
template <class T>
using GapNote = std::function<T(std::uint64_t missed)>;

template <class T>
class Subscriber {
 public:
  Subscriber() : buffer_(std::make_shared<queue::Chan<T>>(kSubscriberBuffer)) {}

  Subscription<T> Out() const { return Subscription<T>(buffer_); }
  // Queues item without waiting; false when it did not fit and was counted
  // as missed. After a gap the note must fit first, so the subscriber sees
  // the note where the events are missing, before anything later.
  bool Emit(T item, const GapNote<T>& note) {
    if (pending_ > 0 && note) {
      T gap = note(pending_);
      if (buffer_->TrySend(gap)) pending_ = 0;
    }
    if (pending_ == 0 || !note) {
      if (buffer_->TrySend(item)) return true;
    }
    ++pending_;
    missed_.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  // Events that did not fit, since the subscription began.
  std::uint64_t Missed() const { return missed_.load(std::memory_order_relaxed); }
  // Closes the queue, at most once.
  void Close() {
    std::call_once(once_, [this] { buffer_->Close(); });
  }

 private:
  std::shared_ptr<queue::Chan<T>> buffer_;
  std::once_flag once_;
  // Missed since the last gap note; touched only under the stream's lock.
  std::uint64_t pending_ = 0;
  std::atomic<std::uint64_t> missed_{0};
};

template <class T>
class Observable : public std::enable_shared_from_this<Observable<T>> {
 public:
  // Starts the forwarding thread over the source. The Observable lives at
  // least until the source is closed.
  static std::shared_ptr<Observable> NewObservable(Iterable<T> any, GapNote<T> note = nullptr) {
    auto o = std::shared_ptr<Observable>(new Observable(std::move(any), std::move(note)));
    std::thread([o] { o->process(); }).detach();
    return o;
  }
  // A stream without a source or thread: events come from Publish only.
  static std::shared_ptr<Observable> NewPublisher(GapNote<T> note = nullptr) {
    return std::shared_ptr<Observable>(new Observable(Iterable<T>(), std::move(note)));
  }

  // Hands item to every subscriber from the calling thread, without waiting
  // for any of them. A subscription made after Publish returns never sees
  // it; one removed before never does either.
  void Publish(const T& item) {
    std::lock_guard lk(mux_);
    if (done_) return;
    for (auto& [_, sub] : listener_) sub->Emit(item, note_);
  }

  // A new subscription with room for 200 events; fails with "observable is
  // closed" once the source has ended.
  errors::Result<Subscription<T>> Subscribe() {
    std::lock_guard lk(mux_);
    if (done_) return {Subscription<T>(), Error::New("observable is closed")};
    auto s = std::make_unique<Subscriber<T>>();
    auto out = s->Out();
    listener_.emplace(out, std::move(s));
    return {out, Error()};
  }

  // Removes the subscription and closes its queue; an unknown one is ignored.
  void UnSubscribe(const Subscription<T>& sub) {
    std::lock_guard lk(mux_);
    auto it = listener_.find(sub);
    if (it == listener_.end()) return;
    it->second->Close();
    listener_.erase(it);
  }

  // The events this subscription missed because its queue was full; 0 for
  // an unknown one.
  std::uint64_t Missed(const Subscription<T>& sub) {
    std::lock_guard lk(mux_);
    auto it = listener_.find(sub);
    return it == listener_.end() ? 0 : it->second->Missed();
  }

  // Closed for good once the source has ended.
  std::shared_ptr<queue::Chan<std::monostate>> StopCh() const { return stopCh_; }

 private:
  Observable(Iterable<T> any, GapNote<T> note)
      : iterable_(std::move(any)), note_(std::move(note)), stopCh_(std::make_shared<queue::Chan<std::monostate>>(0)) {}

  void process() {
    while (auto item = iterable_.Receive()) {
      std::lock_guard lk(mux_);
      for (auto& [_, sub] : listener_) sub->Emit(*item, note_);
    }
    close();
  }

  void close() {
    std::lock_guard lk(mux_);
    done_ = true;
    for (auto& [_, sub] : listener_) sub->Close();
    stopCh_->Close();
  }

  Iterable<T> iterable_;
  GapNote<T> note_;
  std::unordered_map<Subscription<T>, std::unique_ptr<Subscriber<T>>> listener_;
  std::mutex mux_;
  bool done_ = false;
  std::shared_ptr<queue::Chan<std::monostate>> stopCh_;
};

// A source-less Observable fed by Publish.
template <class T>
std::shared_ptr<Observable<T>> NewPublisher(GapNote<T> note = nullptr) {
  return Observable<T>::NewPublisher(std::move(note));
}

// Starts an Observable over the receiving end of a source channel; note,
// when given, makes the event that stands for the events a subscriber missed.
template <class T>
std::shared_ptr<Observable<T>> NewObservable(Iterable<T> any, GapNote<T> note = nullptr) {
  return Observable<T>::NewObservable(std::move(any), std::move(note));
}

}  // namespace ostrel::observable
