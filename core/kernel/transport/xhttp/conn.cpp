/*
 * Joins a separate writer and reader into one tunnel connection, and lets a reader exist before
 * its body does. Until Setup installs the halves, reads and writes fail as closed. Pointers are
 * copied under mu_ and used after unlocking, so a suspended read or write does not hold up Close.
 * WaitReadCloser keeps the first outcome given to setup, body or error.
 */
#include "core/kernel/transport/xhttp/conn.hpp"

namespace ostrel::transport::xhttp {

void TunnelConn::Setup(net::ConnPtr writer, net::ConnPtr reader, std::function<void()> onClose) {
  std::lock_guard lk(mu_);
  writer_ = std::move(writer);
  reader_ = std::move(reader);
  onClose_ = std::move(onClose);
}

void TunnelConn::SetAddrs(const net::Addr& local, const net::Addr& remote) {
  std::lock_guard lk(mu_);
  local_ = local;
  remote_ = remote;
}

Task<IoResult> TunnelConn::Read(std::span<std::byte> p) {
  net::ConnPtr r;
  {
    std::lock_guard lk(mu_);
    r = reader_;
  }
  if (!r) co_return IoResult{0, errors::NetClosed()};
  co_return co_await r->Read(p);
}

Task<IoResult> TunnelConn::Write(std::span<const std::byte> p) {
  net::ConnPtr w;
  {
    std::lock_guard lk(mu_);
    w = writer_;
  }
  if (!w) co_return IoResult{0, errors::NetClosed()};
  co_return co_await w->Write(p);
}

void TunnelConn::Close() {
  net::ConnPtr w, r;
  std::function<void()> onClose;
  {
    std::lock_guard lk(mu_);
    if (closed_) return;
    closed_ = true;
    w = writer_;
    r = reader_;
    // Moved out to run after the unlock: under mu_ it would deadlock on asking this connection for
    // an address.
    onClose = std::move(onClose_);
  }
  ++deadlineGen_;
  if (w) w->Close();
  if (r) r->Close();
  if (onClose) onClose();
}

net::Addr TunnelConn::LocalAddr() const {
  std::lock_guard lk(mu_);
  return local_;
}
net::Addr TunnelConn::RemoteAddr() const {
  std::lock_guard lk(mu_);
  return remote_;
}

Task<void> TunnelConn::deadlineTask(std::weak_ptr<Conn> self, std::uint64_t gen, TimePoint t) {
  auto now = Clock::now();
  if (t > now) co_await rt::Sleep(t - now);
  auto conn = std::static_pointer_cast<TunnelConn>(self.lock());
  // A later SetDeadline or Close raises the counter, so a task started as 1 does nothing once it
  // reads 2.
  if (conn && conn->deadlineGen_.load() == gen) conn->Close();
}

Error TunnelConn::SetDeadline(TimePoint t) {
  const std::uint64_t gen = ++deadlineGen_;
  // Tested before the past check, which zero would also meet and so close the tunnel; the raised
  // generation has already cancelled the pending task.
  if (t == TimePoint{}) return {};
  if (t <= Clock::now()) {
    Close();
    return {};
  }
  rt::Spawn(rt::CurrentIoContext().get_executor(), deadlineTask(weak_from_this(), gen, t), "xhttp deadline");
  return {};
}

void WaitReadCloser::setup(net::ConnPtr body, Error err) {
  {
    std::unique_lock lk(mu_);
    if (set_) {
      // An error was recorded first, so no read will reach this late body.
      const bool drop = body && err_;
      lk.unlock();
      if (drop) body->Close();
      return;
    }
    set_ = true;
    rc_ = std::move(body);
    err_ = std::move(err);
  }
  wait_.Set();
}

Task<IoResult> WaitReadCloser::Read(std::span<std::byte> p) {
  co_await wait_.Wait();
  net::ConnPtr rc;
  Error err;
  {
    std::lock_guard lk(mu_);
    rc = rc_;
    err = err_;
  }
  if (!rc) co_return IoResult{0, err};
  co_return co_await rc->Read(p);
}

void WaitReadCloser::Close() {
  // With no outcome yet, this fails the waiting reads; otherwise it changes nothing.
  setup(nullptr, errors::NetClosed());
  net::ConnPtr rc;
  {
    std::lock_guard lk(mu_);
    rc = rc_;
  }
  if (rc) rc->Close();
}

Error WaitReadCloser::err() const {
  std::lock_guard lk(mu_);
  return err_;
}

}  // namespace ostrel::transport::xhttp
