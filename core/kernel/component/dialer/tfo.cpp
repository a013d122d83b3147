/*
 * Opens a TCP connection lazily: the first Write dials with Fast Open and hands its bytes to the
 * dial, and once that succeeds calls are forwarded to the resulting connection. A Read that comes
 * earlier waits on a shared event, raised by a finished dial or by the end of the context. The
 * connection pointer is guarded by a mutex and closing is marked by an atomic flag.
 */
#include "core/kernel/component/dialer/tfo.hpp"

#include "core/kernel/common/net/socket.hpp"

namespace ostrel::dialer {

namespace {
// Shares ownership of the event instead of pointing at the connection, so the callback can run
// after the TfoConn is destroyed.
struct RaiseOnEnd {
  std::shared_ptr<net::detail::AsyncEvent> ev;
  void operator()() const { ev->Set(); }
};
}  // namespace

TfoConn::TfoConn(Executor ex, std::string network, std::string address, SystemDialer dialer)
    : ex_(std::move(ex)), network_(std::move(network)), address_(std::move(address)), dialer_(std::move(dialer)) {
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), kConnectLimit);
  ctx_ = std::move(ctx);
  cancel_ = std::move(cancel);
  // A reader waiting for the connection also wakes when the limit ends.
  ctx_->AfterFunc(RaiseOnEnd{dialed_});
}

TfoConn::~TfoConn() {
  if (cancel_) cancel_();
}

// Returns a shared copy, so callers can suspend on the connection after the lock is released.
net::ConnPtr TfoConn::Established() const {
  std::lock_guard lk(mu_);
  return conn_;
}

net::NetObject* TfoConn::Upstream() const { return Established().get(); }

Task<IoResult> TfoConn::Write(std::span<const std::byte> p) {
  if (closed_.load()) co_return IoResult{0, errors::ClosedPipe()};
  if (auto c = Established()) co_return co_await c->Write(p);
  DialResult r = co_await dialer_.DialFastOpen(ctx_, network_, address_, p);
  if (r.err()) co_return IoResult{0, r.err()};
  {
    std::lock_guard lk(mu_);
    conn_ = r.value();
  }
  dialed_->Set();
  // Close sets closed_ before it looks for conn_, and here conn_ is stored before closed_ is read,
  // so at least one side closes a connection that finishes during Close.
  if (closed_.load()) r.value()->Close();
  co_return IoResult{p.size(), {}};
}

Task<IoResult> TfoConn::Read(std::span<std::byte> p) {
  if (closed_.load()) co_return IoResult{0, errors::ClosedPipe()};
  auto c = Established();
  if (!c) {
    co_await dialed_->Wait();
    // The event does not tell why it was raised: closed_ means Close, a present connection means
    // success, and neither means the context ended first.
    if (closed_.load()) co_return IoResult{0, errors::ClosedPipe()};
    c = Established();
    if (!c) co_return IoResult{0, errors::UnexpectedEOF()};
  }
  co_return co_await c->Read(p);
}

void TfoConn::Close() {
  closed_.store(true);
  if (cancel_) cancel_();
  if (auto c = Established()) c->Close();
}

net::Addr TfoConn::LocalAddr() const {
  if (auto c = Established()) return c->LocalAddr();
  return net::Addr::Tcp(IPAddr(), 0);
}

net::Addr TfoConn::RemoteAddr() const {
  if (auto c = Established()) return c->RemoteAddr();
  return net::Addr::Tcp(IPAddr(), 0);
}

Error TfoConn::SetDeadline(TimePoint t) {
  if (Error e = SetReadDeadline(t)) return e;
  return SetWriteDeadline(t);
}

Error TfoConn::SetReadDeadline(TimePoint t) {
  if (auto c = Established()) return c->SetReadDeadline(t);
  return {};
}

Error TfoConn::SetWriteDeadline(TimePoint t) {
  if (auto c = Established()) return c->SetWriteDeadline(t);
  return {};
}

std::shared_ptr<TfoConn> dialTFO(Executor ex, std::string network, std::string address, SystemDialer dialer) {
  return std::make_shared<TfoConn>(std::move(ex), std::move(network), std::move(address), std::move(dialer));
}

}  // namespace ostrel::dialer
