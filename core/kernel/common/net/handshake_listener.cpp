/*
 * Accepts connections in one loop, runs the handshake of each as a task of its own, and passes the
 * successful ones to callers of Accept. The two sides meet in a queue without storage: a finished
 * handshake stays parked in Send until an Accept, or the drain that Close starts, takes its
 * connection. One once_flag settles whether the accept loop starts or Close ends the listener
 * before it ever ran. Either way End stores the final error and closes the queue, which releases
 * the parked tasks.
 */
#include "core/kernel/common/net/handshake_listener.hpp"

#include <deque>
#include <mutex>

#include "core/kernel/common/net/suspend.hpp"

namespace ostrel::net {
namespace {

// An unbuffered queue: a sender waits until a receiver takes its connection.
class ConnQueue {
 public:
  // True once a receiver took c; false when the queue is (or gets) closed.
  Task<bool> Send(ConnPtr c) {
    return detail::Suspend<bool>([this, c = std::move(c)](std::function<void(bool)> resume) mutable {
      std::unique_lock lk(mu_);
      if (closed_) {
        lk.unlock();
        resume(false);
        return;
      }
      // Send and Receive each look for a waiting partner under mu_ before they park, so senders_
      // and receivers_ are never both non-empty. The lock is dropped before a callback runs, since
      // a resumed task may come straight back to the queue.
      if (!receivers_.empty()) {
        auto rcv = std::move(receivers_.front());
        receivers_.pop_front();
        lk.unlock();
        rcv(std::move(c));
        resume(true);
        return;
      }
      senders_.push_back(Sender{std::move(c), std::move(resume)});
    });
  }

  // The next connection offered; null once the queue is closed.
  Task<ConnPtr> Receive() {
    return detail::Suspend<ConnPtr>([this](std::function<void(ConnPtr)> resume) {
      std::unique_lock lk(mu_);
      if (!senders_.empty()) {
        Sender s = std::move(senders_.front());
        senders_.pop_front();
        lk.unlock();
        resume(std::move(s.conn));
        s.resume(true);
        return;
      }
      if (closed_) {
        lk.unlock();
        resume(nullptr);
        return;
      }
      receivers_.push_back(std::move(resume));
    });
  }

  // Pending senders fail (they keep their connections), receivers get null.
  void Close() {
    // Both lists are moved out under the lock and resumed after it. With closed_ set, later calls
    // finish at once instead of parking, so nothing is left behind.
    std::deque<Sender> senders;
    std::deque<std::function<void(ConnPtr)>> receivers;
    {
      std::lock_guard lk(mu_);
      if (closed_) return;
      closed_ = true;
      senders.swap(senders_);
      receivers.swap(receivers_);
    }
    for (auto& s : senders) s.resume(false);
    for (auto& r : receivers) r(nullptr);
  }

 private:
  struct Sender {
    ConnPtr conn;
    std::function<void(bool)> resume;
  };
  std::mutex mu_;
  bool closed_ = false;
  std::deque<Sender> senders_;
  std::deque<std::function<void(ConnPtr)>> receivers_;
};

// The tasks are static coroutines that take the listener as a shared_ptr; their frames hold it, so
// the queue and the context outlive a caller that drops the listener early.
class HandleContextListenerImpl final : public Listener, public std::enable_shared_from_this<HandleContextListenerImpl> {
 public:
  HandleContextListenerImpl(const ContextPtr& parent, ListenerPtr listener, HandleFunc handle, PanicLogFunc panicLog)
      : listener_(std::move(listener)), handle_(std::move(handle)), panicLog_(std::move(panicLog)) {
    std::tie(ctx_, cancel_) = Context::WithCancel(parent);
  }

  Task<AcceptResult> Accept() override {
    // If Close has already used the flag, no loop starts and Receive finds the queue closed.
    std::call_once(once_, [this] {
      rt::Spawn(rt::NewStrand(), AcceptLoop(shared_from_this()), "handshake listener accept");
    });
    ConnPtr c = co_await conns_.Receive();
    if (!c) co_return AcceptResult{nullptr, StoredErr()};
    co_return AcceptResult{std::move(c), {}};
  }

  void Close() override {
    cancel_();
    // Without an accept loop nobody else would call End, so Close does it here. If the loop is
    // running the flag is spent, and the loop calls End itself once its pending accept fails.
    std::call_once(once_, [this] { End(errors::NetClosed()); });
    listener_->Close();
    rt::Spawn(rt::NewStrand(), Drain(shared_from_this()), "handshake listener drain");
  }

  Addr LocalAddr() const override { return listener_->LocalAddr(); }

 private:
  // err is stored before the queue closes, so a receiver that sees it closed
  // reads the final error.
  void End(Error err) {
    {
      std::lock_guard lk(mu_);
      err_ = std::move(err);
    }
    conns_.Close();
  }

  Error StoredErr() {
    std::lock_guard lk(mu_);
    return err_;
  }

  void Fault(std::exception_ptr e) {
    if (panicLog_) panicLog_(e);
  }

  static Task<void> AcceptLoop(std::shared_ptr<HandleContextListenerImpl> self) {
    for (;;) {
      AcceptResult r;
      try {
        r = co_await self->listener_->Accept();
      } catch (...) {
        // Without this, callers parked in Accept would never be resumed after the loop dies.
        self->End(Error::New("accept failed"));
        throw;
      }
      if (r.err()) {
        self->End(r.err());
        co_return;
      }
      // Fetched in its own statement because the next call moves the connection out of r, and
      // argument evaluation order is not fixed.
      Executor ex = r.value()->GetExecutor();
      rt::Spawn(ex, Handshake(self, std::move(r.value())), "handshake");
    }
  }

  static Task<void> Handshake(std::shared_ptr<HandleContextListenerImpl> self, ConnPtr conn) {
    AcceptResult r;
    bool fault = false;
    try {
      r = co_await self->handle_(self->ctx_, conn);
    } catch (...) {
      self->Fault(std::current_exception());
      fault = true;
    }
    // A handshake may return another connection than the one it got, even beside an error. Both
    // are closed then, and the comparison keeps the same connection from being closed twice.
    if (fault || r.err() || !r.value()) {
      conn->Close();
      if (r.value() && r.value() != conn) r.value()->Close();
      co_return;
    }
    // Handed over, or closed here when the queue closed first.
    if (!co_await self->conns_.Send(r.value())) r.value()->Close();
  }

  // Runs on the connection's own executor, and an exception from one close goes to the log
  // function without stopping the drain.
  static Task<void> CloseConn(std::shared_ptr<HandleContextListenerImpl> self, ConnPtr conn) {
    try {
      conn->Close();
    } catch (...) {
      self->Fault(std::current_exception());
    }
    co_return;
  }

  // Closes what finished handshakes still offer, until the queue closes.
  static Task<void> Drain(std::shared_ptr<HandleContextListenerImpl> self) {
    for (;;) {
      ConnPtr c = co_await self->conns_.Receive();
      if (!c) co_return;
      Executor ex = c->GetExecutor();
      rt::Spawn(ex, CloseConn(self, std::move(c)), "handshake listener close");
    }
  }

  ListenerPtr listener_;
  ContextPtr ctx_;
  CancelFunc cancel_;
  ConnQueue conns_;
  std::mutex mu_;
  Error err_;
  std::once_flag once_;
  HandleFunc handle_;
  PanicLogFunc panicLog_;
};

}  // namespace

ListenerPtr NewHandleContextListener(const ContextPtr& ctx, ListenerPtr listener, HandleFunc handle,
                                     PanicLogFunc panicLog) {
  return std::make_shared<HandleContextListenerImpl>(ctx, std::move(listener), std::move(handle), std::move(panicLog));
}

}  // namespace ostrel::net
