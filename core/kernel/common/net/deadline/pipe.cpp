#include "core/kernel/common/net/deadline/pipe.hpp"

#include <cstring>
#include <mutex>

namespace ostrel::deadline {
namespace detail {

// The rest of a write that a writer offers to the peer's readers. It lives in
// the writer's frame; readers copy out of it under the pair's lock.
struct Offer {
  const std::byte* data;
  std::size_t left;
  std::size_t taken = 0;
  bool delivered = false;  // some reader took from it (counts for empty writes)

  bool Pending() const noexcept { return left > 0 || !delivered; }
};

struct PipePair {
  std::mutex mu;
  // One event count for everything the pair waits on: offers, takes, closes
  // and the four deadlines.
  std::shared_ptr<packet::EventCount> ev = std::make_shared<packet::EventCount>();
  Offer* offer[2] = {nullptr, nullptr};  // offer[i]: written by end i, read by the other
  bool writing[2] = {false, false};      // end i has a writer (the write lock)
  std::atomic<bool> done[2] = {false, false};  // end i closed
};

}  // namespace detail

namespace {

const net::Addr& PipeAddr() {
  static const net::Addr a = net::Addr::Text("pipe", "pipe");
  return a;
}

Error WrapRead(Error e) {
  if (!e || e.Is(errors::EOF_()) || e.Is(errors::ClosedPipe())) return e;
  return errors::OpError("read", "pipe", e);
}

Error WrapWrite(Error e) {
  if (!e || e.Is(errors::ClosedPipe())) return e;
  return errors::OpError("write", "pipe", e);
}

// Copies into a caller's span.
struct SpanTake {
  std::span<std::byte> p;
  std::size_t n = 0;
  bool Ready() const noexcept { return true; }
  void Prepare() noexcept {}
  void Idle() noexcept {}
  std::size_t operator()(const std::byte* data, std::size_t left) noexcept {
    n = p.size() < left ? p.size() : left;
    if (n) std::memcpy(p.data(), data, n);
    return n;
  }
};

// Copies into a managed buffer made only once a block is there.
struct BufferTake {
  const net::ReadWaitOptions& opts;
  buf::Buffer b;
  bool Ready() const noexcept { return !b.IsNull(); }
  void Prepare() { b = opts.NewBuffer(buf::kStreamChunk); }
  void Idle() noexcept { b = buf::Buffer(); }
  std::size_t operator()(const std::byte* data, std::size_t left) noexcept {
    std::size_t n = b.FreeLen() < left ? b.FreeLen() : left;
    if (n) std::memcpy(b.FreeBytes().data(), data, n);
    b.Extend(n);
    return n;
  }
};

// What a read does after a look at the pair. A named type: g++ 12 fails on
// some unnamed local types held across a coroutine's suspension.
enum class ReadStep { kWait, kPrepare, kDone };

}  // namespace

PipeEnd::PipeEnd(std::shared_ptr<detail::PipePair> pair, int side)
    : pair_(std::move(pair)), side_(side), readDeadline_(pair_->ev), writeDeadline_(pair_->ev) {}

PipeEnd::~PipeEnd() { Close(); }

bool PipeEnd::AnyClosed() const noexcept { return pair_->done[0].load() || pair_->done[1].load(); }

template <class Take>
Task<Error> PipeEnd::ReadBlock(Take& take) {
  detail::PipePair& pp = *pair_;
  const int peer = 1 - side_;
  PipeDeadline::Signal sig = readDeadline_.Wait();
  for (;;) {
    packet::EventCount::Key key = pp.ev->Prepare();
    ReadStep next = ReadStep::kWait;
    Error err;
    {
      std::lock_guard lk(pp.mu);
      detail::Offer* o = pp.offer[peer];
      if (pp.done[side_].load()) {
        err = errors::ClosedPipe(), next = ReadStep::kDone;
      } else if (pp.done[peer].load()) {
        err = errors::EOF_(), next = ReadStep::kDone;
      } else if (readDeadline_.Fired(sig)) {
        err = errors::DeadlineExceeded(), next = ReadStep::kDone;
      } else if (o && o->Pending()) {
        if (take.Ready()) {
          std::size_t n = take(o->data, o->left);
          o->data += n;
          o->left -= n;
          o->taken += n;
          o->delivered = true;
          pp.ev->NotifyAll();
          next = ReadStep::kDone;
        } else {
          next = ReadStep::kPrepare;
        }
      }
    }
    if (next == ReadStep::kDone) co_return err;
    if (next == ReadStep::kPrepare) {
      // Make the buffer outside the lock, then look again.
      take.Prepare();
      continue;
    }
    take.Idle();
    co_await pp.ev->Wait(key);
  }
}

Task<IoResult> PipeEnd::Read(std::span<std::byte> p) {
  SpanTake take{p};
  Error e = co_await ReadBlock(take);
  if (e) co_return IoResult{0, WrapRead(std::move(e))};
  co_return IoResult{take.n, {}};
}

Task<net::BufferReadResult> PipeEnd::WaitReadBuffer() {
  BufferTake take{readWaitOptions_, {}};
  Error e = co_await ReadBlock(take);
  if (e) co_return net::BufferReadResult{{}, WrapRead(std::move(e))};
  readWaitOptions_.PostReturn(take.b);
  co_return net::BufferReadResult{std::move(take.b), {}};
}

bool PipeEnd::InitializeReadWaiter(const net::ReadWaitOptions& opts) {
  readWaitOptions_ = opts;
  return false;
}

namespace {
// Withdraws a writer's offer and its write lock however the write ends,
// also when its coroutine is destroyed.
struct OfferGuard {
  detail::PipePair& pp;
  int side;
  detail::Offer* offer = nullptr;

  // Under the pair's lock.
  void WithdrawLocked() noexcept {
    if (!offer) return;
    if (pp.offer[side] == offer) pp.offer[side] = nullptr;
    pp.writing[side] = false;
    offer = nullptr;
    pp.ev->NotifyAll();
  }
  ~OfferGuard() {
    if (!offer) return;
    std::lock_guard lk(pp.mu);
    WithdrawLocked();
  }
};
}  // namespace

Task<IoResult> PipeEnd::write(std::span<const std::byte> b) {
  detail::PipePair& pp = *pair_;
  if (AnyClosed()) co_return IoResult{0, errors::ClosedPipe()};
  PipeDeadline::Signal sig = writeDeadline_.Wait();
  if (writeDeadline_.Fired(sig)) co_return IoResult{0, errors::DeadlineExceeded()};

  detail::Offer offer{b.data(), b.size()};
  OfferGuard guard{pp, side_};
  for (;;) {
    packet::EventCount::Key key = pp.ev->Prepare();
    bool done = true;
    Error err;
    std::size_t taken = 0;
    {
      std::lock_guard lk(pp.mu);
      taken = offer.taken;
      if (guard.offer && !offer.Pending()) {
        // Readers took all of it.
      } else if (AnyClosed()) {
        err = errors::ClosedPipe();
      } else if (writeDeadline_.Fired(sig)) {
        err = errors::DeadlineExceeded();
      } else {
        done = false;
        if (!guard.offer && !pp.writing[side_]) {
          // Our turn: offer the whole write to the peer's readers.
          pp.writing[side_] = true;
          pp.offer[side_] = &offer;
          guard.offer = &offer;
          pp.ev->NotifyAll();
        }
      }
      // Readers stop taking from the offer the moment the write decides.
      if (done) guard.WithdrawLocked();
    }
    if (done) co_return IoResult{taken, std::move(err)};
    co_await pp.ev->Wait(key);
  }
}

Task<IoResult> PipeEnd::Write(std::span<const std::byte> p) {
  IoResult r = co_await write(p);
  r.err() = WrapWrite(std::move(r.err()));
  co_return r;
}

void PipeEnd::Close() {
  if (!pair_->done[side_].exchange(true)) pair_->ev->NotifyAll();
}

net::Addr PipeEnd::LocalAddr() const { return PipeAddr(); }
net::Addr PipeEnd::RemoteAddr() const { return PipeAddr(); }

Error PipeEnd::SetDeadline(TimePoint t) {
  if (AnyClosed()) return errors::ClosedPipe();
  readDeadline_.Set(t);
  writeDeadline_.Set(t);
  return Error();
}

Error PipeEnd::SetReadDeadline(TimePoint t) {
  if (AnyClosed()) return errors::ClosedPipe();
  readDeadline_.Set(t);
  return Error();
}

Error PipeEnd::SetWriteDeadline(TimePoint t) {
  if (AnyClosed()) return errors::ClosedPipe();
  writeDeadline_.Set(t);
  return Error();
}

std::pair<std::shared_ptr<PipeEnd>, std::shared_ptr<PipeEnd>> Pipe() {
  auto pair = std::make_shared<detail::PipePair>();
  return {std::make_shared<PipeEnd>(pair, 0), std::make_shared<PipeEnd>(pair, 1)};
}

bool IsPipe(const net::NetObject* o) noexcept { return dynamic_cast<const PipeEnd*>(o) != nullptr; }

}  // namespace ostrel::deadline
