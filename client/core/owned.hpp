// An await on behalf of an owner: a coroutine that reads its owner's members
// after the await waits through Owned, which ends in OwnerGone once the
// owner went, whatever the awaited task brought. The coroutine then unwinds
// without reaching into what is gone; the frames above it unwind too, where
// destroying the frame would leave them suspended for ever.
#pragma once

#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include <QtCore/QObject>
#include <QtCore/QPointer>
#include <qcoro/qcorotask.h>

namespace talvane::core {

// Not a std::exception: the handlers that tell the user of a failure let it
// pass to the end of the chain.
struct OwnerGone {};

// A QObject or what a shared flag of the owner's keeps alive.
class Owner {
 public:
  explicit Owner(const QObject* object) : object_(const_cast<QObject*>(object)), isObject_(true) {}
  template <class T>
  explicit Owner(const std::shared_ptr<T>& alive) : alive_(alive) {}
  explicit Owner(std::weak_ptr<const void> alive) : alive_(std::move(alive)) {}
  bool Gone() const { return isObject_ ? object_.isNull() : alive_.expired(); }

 private:
  QPointer<QObject> object_;
  std::weak_ptr<const void> alive_;
  bool isObject_ = false;
};

// Both by reference: they live in the awaiting frame, and no temporary
// stands in the co_await (g++ 12 destroys those twice).
template <class T>
QCoro::Task<T> Owned(const Owner& owner, QCoro::Task<T>& task) {
  std::optional<T> value;
  std::exception_ptr failure;
  try {
    value.emplace(co_await task);
  } catch (...) {
    failure = std::current_exception();
  }
  if (owner.Gone()) throw OwnerGone();
  if (failure) std::rethrow_exception(failure);
  co_return std::move(*value);
}

inline QCoro::Task<void> Owned(const Owner& owner, QCoro::Task<void>& task) {
  std::exception_ptr failure;
  try {
    co_await task;
  } catch (...) {
    failure = std::current_exception();
  }
  if (owner.Gone()) throw OwnerGone();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace talvane::core
