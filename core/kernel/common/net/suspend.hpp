// Parking a coroutine until another task, on any thread, hands it a value.
// Internal to the net library's .cpp files (it pulls in Asio's initiation).
#pragma once

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "core/kernel/common/runtime/runtime.hpp"

namespace ostrel::net::detail {

// Suspends the caller; `reg` receives a resume function, to be called once
// from any thread, that resumes the caller on its own executor with a value.
template <class T, class F>
Task<T> Suspend(F reg) {
  return asio::async_initiate<decltype(asio::use_awaitable), void(T)>(
      [](auto handler, F reg) {
        using H = decltype(handler);
        auto box = std::make_shared<std::optional<H>>(std::move(handler));
        reg(std::function<void(T)>([box](T v) {
          auto ex = asio::get_associated_executor(**box);
          asio::post(ex, [box, v = std::move(v)]() mutable {
            H h = std::move(**box);
            box->reset();
            std::move(h)(std::move(v));
          });
        }));
      },
      asio::use_awaitable, std::move(reg));
}

}  // namespace ostrel::net::detail
