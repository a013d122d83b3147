// The reactive state container: providers describe a value (computed from
// other providers, or held by a notifier), the container makes one element
// per provider in use, and dependents are told only when a value changes
// under its type's own equality. UI thread only; no locks.
//
//   struct Counter : Notifier<int> { int Build(Ref&) override { return 0; } };
//   const NotifierProvider<Counter> counterProvider{"counterProvider"};
//   const Computed<bool> isOddProvider{"isOddProvider", [](Ref& r) { return r.Watch(counterProvider) % 2 == 1; }};
//   auto sub = container.Listen(isOddProvider, [](const bool&, const bool& odd) { ... });
//   container.NotifierOf(counterProvider).Set(3);
#pragma once

#include <any>
#include <cmath>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "client/common/record.hpp"

namespace talvane::state {

enum class Lifetime {
  kKeepAlive,    // made at first use, kept until the container goes
  kAutoDispose,  // released as soon as nothing watches or listens to it
};

// True when next must be told to dependents: inequality under the type's own
// equality; a NaN always counts as a change.
template <class T>
bool ValueChanged(const T& prev, const T& next) {
  if constexpr (std::is_floating_point_v<T>) {
    return std::isnan(prev) || std::isnan(next) || prev != next;
  } else {
    return !(prev == next);
  }
}

class Container;
class Ref;
class ElementBase;

class ProviderBase {
 public:
  ProviderBase(std::string name, Lifetime lifetime) : name_(std::move(name)), lifetime_(lifetime) {}
  virtual ~ProviderBase() = default;
  ProviderBase(const ProviderBase&) = delete;
  ProviderBase& operator=(const ProviderBase&) = delete;

  const std::string& Name() const { return name_; }
  Lifetime GetLifetime() const { return lifetime_; }
  // The family this provider is a member of, or null.
  const void* Family() const { return family_; }
  // "nameProvider", or "nameProvider(arg)" for a family member.
  std::string DebugText() const { return name_ + argText_; }

  virtual std::unique_ptr<ElementBase> CreateElement(Container& c) const = 0;

 protected:
  template <class, class>
  friend class FamilyOf;
  std::string name_;
  Lifetime lifetime_;
  const void* family_ = nullptr;
  std::string argText_;
};

class ElementBase {
 public:
  ElementBase(Container& c, const ProviderBase& p) : container_(c), provider_(p) {}
  virtual ~ElementBase();
  const ProviderBase& Provider() const { return provider_; }

 protected:
  friend class Container;
  friend class Ref;
  template <class>
  friend class Element;

  // Makes the first value (runs the provider's or the seeded computation).
  virtual void Mount() = 0;
  // A watched provider changed: computed values recompute.
  virtual void DependencyChanged() = 0;
  // Tells listeners and dependents of the changes held back since the first
  // deferred change, when the value differs from the one before it.
  virtual void FlushDeferred() {}
  bool Idle() const { return listenerCount_ == 0 && dependents_.empty(); }
  void TellDependents();
  // Runs f(ref); what f watched becomes this element's dependencies.
  template <class F>
  auto RunTracked(F&& f);

  Container& container_;
  const ProviderBase& provider_;
  std::set<ElementBase*> dependencies_;
  std::set<ElementBase*> dependents_;
  std::vector<std::function<void()>> onDispose_;
  size_t listenerCount_ = 0;
  bool mounted_ = false;
};

// What a computation sees of the container while it runs.
class Ref {
 public:
  // The value, and the computing provider now depends on it.
  template <class P>
  decltype(auto) Watch(const P& p);
  // The value, without a dependency.
  template <class P>
  decltype(auto) Read(const P& p);
  // Runs when the provider's element is released.
  void OnDispose(std::function<void()> f) { self_->onDispose_.push_back(std::move(f)); }
  Container& GetContainer() { return container_; }

 private:
  friend class Container;
  friend class ElementBase;
  Ref(Container& c, ElementBase* self) : container_(c), self_(self) {}
  Container& container_;
  ElementBase* self_;
  std::set<ElementBase*> watched_;
};

// A listener's handle; dropping it stops listening (and may release the
// provider when nothing else uses it).
class Subscription {
 public:
  Subscription() = default;
  Subscription(Subscription&& o) noexcept { *this = std::move(o); }
  Subscription& operator=(Subscription&& o) noexcept {
    if (this != &o) {
      Close();
      close_ = std::move(o.close_);
      o.close_ = nullptr;
    }
    return *this;
  }
  ~Subscription() { Close(); }
  void Close() {
    if (auto f = std::move(close_)) {
      close_ = nullptr;
      f();
    }
  }
  bool Active() const { return static_cast<bool>(close_); }

 private:
  friend class Container;
  explicit Subscription(std::function<void()> close) : close_(std::move(close)) {}
  std::function<void()> close_;
};

template <class T>
class Element : public ElementBase {
 public:
  using ElementBase::ElementBase;
  using Listener = std::function<void(const T& prev, const T& next)>;

  const T& Value() const { return *value_; }

  // Stores next; listeners and dependents hear of it only when it changed.
  void SetValue(T next, bool changed);
  bool HasValue() const { return value_.has_value(); }
  // Changes the value in place at once, and tells of it once per loop turn:
  // the value of before the first such change is kept (one copy) until then.
  template <class F>
  void MutateDeferred(F&& f);
  // For a large value whose listeners read only the new one: f changes it
  // in place and says whether it may have changed anything. No copy is kept
  // and the value is not compared; InPlaceShouldNotify decides at the end of
  // the loop turn, and listeners get the new value as both prev and next.
  template <class F>
  void MutateInPlaceDeferred(F&& f);
  void FlushDeferred() override;

  uint64_t AddListener(Listener f) {
    listeners_.emplace(++nextId_, std::move(f));
    ++listenerCount_;
    return nextId_;
  }
  void CallListener(uint64_t id, const T& prev, const T& next) {
    auto it = listeners_.find(id);
    if (it != listeners_.end()) it->second(prev, next);
  }
  void RemoveListener(uint64_t id) {
    if (listeners_.erase(id)) --listenerCount_;
  }

 protected:
  std::optional<T> value_;
  std::map<uint64_t, Listener> listeners_;
  uint64_t nextId_ = 0;

 private:
  virtual bool ShouldNotify(const T& prev, const T& next) const { return ValueChanged(prev, next); }
  virtual bool InPlaceShouldNotify(const T&) { return true; }
  void Notify(const T& prev);
  std::optional<T> deferredPrev_;
  bool inPlacePending_ = false;
};

// A replacement of a notifier provider's initial value, for the container's
// whole life: used each time the provider's element is made.
struct Seed {
  const void* target;  // a provider, or a family for all of its members
  std::function<std::any(Ref&, void* notifier)> compute;
};

class Container {
 public:
  // post runs a function later on the UI loop; the default posts a Qt event.
  explicit Container(std::vector<Seed> seeds = {}, std::function<void(std::function<void()>)> post = {});
  ~Container();
  Container(const Container&) = delete;
  Container& operator=(const Container&) = delete;

  // Expires when the container goes: a coroutine that keeps a plain pointer
  // to it across a wait checks this before it uses the pointer again.
  std::weak_ptr<const void> Alive() const { return alive_; }

  // The provider's value; an unwatched auto-dispose provider made only for
  // this read is released on the next turn of the loop.
  template <class P>
  decltype(auto) Read(const P& p) {
    FlushBeforeOutsideUse();
    auto& e = ElementOf(p);
    if (p.GetLifetime() == Lifetime::kAutoDispose && e.Idle()) ScheduleIdleCheck(&e);
    return p.ValueOf(e);
  }

  // Calls f(prev, next) after every change; fireImmediately calls it once
  // at once with prev == next.
  template <class P, class F>
  [[nodiscard]] Subscription Listen(const P& p, F&& f, bool fireImmediately = false) {
    FlushBeforeOutsideUse();
    auto& e = ElementOf(p);
    const ProviderBase* key = &p;
    uint64_t id = e.AddListener(std::forward<F>(f));
    if (fireImmediately) {
      auto v = e.Value();
      e.CallListener(id, v, v);
    }
    std::weak_ptr<bool> alive = alive_;
    return Subscription([this, alive, key, id] {
      if (alive.expired()) return;
      auto it = elements_.find(key);
      if (it == elements_.end()) return;
      HoldGuard hold(*this);
      static_cast<typename P::ElementType*>(it->second.get())->RemoveListener(id);
      ReleaseIfIdle(it->second.get());
    });
  }

  // The notifier object of a notifier provider (made fresh with each element).
  template <class P>
  auto& NotifierOf(const P& p) {
    auto& e = ElementOf(p);
    if (p.GetLifetime() == Lifetime::kAutoDispose && e.Idle()) ScheduleIdleCheck(&e);
    return static_cast<typename P::NotifierType&>(e.GetNotifier());
  }

  // Whether the provider has an element now (tests, debugging).
  bool Exists(const ProviderBase& p) const { return elements_.count(&p) > 0; }
  // Runs the pending idle checks now (the loop does this by itself).
  void RunIdleChecks();
  // Tells now of the changes held back for the end of the loop turn; reads
  // and listens from outside a notification do this first.
  void FlushDeferred();

  // While held, elements that fall idle are released only when the outermost
  // hold ends, so no element goes away under a running notification.
  class HoldGuard {
   public:
    explicit HoldGuard(Container& c) : c_(c) { ++c_.holds_; }
    ~HoldGuard() {
      if (--c_.holds_ == 0) c_.ReleasePending();
    }
    HoldGuard(const HoldGuard&) = delete;

   private:
    Container& c_;
  };
  HoldGuard Hold() { return HoldGuard(*this); }

  template <class P>
  typename P::ElementType& ElementOf(const P& p) {
    auto it = elements_.find(&p);
    if (it == elements_.end()) {
      HoldGuard hold(*this);
      auto owned = p.CreateElement(*this);
      ElementBase* raw = owned.get();
      elements_.emplace(&p, std::move(owned));
      try {
        raw->Mount();
        raw->mounted_ = true;
      } catch (...) {
        Dispose(raw);
        throw;
      }
      return static_cast<typename P::ElementType&>(*raw);
    }
    return static_cast<typename P::ElementType&>(*it->second);
  }

  const Seed* SeedFor(const ProviderBase& p) const;

 private:
  friend class Ref;
  friend class ElementBase;
  template <class>
  friend class Element;

  void ReleaseIfIdle(ElementBase* e);
  void ReleasePending();
  void Dispose(ElementBase* e);
  void ScheduleIdleCheck(ElementBase* e);
  void ScheduleFlush(ElementBase* e);
  void FlushBeforeOutsideUse() {
    if (!deferred_.empty() && holds_ == 0) FlushDeferred();
  }
  // Replaces e's dependencies with the ones of its latest computation.
  void SetDependencies(ElementBase* e, std::set<ElementBase*> now);

  std::vector<Seed> seeds_;
  std::function<void(std::function<void()>)> post_;
  std::unordered_map<const ProviderBase*, std::unique_ptr<ElementBase>> elements_;
  std::set<const ProviderBase*> idleChecks_;
  std::set<const ProviderBase*> pendingRelease_;
  std::vector<const ProviderBase*> deferred_;  // in the order of their first change
  bool flushPosted_ = false;
  int holds_ = 0;
  bool checkPosted_ = false;
  bool closing_ = false;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// Defined here: holding a batch needs the whole Container.
template <class T>
void Element<T>::SetValue(T next, bool changed) {
  if (!value_) {
    value_ = std::move(next);
    return;
  }
  // Held-back changes are told first, so listeners see every step in order.
  FlushDeferred();
  T prev = std::exchange(*value_, std::move(next));
  if (changed) Notify(prev);
}

template <class T>
template <class F>
void Element<T>::MutateDeferred(F&& f) {
  if (!deferredPrev_) {
    deferredPrev_ = *value_;
    this->container_.ScheduleFlush(this);
  }
  f(*value_);
}

template <class T>
template <class F>
void Element<T>::MutateInPlaceDeferred(F&& f) {
  if (!f(*value_)) return;
  if (deferredPrev_ || inPlacePending_) return;
  inPlacePending_ = true;
  this->container_.ScheduleFlush(this);
}

template <class T>
void Element<T>::FlushDeferred() {
  const bool inPlace = std::exchange(inPlacePending_, false);
  if (inPlace && !deferredPrev_) {
    // Nothing of before was kept: prev is the value itself.
    if (InPlaceShouldNotify(*value_)) Notify(*value_);
    return;
  }
  if (!deferredPrev_) return;
  T prev = std::move(*deferredPrev_);
  deferredPrev_.reset();
  if (ShouldNotify(prev, *value_)) Notify(prev);
}

template <class T>
void Element<T>::Notify(const T& prev) {
  auto batch = this->container_.Hold();
  auto listeners = listeners_;  // a listener may unsubscribe itself
  for (auto& [id, f] : listeners)
    if (listeners_.count(id)) f(prev, *value_);
  TellDependents();
}

template <class F>
auto ElementBase::RunTracked(F&& f) {
  Ref ref(container_, this);
  auto v = f(ref);
  container_.SetDependencies(this, std::move(ref.watched_));
  return v;
}

template <class P>
decltype(auto) Ref::Watch(const P& p) {
  auto& e = container_.ElementOf(p);
  watched_.insert(&e);
  return p.ValueOf(e);
}
template <class P>
decltype(auto) Ref::Read(const P& p) {
  return container_.Read(p);
}

// ---- computed values ----------------------------------------------------------

template <class T>
class ComputedElement : public Element<T> {
 public:
  ComputedElement(Container& c, const ProviderBase& p, std::function<T(Ref&)> f)
      : Element<T>(c, p), compute_(std::move(f)) {}

 private:
  void Mount() override { Recompute(); }
  void DependencyChanged() override { Recompute(); }
  void Recompute() {
    T next = this->RunTracked(compute_);
    bool changed = this->HasValue() && ValueChanged(this->Value(), next);
    this->SetValue(std::move(next), changed);
  }
  std::function<T(Ref&)> compute_;
};

template <class T>
class Computed : public ProviderBase {
 public:
  using ValueType = T;
  using ElementType = Element<T>;
  Computed(std::string name, std::function<T(Ref&)> f, Lifetime l = Lifetime::kAutoDispose)
      : ProviderBase(std::move(name), l), compute_(std::move(f)) {}

  std::unique_ptr<ElementBase> CreateElement(Container& c) const override {
    return std::make_unique<ComputedElement<T>>(c, *this, compute_);
  }
  const T& ValueOf(ElementType& e) const { return e.Value(); }

 private:
  std::function<T(Ref&)> compute_;
};

// ---- notifiers ------------------------------------------------------------------

template <class T>
class NotifierElement;

// A value with operations. Build makes the first value; Set and Update
// assign, and dependents hear of it only when UpdateShouldNotify says so.
template <class T>
class Notifier {
 public:
  using ValueType = T;
  virtual ~Notifier() = default;

  virtual T Build(Ref& ref) = 0;
  virtual bool UpdateShouldNotify(const T& prev, const T& next) const { return ValueChanged(prev, next); }
  // Whether the in-place changes of the loop turn that ends left a change.
  virtual bool InPlaceShouldNotify(const T&) { return true; }

  const T& Value() const { return element_->Value(); }
  void Set(T next) {
    bool changed = UpdateShouldNotify(element_->Value(), next);
    element_->SetValue(std::move(next), changed);
  }
  // builder's empty result leaves the value unchanged.
  void Update(const std::function<std::optional<T>(const T&)>& builder) {
    if (auto next = builder(Value())) Set(std::move(*next));
  }

 protected:
  Container& GetContainer() { return element_->container_; }
  // Changes the value in place; dependents hear of all changes of a loop
  // turn once, when UpdateShouldNotify says so for the value before them.
  template <class F>
  void MutateDeferred(F&& f) {
    element_->MutateDeferred(std::forward<F>(f));
  }
  // The same without the copy of before and the comparison: f says whether
  // it changed anything; for values whose listeners read only the new one.
  template <class F>
  void MutateInPlaceDeferred(F&& f) {
    element_->MutateInPlaceDeferred(std::forward<F>(f));
  }
  // Tells now of this notifier's held-back changes.
  void FlushDeferred() { element_->FlushDeferred(); }

 private:
  friend class NotifierElement<T>;
  NotifierElement<T>* element_ = nullptr;
};

template <class T>
class NotifierElement : public Element<T> {
 public:
  NotifierElement(Container& c, const ProviderBase& p, std::unique_ptr<Notifier<T>> n)
      : Element<T>(c, p), notifier_(std::move(n)) {
    notifier_->element_ = this;
  }
  talvane::state::Notifier<T>& GetNotifier() { return *notifier_; }
  friend class talvane::state::Notifier<T>;

 private:
  bool ShouldNotify(const T& prev, const T& next) const override { return notifier_->UpdateShouldNotify(prev, next); }
  bool InPlaceShouldNotify(const T& now) override { return notifier_->InPlaceShouldNotify(now); }
  void Mount() override {
    const Seed* seed = this->container_.SeedFor(this->provider_);
    T first = this->RunTracked([&](Ref& ref) {
      return seed ? std::any_cast<T>(seed->compute(ref, notifier_.get())) : notifier_->Build(ref);
    });
    this->SetValue(std::move(first), false);
  }
  void DependencyChanged() override {
    // Build watched something: the notifier is made again from scratch.
    T next = this->RunTracked([&](Ref& ref) { return notifier_->Build(ref); });
    bool changed = notifier_->UpdateShouldNotify(this->Value(), next);
    this->SetValue(std::move(next), changed);
  }
  std::unique_ptr<talvane::state::Notifier<T>> notifier_;
};

template <class N>
class NotifierProvider : public ProviderBase {
 public:
  using ValueType = typename N::ValueType;
  using NotifierType = N;
  using ElementType = NotifierElement<ValueType>;
  explicit NotifierProvider(std::string name, Lifetime l = Lifetime::kAutoDispose,
                            std::function<std::unique_ptr<N>()> make = [] { return std::make_unique<N>(); })
      : ProviderBase(std::move(name), l), make_(std::move(make)) {}

  std::unique_ptr<ElementBase> CreateElement(Container& c) const override {
    return std::make_unique<ElementType>(c, *this, make_());
  }
  const ValueType& ValueOf(ElementType& e) const { return e.Value(); }

  // Seeds this provider: compute(ref, notifier) replaces its Build.
  Seed SeedWith(std::function<ValueType(Ref&, N&)> compute) const {
    return Seed{this, [compute](Ref& r, void* n) { return std::any(compute(r, *static_cast<N*>(n))); }};
  }

 private:
  std::function<std::unique_ptr<N>()> make_;
};

// A plain held value whose first value is fixed (or seeded).
template <class T>
class StateNotifier : public Notifier<T> {
 public:
  explicit StateNotifier(T initial = T{}) : initial_(std::move(initial)) {}
  T Build(Ref&) override { return initial_; }

 private:
  T initial_;
};

// ---- families ---------------------------------------------------------------------

template <class Arg>
size_t ArgHash(const Arg& a) {
  if constexpr (requires { Codec<Arg>::Hash(a); }) {
    return Codec<Arg>::Hash(a);
  } else {
    return std::hash<Arg>{}(a);
  }
}
template <class Arg>
std::string ArgText(const Arg& a) {
  if constexpr (requires { a.ToString(); }) {
    return a.ToString();  // records carry their own parentheses
  } else if constexpr (requires { Codec<Arg>::Write(a); }) {
    Json j = Codec<Arg>::Write(a);
    return "(" + (j.is_string() ? j.get<std::string>() : j.dump()) + ")";
  } else {
    return "(" + std::to_string(a) + ")";
  }
}

// One provider per argument value; equal arguments give the same provider.
template <class Arg, class P>
class FamilyOf {
 public:
  using Make = std::function<std::unique_ptr<P>(const Arg&)>;
  FamilyOf(std::string name, Make make) : name_(std::move(name)), make_(std::move(make)) {}
  FamilyOf(const FamilyOf&) = delete;

  const P& operator()(const Arg& arg) const {
    auto it = members_.find(arg);
    if (it == members_.end()) {
      auto p = make_(arg);
      p->family_ = this;
      p->name_ = name_;
      p->argText_ = ArgText(arg);
      it = members_.emplace(arg, std::move(p)).first;
    }
    return *it->second;
  }
  const std::string& Name() const { return name_; }

  // Seeds every member: compute(ref, notifier, arg) replaces Build.
  template <class N>
  Seed SeedWith(std::function<typename N::ValueType(Ref&, N&)> compute) const {
    return Seed{this, [compute](Ref& r, void* n) { return std::any(compute(r, *static_cast<N*>(n))); }};
  }

 private:
  struct Hash {
    size_t operator()(const Arg& a) const { return ArgHash(a); }
  };
  std::string name_;
  Make make_;
  mutable std::unordered_map<Arg, std::unique_ptr<P>, Hash> members_;
};

template <class T, class Arg>
class ComputedFamily : public FamilyOf<Arg, Computed<T>> {
 public:
  ComputedFamily(std::string name, std::function<T(Ref&, const Arg&)> f, Lifetime l = Lifetime::kAutoDispose)
      : FamilyOf<Arg, Computed<T>>(name, [f, l, name](const Arg& a) {
          return std::make_unique<Computed<T>>(name, [f, a](Ref& r) { return f(r, a); }, l);
        }) {}
};

// N is made from the argument: N(const Arg&).
template <class N, class Arg>
class NotifierFamily : public FamilyOf<Arg, NotifierProvider<N>> {
 public:
  explicit NotifierFamily(std::string name, Lifetime l = Lifetime::kAutoDispose)
      : FamilyOf<Arg, NotifierProvider<N>>(name, [l, name](const Arg& a) {
          return std::make_unique<NotifierProvider<N>>(name, l, [a] { return std::make_unique<N>(a); });
        }) {}
};

// ---- asynchronous values -------------------------------------------------------------

// Loading, loaded with a value, or failed.
template <class T>
struct AsyncValue {
  enum class Kind { kLoading, kData, kError } kind = Kind::kLoading;
  std::optional<T> data;
  std::string error;

  static AsyncValue Loading() { return {}; }
  static AsyncValue Data(T v) { return {Kind::kData, std::move(v), {}}; }
  static AsyncValue Error(std::string e) { return {Kind::kError, std::nullopt, std::move(e)}; }
  bool operator==(const AsyncValue&) const = default;
};

// An asynchronous list: reads as the loaded list (empty while none is), and
// Set assigns the loaded state with no loading state between.
template <class T>
class AsyncListNotifier : public Notifier<AsyncValue<std::vector<T>>> {
 public:
  using Base = Notifier<AsyncValue<std::vector<T>>>;
  std::vector<T> List() const {
    const auto& v = Base::Value();
    return v.data ? *v.data : std::vector<T>{};
  }
  void SetList(std::vector<T> list) { Base::Set(AsyncValue<std::vector<T>>::Data(std::move(list))); }
};

}  // namespace talvane::state
