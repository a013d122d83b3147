/*
 * Decides when elements go away and when held-back changes are told. An element is idle without
 * listeners and dependents; an idle auto-dispose one is released at once, or when the outermost
 * hold ends, and dropping its edges may make its own dependencies idle in turn. Posted work
 * carries a weak handle and does nothing once the container is gone.
 */
#include "client/state/container.hpp"

#include <QtCore/QCoreApplication>
#include <QtCore/QTimer>

namespace talvane::state {

ElementBase::~ElementBase() {
  for (auto& f : onDispose_) f();
}

void ElementBase::TellDependents() {
  // Recomputing a dependent can change dependents_ through SetDependencies, so the loop walks a
  // copy and skips those that have left since.
  auto dependents = dependents_;
  for (ElementBase* d : dependents)
    if (dependents_.count(d)) d->DependencyChanged();
}

Container::Container(std::vector<Seed> seeds, std::function<void(std::function<void()>)> post)
    : seeds_(std::move(seeds)), post_(std::move(post)) {
  if (!post_) {
    post_ = [](std::function<void()> f) { QTimer::singleShot(0, QCoreApplication::instance(), std::move(f)); };
  }
}

Container::~Container() {
  // Stops ReleaseIfIdle from cascading, so the loop below alone sets the order of disposal.
  closing_ = true;
  *alive_ = false;
  alive_.reset();
  // Dependents first, so that no element outlives what it watches.
  while (!elements_.empty()) {
    auto it = elements_.begin();
    for (auto j = elements_.begin(); j != elements_.end(); ++j) {
      if (j->second->dependents_.empty()) {
        it = j;
        break;
      }
    }
    Dispose(it->second.get());
  }
}

const Seed* Container::SeedFor(const ProviderBase& p) const {
  for (const Seed& s : seeds_)
    if (s.target == &p) return &s;
  // A seed for the member itself wins over one for its whole family.
  if (p.Family())
    for (const Seed& s : seeds_)
      if (s.target == p.Family()) return &s;
  return nullptr;
}

void Container::SetDependencies(ElementBase* e, std::set<ElementBase*> now) {
  HoldGuard hold(*this);
  // New edges go in before old ones are dropped, and the hold delays releases until both sides
  // agree.
  for (ElementBase* d : now) d->dependents_.insert(e);
  for (ElementBase* old : e->dependencies_) {
    if (now.count(old)) continue;
    old->dependents_.erase(e);
    ReleaseIfIdle(old);
  }
  e->dependencies_ = std::move(now);
}

void Container::ReleaseIfIdle(ElementBase* e) {
  if (closing_ || e->Provider().GetLifetime() != Lifetime::kAutoDispose || !e->Idle()) return;
  pendingRelease_.insert(&e->Provider());
  if (holds_ == 0) ReleasePending();
}

void Container::ReleasePending() {
  // The raised count makes releases triggered by Dispose join the queue, which this loop drains,
  // instead of recursing.
  ++holds_;
  while (!pendingRelease_.empty()) {
    const ProviderBase* p = *pendingRelease_.begin();
    pendingRelease_.erase(pendingRelease_.begin());
    auto it = elements_.find(p);
    // It may have gained a listener or dependent since it was queued, so idleness is checked
    // again.
    if (it != elements_.end() && it->second->Idle() && p->GetLifetime() == Lifetime::kAutoDispose)
      Dispose(it->second.get());
  }
  --holds_;
}

void Container::Dispose(ElementBase* e) {
  auto it = elements_.find(&e->Provider());
  if (it == elements_.end()) return;
  // Taken out of the map first, so lookups no longer find the element while its dispose callbacks
  // run.
  std::unique_ptr<ElementBase> owned = std::move(it->second);
  elements_.erase(it);
  pendingRelease_.erase(&e->Provider());
  idleChecks_.erase(&e->Provider());
  std::erase(deferred_, &e->Provider());
  for (ElementBase* d : e->dependencies_) {
    d->dependents_.erase(e);
    ReleaseIfIdle(d);
  }
  e->dependencies_.clear();
  owned.reset();
}

void Container::ScheduleIdleCheck(ElementBase* e) {
  idleChecks_.insert(&e->Provider());
  if (checkPosted_) return;
  checkPosted_ = true;
  std::weak_ptr<bool> alive = alive_;
  post_([this, alive] {
    if (!alive.expired()) RunIdleChecks();
  });
}

void Container::ScheduleFlush(ElementBase* e) {
  deferred_.push_back(&e->Provider());
  if (flushPosted_) return;
  flushPosted_ = true;
  std::weak_ptr<bool> alive = alive_;
  post_([this, alive] {
    if (!alive.expired()) FlushDeferred();
  });
}

void Container::FlushDeferred() {
  flushPosted_ = false;
  HoldGuard hold(*this);
  // A listener may hold back new changes; those are told in this round too.
  while (!deferred_.empty()) {
    const ProviderBase* p = deferred_.front();
    deferred_.erase(deferred_.begin());
    auto it = elements_.find(p);
    if (it != elements_.end()) it->second->FlushDeferred();
  }
}

void Container::RunIdleChecks() {
  checkPosted_ = false;
  HoldGuard hold(*this);
  auto checks = std::move(idleChecks_);
  idleChecks_.clear();
  for (const ProviderBase* p : checks) {
    auto it = elements_.find(p);
    if (it != elements_.end()) ReleaseIfIdle(it->second.get());
  }
}

}  // namespace talvane::state
