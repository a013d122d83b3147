// Running coroutines to their end inside a test on the UI loop.
#pragma once

#include <QtCore/QCoreApplication>
#include <QtCore/QEventLoop>

#include <exception>
#include <optional>
#include <string>

#include <qcoro/qcorotask.h>

namespace talvane {

// Lets queued resumptions run; a fake clock moves only when advanced.
inline void Pump() {
  for (int i = 0; i < 5; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents);
}

// What a task yielded or the text of what it threw.
template <class T>
struct Outcome {
  std::optional<T> value;
  std::optional<std::string> error;
  bool Done() const { return value || error; }
};

template <class T>
QCoro::Task<> Collect(QCoro::Task<T> task, Outcome<T>* out) {
  try {
    T v = co_await std::move(task);
    out->value = std::move(v);
  } catch (const std::exception& e) {
    out->error = e.what();
  }
}

template <class T>
Outcome<T> RunToEnd(QCoro::Task<T> task) {
  Outcome<T> out;
  Collect(std::move(task), &out);
  Pump();
  return out;
}

}  // namespace talvane
