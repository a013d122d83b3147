/*
 * Lets a coroutine wait on a future for a limited time, and reads a response body as JSON without
 * throwing.
 */
#include "client/panel/result.hpp"

#include <QtCore/QFutureWatcher>
#include <QtCore/QTimer>

namespace talvane::panel {

QCoro::Task<> WaitAtMost(QFuture<void> future, std::chrono::milliseconds limit) {
  if (future.isFinished()) co_return;
  struct State {
    QPromise<void> done;
    QFutureWatcher<void> watcher;
    QTimer timer;
    bool finished = false;
    void Finish() {
      if (finished) return;
      finished = true;
      done.finish();
    }
  };
  auto st = std::make_shared<State>();
  st->done.start();
  QFuture<void> wait = st->done.future();
  // The coroutine's st keeps State alive across the co_await; a shared_ptr captured here would
  // make State own itself.
  State* raw = st.get();
  QObject::connect(&st->watcher, &QFutureWatcher<void>::finished, [raw] { raw->Finish(); });
  QObject::connect(&st->timer, &QTimer::timeout, [raw] { raw->Finish(); });
  st->timer.setSingleShot(true);
  st->timer.start(limit);
  // Set after connecting, so the end of an already finished future is not missed.
  st->watcher.setFuture(future);
  co_await wait;
}

std::optional<Json> BodyJson(const HttpResponse& r) {
  Json j = Json::parse(r.body, nullptr, false);
  if (j.is_discarded()) return std::nullopt;
  return j;
}

}  // namespace talvane::panel
