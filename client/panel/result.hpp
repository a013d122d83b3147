// Note for coroutines here: QCoro's promise moves from any non-const lvalue
// given to co_return and assigns other types through its variant, so return
// members as copies and JSON values wrapped in their exact result type.
//
// What a panel operation gives back: its value, or a failure that is either a
// display text or the transport's error (turned into a text by HandleError).
#pragma once

#include <QtCore/QFuture>
#include <QtCore/QPromise>

#include <memory>
#include <optional>
#include <string>
#include <variant>

#include <qcoro/qcorofuture.h>
#include <qcoro/qcorotask.h>

#include "client/common/record.hpp"
#include "client/panel/http_client.hpp"

namespace talvane::panel {

struct Failure {
  std::string text;
  std::optional<HttpError> http;
  static Failure Text(std::string t) { return {std::move(t), std::nullopt}; }
  static Failure Http(HttpError e) { return {{}, std::move(e)}; }
};

template <class T>
class Result {
 public:
  Result() : v_(Failure{}) {}
  // Exact types only: JSON values convert to anything, so a looser
  // constructor would let a JSON value become a failure or a null result.
  template <class U, std::enable_if_t<std::is_same_v<std::decay_t<U>, T>, int> = 0>
  Result(U&& value) : v_(std::in_place_index<0>, std::forward<U>(value)) {}
  template <class U, std::enable_if_t<std::is_same_v<std::decay_t<U>, Failure>, int> = 0>
  Result(U&& f) : v_(std::in_place_index<1>, std::forward<U>(f)) {}
  bool ok() const { return v_.index() == 0; }
  const T& value() const { return std::get<0>(v_); }
  T& value() { return std::get<0>(v_); }
  const Failure& failure() const { return std::get<1>(v_); }
  // The failure's text (empty for a success); texts made by HandleError.
  const std::string& error() const {
    static const std::string none;
    return ok() ? none : failure().text;
  }

 private:
  std::variant<T, Failure> v_;
};
struct Done {};

// A failure with a display text.
template <class T>
Result<T> TextFailure(std::string text) {
  return Result<T>(Failure::Text(std::move(text)));
}
// The answer's body as JSON, or nothing when it is not JSON.
std::optional<Json> BodyJson(const HttpResponse& r);

// A shared running operation and the number that tells it from later ones.
template <class T>
struct Flight {
  uint64_t id = 0;
  QFuture<T> future;
};

// Runs a task to its end and lets any number of callers wait for its result.
template <class T>
QFuture<T> Share(QCoro::Task<T> task) {
  auto promise = std::make_shared<QPromise<T>>();
  promise->start();
  QFuture<T> future = promise->future();
  [](QCoro::Task<T> t, std::shared_ptr<QPromise<T>> p) -> QCoro::Task<> {
    T v = co_await std::move(t);
    p->addResult(std::move(v));
    p->finish();
  }(std::move(task), promise);
  return future;
}

// Waits until the future is finished or the limit has passed.
QCoro::Task<> WaitAtMost(QFuture<void> future, std::chrono::milliseconds limit);

}  // namespace talvane::panel
