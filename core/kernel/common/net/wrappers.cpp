/*
 * Holds back reads on a connection until its response step has run. Whoever reads first, or calls
 * Response directly, runs the step; state_ moves from not run through running to done and never
 * back. The stored error then decides whether reads reach the inner connection.
 */
#include "core/kernel/common/net/wrappers.hpp"

#include <exception>

namespace ostrel::net {

EarlyConnImpl::EarlyConnImpl(ConnPtr conn, ResponseFunc response) : ConnWrapper(std::move(conn)), resFunc_(std::move(response)) {}

// The state is tested first: its acquire load pairs with the release store in Response, which
// makes resErr_ readable.
bool EarlyConnImpl::Success() const noexcept { return state_.load(std::memory_order_acquire) == kDone && !resErr_; }

Task<Error> EarlyConnImpl::Response() {
  int expected = kNotRun;
  if (state_.compare_exchange_strong(expected, kRunning, std::memory_order_acq_rel)) {
    std::exception_ptr fault;
    try {
      resErr_ = co_await resFunc_();
    } catch (...) {
      // A faulty step must not leave the waiters hanging.
      fault = std::current_exception();
      resErr_ = Error::New("early connection response step failed");
    }
    // Error, state, event, in this order: a woken waiter reads resErr_ without checking again.
    // Rethrowing comes last, and only the running caller sees the exception.
    state_.store(kDone, std::memory_order_release);
    done_.Set();
    if (fault) std::rethrow_exception(fault);
    co_return resErr_;
  }
  // The failed exchange left the state it found in expected.
  if (expected != kDone) co_await done_.Wait();
  co_return resErr_;
}

Task<IoResult> EarlyConnImpl::Read(std::span<std::byte> p) {
  if (state_.load(std::memory_order_acquire) != kDone) {
    if (Error e = co_await Response()) co_return IoResult{0, e};
  } else if (resErr_) {
    co_return IoResult{0, resErr_};
  }
  co_return co_await conn_->Read(p);
}

Task<Error> EarlyConnImpl::ReadBuffer(buf::Buffer& b) {
  if (state_.load(std::memory_order_acquire) != kDone) {
    if (Error e = co_await Response()) co_return e;
  } else if (resErr_) {
    co_return resErr_;
  }
  co_return co_await conn_->ReadBuffer(b);
}

std::shared_ptr<EarlyConnImpl> NewEarlyConn(ConnPtr conn, ResponseFunc response) {
  return std::make_shared<EarlyConnImpl>(std::move(conn), std::move(response));
}

std::shared_ptr<RefConn> NewRefConn(ConnPtr conn, std::shared_ptr<void> ref) {
  return std::make_shared<RefConn>(std::move(conn), std::move(ref));
}

bool NeedHandshake(NetObject* conn) {
  auto* h = FindCapability<EarlyHandshake>(conn);
  return h && h->NeedHandshake();
}

}  // namespace ostrel::net
