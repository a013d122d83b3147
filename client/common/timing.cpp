/*
 * Supplies one-shot timers, on Qt or on a clock moved by hand, and builds per-tag debouncing,
 * throttling and the frame pause on them. A tag is held only while its timer is pending; firing or
 * cancelling removes it. The timer callbacks capture this, so the destructors of Debouncer and
 * Throttler cancel what is still pending.
 */
#include "client/common/timing.hpp"

#include <QtCore/QTimer>
#include <unordered_map>

namespace talvane {
namespace {

class QtTimerHost : public TimerHost {
 public:
  Id Start(Millis after, std::function<void()> fire) override {
    Id id = ++next_;
    auto* t = new QTimer;
    t->setSingleShot(true);
    // The entry is gone before fire runs, so fire may start or cancel timers freely. The timer is
    // deleted later because its own signal is still being delivered.
    QObject::connect(t, &QTimer::timeout, t, [this, id, fire = std::move(fire)] {
      auto it = timers_.find(id);
      if (it == timers_.end()) return;
      it->second->deleteLater();
      timers_.erase(it);
      fire();
    });
    timers_[id] = t;
    t->start(static_cast<int>(after.count()));
    return id;
  }
  void Cancel(Id id) override {
    auto it = timers_.find(id);
    if (it == timers_.end()) return;
    it->second->stop();
    it->second->deleteLater();
    timers_.erase(it);
  }
  bool Restart(Id id, Millis after) override {
    auto it = timers_.find(id);
    if (it == timers_.end()) return false;
    it->second->start(static_cast<int>(after.count()));
    return true;
  }

 private:
  Id next_ = 0;
  std::unordered_map<Id, QTimer*> timers_;
};

}  // namespace

TimerHost& QtTimers() {
  // One host per thread, as a QTimer runs on the loop of the thread it belongs to.
  static thread_local QtTimerHost host;
  return host;
}

TimerHost::Id FakeTimers::Start(Millis after, std::function<void()> fire) {
  Id id = ++next_;
  // The key is due time, then id, so timers due together fire in the order they were started.
  timers_.emplace(std::make_pair(now_ + after, id), std::move(fire));
  return id;
}

void FakeTimers::Cancel(Id id) {
  for (auto it = timers_.begin(); it != timers_.end(); ++it) {
    if (it->first.second == id) {
      timers_.erase(it);
      return;
    }
  }
}

void FakeTimers::Advance(Millis by) {
  const Millis until = now_ + by;
  // The first entry is looked up anew each round, so timers started by fire count too: in
  // Advance(10), one due at 4 that starts another for 5 later sees it run at 9.
  while (!timers_.empty() && timers_.begin()->first.first <= until) {
    auto it = timers_.begin();
    now_ = it->first.first;
    auto fire = std::move(it->second);
    timers_.erase(it);
    fire();
  }
  now_ = until;
}

Debouncer::~Debouncer() {
  for (auto& [tag, pending] : timers_) host_.Cancel(pending.id);
}

void Debouncer::Call(const std::string& tag, std::function<void()> fn, Millis duration) {
  auto held = timers_.find(tag);
  if (held != timers_.end() && host_.Restart(held->second.id, duration)) {
    held->second.fn = std::move(fn);
    return;
  }
  // Reached with a live entry when the host cannot restart, as with FakeTimers; the old timer must
  // go before a new one starts.
  Cancel(tag);
  const TimerHost::Id id = host_.Start(duration, [this, tag] {
    auto it = timers_.find(tag);
    if (it == timers_.end()) return;
    // The entry goes before the call, so fn may debounce the same tag again.
    std::function<void()> call = std::move(it->second.fn);
    timers_.erase(it);
    call();
  });
  timers_[tag] = Held{id, std::move(fn)};
}

void Debouncer::Cancel(const std::string& tag) {
  auto it = timers_.find(tag);
  if (it == timers_.end()) return;
  host_.Cancel(it->second.id);
  timers_.erase(it);
}

Throttler::~Throttler() {
  for (auto& [tag, id] : timers_) host_.Cancel(id);
}

bool Throttler::Call(const std::string& tag, std::function<void()> fn, Millis duration, bool fire) {
  // While the tag is held, later calls are dropped, not queued.
  if (timers_.count(tag)) return true;
  if (fire) {
    // The tag is held before fn runs, so a nested call with the same tag is throttled.
    timers_[tag] = host_.Start(duration, [this, tag] { timers_.erase(tag); });
    fn();
  } else {
    timers_[tag] = host_.Start(duration, [this, tag, fn = std::move(fn)] {
      // Removed first: a failing fn must not leave the tag blocked.
      timers_.erase(tag);
      fn();
    });
  }
  return false;
}

void Throttler::Cancel(const std::string& tag) {
  auto it = timers_.find(tag);
  if (it == timers_.end()) return;
  host_.Cancel(it->second);
  timers_.erase(it);
}

// Repeated calls do not extend the countdown: calls at 0 s and 3 s still pause at 5 s.
void Render::Pause() {
  throttler_.Call(tags::kRenderPause, [this] { RealPause(); }, kPauseAfter);
}

void Render::Resume() {
  throttler_.Cancel(tags::kRenderPause);
  RealResume();
}

void Render::Active() {
  RealResume();
  Pause();
}

// Unlike Resume, this asks for a frame even when drawing was not paused.
void Render::ForceResume() {
  throttler_.Cancel(tags::kRenderPause);
  if (paused_) {
    RealResume();
  } else if (hooks_.requestFrame) {
    hooks_.requestFrame();
  }
}

void Render::RealPause() {
  if (paused_) return;
  paused_ = true;
  if (hooks_.stopFrames) hooks_.stopFrames();
  if (hooks_.log) hooks_.log("pause");
}

void Render::RealResume() {
  if (!paused_) return;
  paused_ = false;
  if (hooks_.startFrames) hooks_.startFrames();
  if (hooks_.requestFrame) hooks_.requestFrame();
  if (hooks_.log) hooks_.log("resume");
}

}  // namespace talvane
