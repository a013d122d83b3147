// The read-deadline emulation shared by the deadline stream and packet
// connections: a deadline interrupts the wait, never the read. While a read
// deadline is set the real read runs in a background task; its result lands
// in a one-item slot and goes to the next read, so nothing is lost.
#pragma once

#include <mutex>
#include <optional>
#include <utility>
#include <variant>

#include "core/kernel/common/atomic/atomic.hpp"
#include "core/kernel/common/net/deadline/pipe_deadline.hpp"
#include "core/kernel/common/net/packet/async.hpp"

namespace ostrel::deadline::detail {

// The slot's item when no read result is pending.
struct EmptyToken {};

template <class... Results>
class ReadEmulation {
 public:
  // What the slot holds while no reader owns it.
  using Item = std::variant<EmptyToken, Results...>;

  enum class Next {
    Timeout,       // the deadline passed first
    Pending,       // `out` holds a pending result of the reader's own kind
    Direct,        // no emulation: read the wrapped connection directly
    DirectInRead,  // the same, with inRead set until EndDirect
  };

  ReadEmulation() : ev_(std::make_shared<packet::EventCount>()), pipeDeadline_(ev_) {}

  // Steps of a read: wait for the slot's item or the deadline; with the token
  // and a deadline set, start(executor) launches the background read, which
  // owns the token until it puts its result back, and waiting begins again.
  // `start` is taken by reference: g++ 12 destroys a braced temporary passed
  // by value to a coroutine inside co_await twice.
  template <class Mine, class Start>
  Task<Next> Acquire(std::optional<Item>& out, const Start& start) {
    for (;;) {
      PipeDeadline::Signal sig = pipeDeadline_.Wait();
      std::optional<Item> it = co_await Take<Mine>(sig);
      if (!it) co_return Next::Timeout;
      if (!std::holds_alternative<EmptyToken>(*it)) {
        out = std::move(it);
        co_return Next::Pending;
      }
      if (disablePipe_.Load()) {
        Put(EmptyToken{});
        co_return Next::Direct;
      }
      // inRead goes up before the deadline is looked at, and SetReadDeadline
      // stores the deadline before it looks at inRead: one of the two sees
      // the other, so a deadline never misses a blocked direct read.
      inRead_.Store(true);
      if (deadline_.Load() == TimePoint()) {
        Put(EmptyToken{});
        co_return Next::DirectInRead;
      }
      inRead_.Store(false);
      Executor ex = co_await asio::this_coro::executor;
      start(ex);
    }
  }

  void EndDirect(Next n) noexcept {
    if (n == Next::DirectInRead) inRead_.Store(false);
  }
  // Calls EndDirect when a direct read leaves its scope, also by a throw.
  struct DirectScope {
    ReadEmulation& emu;
    Next next;
    ~DirectScope() { emu.EndDirect(next); }
  };

  // Puts an item back into the slot.
  void Put(Item it) {
    {
      std::lock_guard lk(mu_);
      item_ = std::move(it);
    }
    ev_->NotifyAll();
  }

  // inner(t) sets the wrapped connection's read deadline.
  template <class Inner>
  Error SetReadDeadline(TimePoint t, Inner inner) {
    if (disablePipe_.Load()) return inner(t);
    deadline_.Store(t);
    if (inRead_.Load()) {
      // A read without deadline is blocked in the wrapped connection, which
      // only the connection itself can interrupt: hand deadlines over for
      // good. The emulated deadline is cleared so that it cannot time reads
      // out later on its own.
      disablePipe_.Store(true);
      deadline_.Store(TimePoint());
      pipeDeadline_.Set(TimePoint());
      return inner(t);
    }
    pipeDeadline_.Set(t);
    return Error();
  }

  bool ReaderReplaceable() const {
    std::lock_guard lk(mu_);
    if (!item_ || !std::holds_alternative<EmptyToken>(*item_)) return false;
    return disablePipe_.Load() || deadline_.Load() == TimePoint();
  }

  bool Disabled() const noexcept { return disablePipe_.Load(); }

 private:
  // Takes the token or a result of kind Mine; a pending result wins over a
  // passed deadline, a passed deadline over the token. Results of other kinds
  // are left for their own readers. Nullopt: the deadline passed.
  template <class Mine>
  Task<std::optional<Item>> Take(PipeDeadline::Signal sig) {
    for (;;) {
      packet::EventCount::Key key = ev_->Prepare();
      std::optional<Item> got;
      bool timeout = false;
      {
        std::lock_guard lk(mu_);
        bool fired = pipeDeadline_.Fired(sig);
        if (item_ && (std::holds_alternative<Mine>(*item_) || (!fired && std::holds_alternative<EmptyToken>(*item_)))) {
          got = std::move(item_);
          item_.reset();
        } else if (fired) {
          timeout = true;
        }
      }
      if (got || timeout) co_return got;
      co_await ev_->Wait(key);
    }
  }

  std::shared_ptr<packet::EventCount> ev_;  // slot changes and deadline firings
  PipeDeadline pipeDeadline_;
  atomic::TypedValue<TimePoint> deadline_;  // zero: none
  atomic::Bool disablePipe_;
  atomic::Bool inRead_;
  mutable std::mutex mu_;
  std::optional<Item> item_{EmptyToken{}};  // empty while a reader owns it
};

}  // namespace ostrel::deadline::detail
