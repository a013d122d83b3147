/*
 * Computes exponential delays and sleeps them on an asio timer that a context can cut short. Each
 * Wait takes its delay from the shared attempt counter, so successive waits grow until the counter
 * is reset.
 */
#include "core/kernel/component/slowdown/slowdown.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include <cmath>
#include <limits>
#include <random>

namespace ostrel::slowdown {

namespace {

using namespace std::chrono_literals;

// Keeps the top 53 of 64 bits, as many as a double holds exactly, so the result is at least 0 and
// below 1.
double RandFraction() {
  thread_local std::mt19937_64 gen{std::random_device{}()};
  return static_cast<double>(gen() >> 11) / static_cast<double>(std::uint64_t{1} << 53);
}

struct WaitState {
  explicit WaitState(const Executor& ex) : timer(ex) {}
  Timer timer;
};

// Cancels on the timer's executor, not on the calling thread; the shared state keeps the timer
// alive until then.
struct CancelWait {
  std::shared_ptr<WaitState> st;
  Executor ex;
  void operator()() const {
    asio::post(ex, [st = st] { st->timer.cancel(); });
  }
};

}  // namespace

ostrel::Duration Backoff::ForAttempt(double n) const {
  using ns = std::chrono::nanoseconds;
  ostrel::Duration min = Min > ostrel::Duration::zero() ? Min : ostrel::Duration(100ms);
  ostrel::Duration max = Max > ostrel::Duration::zero() ? Max : ostrel::Duration(10s);
  if (min >= max) return max;
  double factor = Factor > 0 ? Factor : 2;
  const double minNs = static_cast<double>(std::chrono::duration_cast<ns>(min).count());
  double d = minNs * std::pow(factor, n);
  // With 10 ms, factor 2 and n = 3, picks between 10 and 80 ms.
  if (Jitter) d = RandFraction() * (d - minNs) + minNs;
  // Negated so that NaN, like infinity, gives max.
  if (!(d < static_cast<double>(std::numeric_limits<std::int64_t>::max()))) return max;
  ostrel::Duration out = std::chrono::duration_cast<ostrel::Duration>(ns(static_cast<std::int64_t>(d)));
  if (out < min) return min;
  if (out > max) return max;
  return out;
}

ostrel::Duration Backoff::Duration() {
  std::uint64_t n = attempt_.fetch_add(1);
  return ForAttempt(static_cast<double>(n));
}

Task<Error> SlowDown::Wait(ContextPtr ctx) {
  if (Error e = ctx->Err()) co_return e;
  auto ex = co_await asio::this_coro::executor;
  auto st = std::make_shared<WaitState>(ex);
  st->timer.expires_after(backoff.Duration());
  auto id = ctx->AfterFunc(CancelWait{st, ex});
  auto [ec] = co_await st->timer.async_wait(asio::as_tuple(asio::use_awaitable));
  ctx->Stop(id);
  if (ec) co_return ctx->Err();
  co_return Error();
}

SlowDownPtr New() { return std::make_shared<SlowDown>(2, true, 10ms, 1s); }

}  // namespace ostrel::slowdown
