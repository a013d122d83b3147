/*
 * Provides in-memory connections for the tunnels: a pair of ends joined by two one-way pipes, and
 * a byte stream laid over two bounded block queues. In the queued form Read drains rx_ and Write
 * fills tx_, while the code serving the other side of those queues moves the blocks on. Each lock
 * is released before a coroutine waits, and waiters check the state again after waking.
 */
#include "core/kernel/transport/sudoku/httpmask/pipes.hpp"

#include <cstring>

#include "core/kernel/common/net/deadline/pipe.hpp"

namespace ostrel::transport::sudoku::httpmask {

net::Addr HalfPipeConn::LocalAddr() const {
  return !local_.IsValid() ? net::Addr::Custom("pipe", "pipe", net::Addr{}) : local_;
}

net::Addr HalfPipeConn::RemoteAddr() const {
  return !remote_.IsValid() ? net::Addr::Custom("pipe", "pipe", net::Addr{}) : remote_;
}

std::pair<std::shared_ptr<HalfPipeConn>, std::shared_ptr<HalfPipeConn>> NewHalfPipe() {
  // One synchronous pipe per direction, so each can end on its own.
  auto [ab_w, ab_r] = deadline::Pipe();
  auto [ba_w, ba_r] = deadline::Pipe();
  // The ends are crossed: a reads what b writes through the ba pipe and writes into the ab pipe
  // that b reads.
  auto a = std::make_shared<HalfPipeConn>(ba_r, ab_w);
  auto b = std::make_shared<HalfPipeConn>(ab_r, ba_w);
  return {a, b};
}

// Waits while the queue is full, which slows the writer to the pace of the reader. False means the
// queue was closed and the block was not taken.
Task<bool> BlockQueue::Push(Bytes b) {
  for (;;) {
    {
      std::lock_guard lk(mu_);
      if (closed_) co_return false;
      if (items_.size() < cap_) {
        items_.push_back(std::move(b));
        break;
      }
    }
    co_await writable_->Wait();
  }
  readable_->Notify();
  co_return true;
}

// Does not look at closed_, so blocks queued before a close can still be taken.
std::optional<Bytes> BlockQueue::TryPop() {
  std::optional<Bytes> out;
  {
    std::lock_guard lk(mu_);
    if (items_.empty()) return out;
    out = std::move(items_.front());
    items_.pop_front();
  }
  writable_->Notify();
  return out;
}

// Nullopt covers both a closed queue and a passed deadline, so callers that care must ask
// Closed(). A waiting block wins over an expired deadline, and a default TimePoint means no limit.
Task<std::optional<Bytes>> BlockQueue::Pop(TimePoint deadline) {
  bool armed = false;
  for (;;) {
    if (auto b = TryPop()) co_return b;
    if (Closed()) co_return std::nullopt;
    if (deadline != TimePoint{}) {
      if (Clock::now() >= deadline) co_return std::nullopt;
      // The timed wake-up is set once per call, however often the loop is woken early.
      if (!armed) {
        readable_->NotifyAt(co_await asio::this_coro::executor, deadline);
        armed = true;
      }
    }
    co_await readable_->Wait();
  }
}

void BlockQueue::Close() {
  {
    std::lock_guard lk(mu_);
    closed_ = true;
  }
  // The flag is set before both sides are woken, so blocked pushers and poppers find the queue
  // closed when they look again.
  readable_->Notify();
  writable_->Notify();
}

bool BlockQueue::Closed() const {
  std::lock_guard lk(mu_);
  return closed_;
}

// Hands out one block piecewise: a 10-byte block read with a 4-byte buffer gives 4, 4 and 2. The
// loop also steps over empty blocks.
Task<IoResult> QueuedConn::Read(std::span<std::byte> p) {
  while (readOff_ >= readBuf_.size()) {
    // Data already received still comes before the close.
    auto b = co_await rx_.Pop();
    if (!b) co_return IoResult{0, ClosedErr()};
    readBuf_ = std::move(*b);
    readOff_ = 0;
  }
  std::size_t n = std::min(p.size(), readBuf_.size() - readOff_);
  std::memcpy(p.data(), readBuf_.data() + readOff_, n);
  readOff_ += n;
  co_return IoResult{n, {}};
}

Task<IoResult> QueuedConn::Write(std::span<const std::byte> p) {
  if (p.empty()) co_return IoResult{0, {}};
  {
    std::lock_guard lk(mu_);
    if (closed_) co_return IoResult{0, closeErr_ ? closeErr_ : errors::ClosedPipe()};
    if (writeClosed_) co_return IoResult{0, errors::ClosedPipe()};
  }
  const auto* d = reinterpret_cast<const std::uint8_t*>(p.data());
  // The data is copied, so success means queued, not sent. A failed push can come from either kind
  // of close, and the check below picks the matching error.
  if (!co_await tx_.Push(Bytes(d, d + p.size()))) {
    if (IsClosed()) co_return IoResult{0, ClosedErr()};
    co_return IoResult{0, errors::ClosedPipe()};
  }
  co_return IoResult{p.size(), {}};
}

Error QueuedConn::CloseWrite() {
  {
    std::lock_guard lk(mu_);
    writeClosed_ = true;
  }
  // The push loop takes what is queued, then sees the end.
  tx_.Close();
  return {};
}

// The first close wins, so later calls cannot replace the error that readers and writers see.
void QueuedConn::CloseWithErrorQueued(Error e) {
  {
    std::lock_guard lk(mu_);
    if (closed_) return;
    closeErr_ = e ? std::move(e) : errors::ClosedPipe();
    closed_ = true;
  }
  rx_.Close();
  tx_.Close();
}

Error QueuedConn::ClosedErr() const {
  std::lock_guard lk(mu_);
  return closeErr_ ? closeErr_ : errors::ClosedPipe();
}

bool QueuedConn::IsClosed() const {
  std::lock_guard lk(mu_);
  return closed_;
}

bool QueuedConn::WriteClosed() const {
  std::lock_guard lk(mu_);
  return writeClosed_;
}

}  // namespace ostrel::transport::sudoku::httpmask
