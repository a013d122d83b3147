// Waiting for a task's one result or the end of a context, whichever comes
// first.
#pragma once

#include <memory>
#include <optional>
#include <utility>

#include "core/kernel/common/queue/chan.hpp"
#include "core/kernel/common/runtime/context.hpp"
#include "core/kernel/common/runtime/runtime.hpp"

namespace ostrel::dns {

namespace detail {
template <class T>
Task<void> ForwardOne(queue::Receiver<T> rx, std::shared_ptr<queue::Chan<std::optional<T>>> out) {
  std::optional<T> v = co_await rx.AsyncReceive();
  out->Send(std::move(v));
}
}  // namespace detail

// The value of rx, or nullopt when ctx ended first (the value, when it comes
// later, is dropped).
template <class T>
Task<std::optional<T>> ReceiveOrDone(ContextPtr ctx, queue::Receiver<T> rx) {
  if (auto v = rx.TryReceive()) co_return v;
  if (ctx->Done()) co_return std::nullopt;
  // Room for both senders, so neither ever blocks.
  auto [out, outRx] = queue::NewChan<std::optional<T>>(2);
  Executor ex = co_await asio::this_coro::executor;
  rt::Spawn(ex, detail::ForwardOne<T>(rx, out), "dns wait");
  std::weak_ptr<queue::Chan<std::optional<T>>> weak = out;
  auto id = ctx->AfterFunc([weak] {
    if (auto ch = weak.lock()) ch->Send(std::nullopt);
  });
  std::optional<std::optional<T>> got = co_await outRx.AsyncReceive();
  if (id) ctx->Stop(id);
  if (!got) co_return std::nullopt;
  co_return std::move(*got);
}

}  // namespace ostrel::dns
