#include "core/kernel/common/net/deadline/pipe_deadline.hpp"


#include <mutex>
#include <optional>

namespace ostrel::deadline {

// The signal word holds the generation of the current signal shifted left by
// one and, in bit 0, whether it has fired. Generations only move on after a
// signal fired, so a signal older than the current one has fired.
struct PipeDeadline::State {
  explicit State(std::shared_ptr<packet::EventCount> ev) : events(std::move(ev)) {}

  std::mutex mu;
  std::optional<Timer> timer;
  TimePoint armedAt{};      // expiry of the running timer, zero when none
  std::uint64_t epoch = 0;  // bumped by every Set: a callback of an older one does nothing
  std::atomic<std::uint64_t> sig{0};
  std::shared_ptr<packet::EventCount> events;

  // Under mu.
  void FireLocked() {
    std::uint64_t v = sig.load();
    if (v & 1) return;
    sig.store(v | 1);
    events->NotifyAll();
  }
  void RenewLocked() {
    std::uint64_t v = sig.load();
    if (v & 1) sig.store(((v >> 1) + 1) << 1);
  }
};

PipeDeadline::PipeDeadline(std::shared_ptr<packet::EventCount> events)
    : s_(std::make_shared<State>(std::move(events))) {}

PipeDeadline::~PipeDeadline() {
  if (!s_) return;
  std::lock_guard lk(s_->mu);
  ++s_->epoch;
  if (s_->timer) s_->timer->cancel();
}

void PipeDeadline::Set(TimePoint t) {
  State& s = *s_;
  std::lock_guard lk(s.mu);
  // A timer that has expired but whose callback has not run yet still counts:
  // the old deadline passed before this one was set.
  if (s.armedAt != TimePoint() && s.armedAt <= Clock::now()) s.FireLocked();
  ++s.epoch;
  s.armedAt = TimePoint();
  if (s.timer) s.timer->cancel();

  if (t == TimePoint()) {
    s.RenewLocked();
    return;
  }
  if (t > Clock::now()) {
    s.RenewLocked();
    if (!s.timer) s.timer.emplace(rt::IoContext().get_executor());
    s.timer->expires_at(t);
    s.armedAt = t;
    std::weak_ptr<State> weak = s_;
    std::uint64_t epoch = s.epoch;
    s.timer->async_wait([weak, epoch](const boost::system::error_code& ec) {
      if (ec) return;
      auto st = weak.lock();
      if (!st) return;
      std::lock_guard l(st->mu);
      if (st->epoch != epoch) return;
      st->armedAt = TimePoint();
      st->FireLocked();
    });
    return;
  }
  s.FireLocked();
}

PipeDeadline::Signal PipeDeadline::Wait() const noexcept { return s_->sig.load() >> 1; }

bool PipeDeadline::Fired(Signal sg) const noexcept {
  std::uint64_t v = s_->sig.load();
  return (v >> 1) > sg || (v & 1) != 0;
}

Task<void> PipeDeadline::Done(Signal sg) const {
  for (;;) {
    packet::EventCount::Key key = s_->events->Prepare();
    if (Fired(sg)) co_return;
    co_await s_->events->Wait(key);
  }
}

packet::EventCount& PipeDeadline::Events() const noexcept { return *s_->events; }

PipeDeadline MakePipeDeadline() { return PipeDeadline(std::make_shared<packet::EventCount>()); }

}  // namespace ostrel::deadline
