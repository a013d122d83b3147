/*
 * Keeps a sequence number that each notification raises, and parks completion handlers until it
 * differs from the key they hold. The mutex is an atomic flag whose losers wait on such an event
 * count.
 */
#include "core/kernel/common/net/packet/async.hpp"

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>

namespace ostrel::packet {

struct EventCount::Waiter {
  Executor ex;
  asio::any_completion_handler<void()> handler;
};

EventCount::EventCount() = default;

EventCount::~EventCount() {
  // Destroying a parked handler destroys its coroutine; do it unlocked.
  std::vector<Waiter> ws;
  {
    std::lock_guard lk(mu_);
    ws.swap(waiters_);
  }
}

Task<void> EventCount::Wait(Key key) {
  return asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
      [this, key](auto handler) {
        // The awaiting coroutine's own executor; posting there keeps the
        // resumption off the notifier's stack.
        Executor ex = asio::get_associated_executor(handler);
        std::unique_lock lk(mu_);
        // NotifyAll raises the number under the same lock, so either this check sees the change or
        // the notifier finds the waiter in the list.
        if (seq_.load() != key) {
          lk.unlock();
          asio::post(ex, std::move(handler));
          return;
        }
        waiters_.push_back(Waiter{ex, asio::any_completion_handler<void()>(std::move(handler))});
      },
      asio::use_awaitable);
}

void EventCount::NotifyAll() {
  std::vector<Waiter> ws;
  {
    std::lock_guard lk(mu_);
    seq_.fetch_add(1);
    if (waiters_.empty()) return;
    ws.swap(waiters_);
  }
  for (auto& w : ws) asio::post(w.ex, std::move(w.handler));
}

Task<void> AsyncMutex::Lock() {
  for (;;) {
    // The key comes before the attempt: if it is 5 and Unlock raises the number to 6 after a
    // failed exchange, Wait(5) completes at once and the loop retries.
    EventCount::Key key = ev_.Prepare();
    if (!locked_.exchange(true)) co_return;
    co_await ev_.Wait(key);
  }
}

void AsyncMutex::Unlock() {
  locked_.store(false);
  ev_.NotifyAll();
}

}  // namespace ostrel::packet
