// A fan-out stream: one forwarding thread takes events from a source channel
// and puts each into the queue of every subscriber, waiting while a queue is
// full. A subscriber must therefore keep reading its queue until it ends, in
// a task of its own; one that stops reading stalls the stream.
#pragma once

#include <cstddef>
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

template <class T>
class Subscriber {
 public:
  Subscriber() : buffer_(std::make_shared<queue::Chan<T>>(kSubscriberBuffer)) {}

  Subscription<T> Out() const { return Subscription<T>(buffer_); }
  bool Emit(T item) { return buffer_->Send(std::move(item)); }
  // Closes the queue, at most once.
  void Close() {
    std::call_once(once_, [this] { buffer_->Close(); });
  }

 private:
  std::shared_ptr<queue::Chan<T>> buffer_;
  std::once_flag once_;
};

template <class T>
class Observable : public std::enable_shared_from_this<Observable<T>> {
 public:
  // Starts the forwarding thread over the source. The Observable lives at
  // least until the source is closed.
  static std::shared_ptr<Observable> NewObservable(Iterable<T> any) {
    auto o = std::shared_ptr<Observable>(new Observable(std::move(any)));
    std::thread([o] { o->process(); }).detach();
    return o;
  }

  // A new subscription with room for 200 events; fails with "observable is
  // closed" once the source has ended.
  std::pair<Subscription<T>, Error> Subscribe() {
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

  // Closed for good once the source has ended.
  std::shared_ptr<queue::Chan<std::monostate>> StopCh() const { return stopCh_; }

 private:
  explicit Observable(Iterable<T> any)
      : iterable_(std::move(any)), stopCh_(std::make_shared<queue::Chan<std::monostate>>(0)) {}

  void process() {
    while (auto item = iterable_.Receive()) {
      std::lock_guard lk(mux_);
      for (auto& [_, sub] : listener_) sub->Emit(*item);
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
  std::unordered_map<Subscription<T>, std::unique_ptr<Subscriber<T>>> listener_;
  std::mutex mux_;
  bool done_ = false;
  std::shared_ptr<queue::Chan<std::monostate>> stopCh_;
};

// Starts an Observable over the receiving end of a source channel.
template <class T>
std::shared_ptr<Observable<T>> NewObservable(Iterable<T> any) {
  return Observable<T>::NewObservable(std::move(any));
}

}  // namespace ostrel::observable
