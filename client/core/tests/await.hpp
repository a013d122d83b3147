// Runs a task to its end on a local event loop and returns its value or
// rethrows its failure. QCoro's own waitFor never returns for a task that
// throws, so the tests use this.
#pragma once

#include <exception>
#include <optional>
#include <type_traits>

#include <QtCore/QEventLoop>
#include <qcoro/qcorotask.h>

namespace talvane::core::test {

namespace detail {
template <class T>
struct Slot {
  std::optional<T> value;
};
template <>
struct Slot<void> {};

template <class T>
QCoro::Task<void> Drive(QCoro::Task<T> task, Slot<T>& slot, std::exception_ptr& error, bool& done, QEventLoop& loop) {
  try {
    if constexpr (std::is_void_v<T>) {
      co_await task;
    } else {
      slot.value.emplace(co_await task);
    }
  } catch (...) {
    error = std::current_exception();
  }
  done = true;
  loop.quit();
}
}  // namespace detail

template <class T>
T Await(QCoro::Task<T> task) {
  QEventLoop loop;
  detail::Slot<T> slot;
  std::exception_ptr error;
  bool done = false;
  auto driver = detail::Drive<T>(std::move(task), slot, error, done, loop);
  if (!done) loop.exec();
  if (error) std::rethrow_exception(error);
  if constexpr (!std::is_void_v<T>) return std::move(*slot.value);
}

}  // namespace talvane::core::test
