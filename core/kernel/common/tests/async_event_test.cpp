#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>

#include <string>

#include "core/kernel/common/net/async_event.hpp"
#include "core/kernel/common/tests/run_task.hpp"

namespace ostrel {
namespace {

using testing::RunTask;

Task<void> WaitAndMark(std::shared_ptr<net::detail::AsyncEvent> ev, std::string* order, char mark) {
  co_await ev->Wait();
  *order += mark;
}

// Waiters wake in the order they came, the first (held inline) included, and
// a wait after Set completes at once.
TEST(AsyncEvent, WaitersWakeInOrderAndLateWaitsPassAtOnce) {
  std::string order;
  RunTask([&]() -> Task<void> {
    auto ev = std::make_shared<net::detail::AsyncEvent>();
    auto ex = co_await asio::this_coro::executor;
    for (char m : std::string("abc")) asio::co_spawn(ex, WaitAndMark(ev, &order, m), asio::detached);
    co_await asio::post(ex, asio::use_awaitable);
    EXPECT_TRUE(order.empty());
    ev->Set();
    ev->Set();
    for (int i = 0; i < 4; ++i) co_await asio::post(ex, asio::use_awaitable);
    EXPECT_EQ(order, "abc");
    co_await ev->Wait();
    EXPECT_TRUE(ev->IsSet());
  }());
}

}  // namespace
}  // namespace ostrel
