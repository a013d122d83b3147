#include "core/kernel/common/runtime/context.hpp"

#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>

namespace ostrel {

struct Context::TimerBox {
  explicit TimerBox(asio::io_context& io) : timer(io) {}
  Timer timer;
};

ContextPtr Context::Background() {
  // Never destroyed: tasks may still hold it while the process exits.
  static const ContextPtr* bg = new ContextPtr(std::make_shared<Context>());
  return *bg;
}

namespace {
// The background context never ends: children need no callback on it and
// read no lock of it, which every connection would otherwise contend for.
bool IsBackground(const Context* c) {
  static const Context* const bg = Context::Background().get();
  return c == bg;
}
}  // namespace

void Context::Attach(const ContextPtr& parent) {
  parent_ = parent;
  if (IsBackground(parent.get())) return;
  std::weak_ptr<Context> weak = weak_from_this();
  parent_cb_ = parent->AfterFunc([weak, parent] {
    if (auto self = weak.lock()) self->Cancel(parent->Err());
  });
}

std::pair<ContextPtr, CancelFunc> Context::WithCancel(const ContextPtr& parent) {
  auto ctx = std::make_shared<Context>();
  ctx->deadline_ = parent->Deadline();
  ctx->Attach(parent);
  std::weak_ptr<Context> weak = ctx;
  return {ctx, [weak] {
            if (auto c = weak.lock()) c->Cancel(errors::Canceled());
          }};
}

std::pair<ContextPtr, CancelFunc> Context::WithDeadline(const ContextPtr& parent, TimePoint deadline) {
  auto pd = parent->Deadline();
  if (pd && *pd <= deadline) return WithCancel(parent);
  auto [ctx, cancel] = WithCancel(parent);
  ctx->deadline_ = deadline;
  if (deadline <= Clock::now()) {
    ctx->Cancel(errors::ContextDeadline());
    return {std::move(ctx), std::move(cancel)};
  }
  // The timer that ends it is set when something first waits for the end,
  // on the caller's thread (the owner usually waits and cancels there); a
  // context nobody waits on reads the clock in Err() instead.
  ctx->timerIo_ = &rt::CurrentIoContext();
  return {std::move(ctx), std::move(cancel)};
}

void Context::ArmLocked() {
  if (!timerIo_ || timer_ || err_) return;
  auto box = std::make_shared<TimerBox>(*timerIo_);
  timer_ = box;
  box->timer.expires_at(*deadline_);
  std::weak_ptr<Context> weak = weak_from_this();
  box->timer.async_wait([weak](const boost::system::error_code& ec) {
    if (ec) return;
    if (auto c = weak.lock()) c->Cancel(errors::ContextDeadline());
  });
}

void Context::EndIfPassedLocked() const {
  // Without a timer nothing waits for the end, so ending here runs nothing.
  if (!err_ && timerIo_ && !timer_ && Clock::now() >= *deadline_) err_ = errors::ContextDeadline();
}

std::pair<ContextPtr, CancelFunc> Context::WithTimeout(const ContextPtr& parent, Duration d) {
  return WithDeadline(parent, Clock::now() + d);
}

ContextPtr Context::WithValue(const ContextPtr& parent, const void* key, std::shared_ptr<void> value) {
  auto [ctx, cancel] = WithCancel(parent);
  ctx->key_ = key;
  ctx->value_ = std::move(value);
  return ctx;
}

std::shared_ptr<void> Context::Value(const void* key) const {
  for (const Context* c = this; c; c = c->parent_.get())
    if (c->key_ == key && key) return c->value_;
  return nullptr;
}

Context::~Context() {
  if (parent_ && parent_cb_) parent_->Stop(parent_cb_);
  if (timer_) {
    // The timer lives on the runtime's threads; cancel it there.
    auto box = timer_;
    asio::post(box->timer.get_executor(), [box] { box->timer.cancel(); });
  }
}

Error Context::Err() const {
  std::lock_guard lk(mu_);
  EndIfPassedLocked();
  return err_;
}

std::optional<TimePoint> Context::Deadline() const {
  if (IsBackground(this)) return std::nullopt;
  std::lock_guard lk(mu_);
  return deadline_;
}

void Context::Cancel(const Error& why) {
  if (IsBackground(this)) return;
  std::pair<CallbackId, std::function<void()>> first{0, nullptr};
  std::vector<std::pair<CallbackId, std::function<void()>>> run;
  std::shared_ptr<TimerBox> box;
  {
    std::lock_guard lk(mu_);
    if (err_) return;
    err_ = why ? why : errors::Canceled();
    first.swap(first_);
    run.swap(callbacks_);
    box = std::move(timer_);
  }
  if (box) asio::post(box->timer.get_executor(), [box] { box->timer.cancel(); });
  if (first.first != 0) first.second();
  for (auto& [id, fn] : run) fn();
}

Context::CallbackId Context::AfterFunc(std::function<void()> fn) {
  {
    std::lock_guard lk(mu_);
    EndIfPassedLocked();
    if (!err_) {
      ArmLocked();
      CallbackId id = next_id_++;
      if (first_.first == 0 && callbacks_.empty()) first_ = {id, std::move(fn)};
      else callbacks_.emplace_back(id, std::move(fn));
      return id;
    }
  }
  fn();
  return 0;
}

bool Context::Stop(CallbackId id) {
  std::lock_guard lk(mu_);
  if (id != 0 && first_.first == id) {
    first_ = {0, nullptr};
    return true;
  }
  for (auto it = callbacks_.begin(); it != callbacks_.end(); ++it) {
    if (it->first == id) {
      callbacks_.erase(it);
      return true;
    }
  }
  return false;
}

namespace {
// A named initiation: g++ 12 mishandles capturing lambda temporaries inside a
// co_await expression.
struct WaitInit {
  std::shared_ptr<Context> ctx;
  template <class Handler>
  void operator()(Handler handler) const {
    auto box = std::make_shared<std::optional<Handler>>(std::move(handler));
    ctx->AfterFunc([box] {
      auto ex = asio::get_associated_executor(**box);
      asio::post(ex, std::move(**box));
    });
  }
};
}  // namespace

Task<void> Context::Wait() {
  WaitInit init{shared_from_this()};
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(init, asio::use_awaitable);
}

}  // namespace ostrel
