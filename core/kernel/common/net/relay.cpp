#include "core/kernel/common/net/relay.hpp"

#include <boost/asio/co_spawn.hpp>

#include <exception>

#include "core/kernel/common/net/async_event.hpp"
#include "core/kernel/common/net/copy.hpp"

namespace ostrel::net {

void HalfClose(Conn& c) {
  if (auto* h = FindCapability<HalfCloser>(&c)) (void)h->CloseWrite();
  else c.Close();
}

namespace {

// Errors only choose between closing and half-closing the destination.
Task<void> CopyOneWay(ConnPtr dst, ConnPtr src) {
  bool failed = false;
  try {
    IoResult r = co_await Copy(dst, src);
    failed = static_cast<bool>(r.err());
  } catch (...) {
    rt::ReportFault("relay", std::current_exception());
    failed = true;
  }
  if (failed) dst->Close();
  else HalfClose(*dst);
}

}  // namespace

Task<void> Relay(ConnPtr left, ConnPtr right) {
  auto ex = co_await asio::this_coro::executor;
  auto done = std::make_shared<detail::AsyncEvent>();
  asio::co_spawn(ex, CopyOneWay(left, right), [done](std::exception_ptr) { done->Set(); });
  co_await CopyOneWay(right, left);
  co_await done->Wait();
  left->Close();
  right->Close();
}

}  // namespace ostrel::net
