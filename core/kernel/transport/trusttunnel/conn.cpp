/*
 * Lets a tunnel be used before its request has been answered. On the client, ClientConn waits on
 * two events: opened_ releases writes once a stream exists, created_ releases reads once the
 * answer is known, and Fail and Close store their error under mu_ before setting both. On the
 * server, ServerConn sends its status once, at the first Dialed, Write or Close, and holds written
 * data back until that status has gone out. The packet classes put framed datagrams on such a
 * stream, and a deadline works by closing the connection when its time comes.
 */
#include "core/kernel/transport/trusttunnel/conn.hpp"

#include <cstring>

#include "core/kernel/common/runtime/runtime.hpp"
#include "core/kernel/constant/version.hpp"

namespace ostrel::transport::trusttunnel {

namespace {

Task<void> CloseAt(std::shared_ptr<std::atomic<std::uint64_t>> gen, std::uint64_t mine, std::function<void()> close,
                   TimePoint t) {
  auto now = Clock::now();
  if (t > now) co_await rt::Sleep(t - now);
  if (gen->load() == mine) close();
}

}  // namespace

void DeadlineCloser::Arm(std::function<void()> close, TimePoint t) {
  // Each call takes a new number, which retires earlier sleepers: the one armed as 1 wakes, finds
  // 2 and leaves the connection alone. A zero time stops here, so it just cancels. gen_ is shared
  // with the sleeper and may outlive this object.
  std::uint64_t mine = ++*gen_;
  if (t == TimePoint{}) return;
  // A later Arm makes this sleeper do nothing when it wakes.
  rt::Spawn(rt::NewStrand(), CloseAt(gen_, mine, std::move(close), t), "trusttunnel deadline");
}

// --- client ------------------------------------------------------------------

ClientConn::~ClientConn() {
  // Covers a connection dropped without Close, whose callback must still run or the client's
  // tunnel count would stay too high.
  std::function<void()> f;
  {
    std::lock_guard lk(mu_);
    f = std::move(onClose_);
  }
  if (f) f();
}

void ClientConn::Opened(h2::StreamPtr st) {
  {
    std::lock_guard lk(mu_);
    // If the tunnel was closed or failed while the stream was being opened, st keeps its value and
    // is closed below, outside the lock; nobody else would close it.
    if (!closed_ && !openErr_) {
      stream_ = std::move(st);
      st = nullptr;
    }
  }
  if (st) st->Close();
  opened_.Set();
}

void ClientConn::Established() { created_.Set(); }

// Ends a tunnel that has no answer yet and keeps the first error. The close callback does not run
// here, so the tunnel counts until its owner closes or drops it.
void ClientConn::Fail(Error e) {
  h2::StreamPtr st;
  {
    std::lock_guard lk(mu_);
    // An answered tunnel stays; only its own close ends it.
    if (created_.IsSet()) return;
    if (!openErr_) openErr_ = e;
    if (!created_.IsSet() && !createErr_) createErr_ = e;
    st = stream_;
  }
  if (st) st->Close();
  opened_.Set();
  created_.Set();
}

bool ClientConn::Closed() const {
  std::lock_guard lk(mu_);
  return closed_;
}

Task<IoResult> ClientConn::Read(std::span<std::byte> p) {
  co_await created_.Wait();
  h2::StreamPtr st;
  {
    std::lock_guard lk(mu_);
    // Closing an answered tunnel leaves createErr_ empty, so a later read goes to the stream and
    // gets its result from there.
    if (createErr_) co_return IoResult{0, createErr_};
    st = stream_;
  }
  if (!st) co_return IoResult{0, errors::NetClosed()};
  co_return co_await st->Read(p);
}

Task<IoResult> ClientConn::Write(std::span<const std::byte> p) {
  // Waits for the stream, not for the answer, so the first data can follow the CONNECT request
  // without a round trip.
  co_await opened_.Wait();
  h2::StreamPtr st;
  {
    std::lock_guard lk(mu_);
    if (closed_) co_return IoResult{0, errors::NetClosed()};
    if (openErr_) co_return IoResult{0, openErr_};
    // Not null at this point: opened_ is set after a stream was stored, or after closed_ or
    // openErr_ was, and both of those have returned above.
    st = stream_;
  }
  co_return co_await st->Write(p);
}

void ClientConn::Close() {
  std::function<void()> f;
  h2::StreamPtr st;
  {
    std::lock_guard lk(mu_);
    if (closed_) return;
    closed_ = true;
    if (!openErr_) openErr_ = errors::NetClosed();
    if (!created_.IsSet() && !createErr_) createErr_ = errors::NetClosed();
    st = stream_;
    f = std::move(onClose_);
  }
  // Both events are set, so readers and writers still waiting wake up and find the errors stored
  // above.
  opened_.Set();
  created_.Set();
  if (st) st->Close();
  if (f) f();
}

Error ClientConn::CloseWrite() {
  h2::StreamPtr st;
  {
    std::lock_guard lk(mu_);
    st = stream_;
  }
  return st ? st->CloseWrite() : Error{};
}

net::Addr ClientConn::LocalAddr() const {
  std::lock_guard lk(mu_);
  return stream_ ? stream_->LocalAddr() : net::Addr{};
}

net::Addr ClientConn::RemoteAddr() const {
  std::lock_guard lk(mu_);
  return stream_ ? stream_->RemoteAddr() : net::Addr{};
}

Error ClientConn::SetDeadline(TimePoint t) {
  deadline_.ArmClose(std::weak_ptr<net::Conn>(weak_from_this()), t);
  return {};
}

Task<net::PacketReadResult> ClientPacketConn::ReadFrom(std::span<std::byte> p) {
  co_return co_await ReadServerFrame(*conn_, p);
}

Task<IoResult> ClientPacketConn::WriteTo(std::span<const std::byte> p, const net::Addr& to) {
  net::Addr dest = to.RawAddr().IsValid() ? to.RawAddr() : to;
  errors::Result<std::vector<std::uint8_t>> h = ClientFrameHeader(dest, p.size(), constant::KernelName);
  if (h.err()) co_return IoResult{0, h.err()};
  // Header and payload leave in one write, so frames never interleave.
  std::vector<std::byte> frame(h.value().size() + p.size());
  std::memcpy(frame.data(), h.value().data(), h.value().size());
  // An empty span may have a null pointer, which memcpy must not get even for zero bytes.
  if (!p.empty()) std::memcpy(frame.data() + h.value().size(), p.data(), p.size());
  IoResult w = co_await conn_->Write(frame);
  if (w.err()) co_return IoResult{0, w.err()};
  co_return IoResult{p.size(), {}};
}

// --- server ------------------------------------------------------------------

std::shared_ptr<ServerConn> ServerConn::OnStream(h2::StreamPtr st, net::Addr local, net::Addr remote) {
  auto c = std::make_shared<ServerConn>(st, nullptr, std::move(local), std::move(remote));
  // With answerNow_ set, Answer sends the status within the call and needs no task; that is why
  // the asynchronous answer is passed as nullptr.
  c->answerNow_ = [st](int status, bool end) { return st->Respond({{":status", std::to_string(status)}}, end); };
  return c;
}

bool ServerConn::Answer(int status, bool end) {
  {
    std::lock_guard lk(mu_);
    // The first caller decides the status and the others get false, which Close uses to tell a
    // refusal from an ordinary close. answered_ means decided; sent_ means the head has gone out
    // or failed.
    if (answered_) return false;
    answered_ = true;
    refused_ = end;
  }
  if (answerNow_) {
    Error e = answerNow_(status, end);
    {
      std::lock_guard lk(mu_);
      answerErr_ = e;
    }
    sent_.Set();
    return true;
  }
  auto self = std::static_pointer_cast<ServerConn>(shared_from_this());
  // self is a parameter so that it lives in the coroutine and keeps the connection alive until the
  // answer is sent; a capture would end with the lambda object.
  rt::Spawn(rt::NewStrand(), [](std::shared_ptr<ServerConn> self, int status, bool end) -> Task<void> {
    Error e = co_await self->answer_(status, end);
    {
      std::lock_guard lk(self->mu_);
      self->answerErr_ = e;
    }
    self->sent_.Set();
  }(self, status, end), "trusttunnel answer");
  return true;
}

void ServerConn::Dialed() { Answer(200, false); }

bool ServerConn::Answered() const {
  std::lock_guard lk(mu_);
  return answered_;
}

void ServerConn::Finish() {
  std::lock_guard lk(mu_);
  // Stops later writes alone: reads go on and the stream stays open.
  finished_ = true;
}

Task<IoResult> ServerConn::Read(std::span<std::byte> p) { co_return co_await io_->Read(p); }

Task<IoResult> ServerConn::Write(std::span<const std::byte> p) {
  {
    std::lock_guard lk(mu_);
    if (finished_) co_return IoResult{0, errors::NetClosed()};
  }
  // Reply bytes mean the destination is there; they follow the head.
  Answer(200, false);
  // Needed even if Dialed answered earlier, as its task may still be sending; the payload must not
  // overtake the head.
  co_await sent_.Wait();
  {
    std::lock_guard lk(mu_);
    if (answerErr_) co_return IoResult{0, answerErr_};
    if (refused_) co_return IoResult{0, errors::NetClosed()};
  }
  co_return co_await io_->Write(p);
}

Error ServerConn::CloseWrite() {
  if (auto* h = dynamic_cast<net::HalfCloser*>(io_.get())) return h->CloseWrite();
  return {};
}

void ServerConn::Close() {
  // Never connected: the client learns it from the status, which a reset
  // could overtake.
  if (Answer(502, true)) return;
  {
    std::lock_guard lk(mu_);
    // A repeated Close after a refusal leaves io_ alone too, so the 502 can still arrive.
    if (refused_) return;
  }
  io_->Close();
}

Error ServerConn::SetDeadline(TimePoint t) {
  deadline_.ArmClose(std::weak_ptr<net::Conn>(weak_from_this()), t);
  return {};
}

Error IcmpConn::SetDeadline(TimePoint t) {
  deadline_.ArmClose(std::weak_ptr<net::Conn>(weak_from_this()), t);
  return {};
}

Task<net::PacketReadResult> ServerPacketConn::ReadFirst() {
  std::vector<std::byte> buf(16384);
  net::PacketReadResult r = co_await ReadClientFrame(*stream_, buf);
  if (r.err) co_return r;
  buf.resize(r.n);
  // Kept so that the datagram read to learn the first destination is delivered again by ReadFrom.
  // first_ has no lock, so ReadFirst must have finished before ReadFrom starts.
  first_.emplace(std::move(buf), r.addr);
  co_return r;
}

void ServerPacketConn::Finish() {
  std::lock_guard lk(mu_);
  finished_ = true;
}

Task<net::PacketReadResult> ServerPacketConn::ReadFrom(std::span<std::byte> p) {
  if (first_) {
    auto [data, addr] = std::move(*first_);
    // Cleared before the size check: a 1500-byte datagram offered to a 1000-byte buffer gives
    // ShortBuffer, and the next call reads from the stream.
    first_.reset();
    if (data.size() > p.size()) co_return net::PacketReadResult{0, {}, errors::ShortBuffer()};
    std::memcpy(p.data(), data.data(), data.size());
    co_return net::PacketReadResult{data.size(), addr, {}};
  }
  co_return co_await ReadClientFrame(*stream_, p);
}

Task<IoResult> ServerPacketConn::WriteTo(std::span<const std::byte> p, const net::Addr& from) {
  {
    std::lock_guard lk(mu_);
    if (finished_) co_return IoResult{0, errors::NetClosed()};
  }
  net::Addr src = from.RawAddr().IsValid() ? from.RawAddr() : from;
  auto h = ServerFrameHeader(src, p.size());
  if (h.err()) co_return IoResult{0, h.err()};
  std::vector<std::byte> frame(kServerHead + p.size());
  std::memcpy(frame.data(), h.value().data(), kServerHead);
  if (!p.empty()) std::memcpy(frame.data() + kServerHead, p.data(), p.size());
  IoResult w = co_await stream_->Write(frame);
  if (w.err()) co_return IoResult{0, w.err()};
  // The count leaves out the frame header, so a caller can compare it with the size it passed.
  co_return IoResult{p.size(), {}};
}

void ServerPacketConn::Close() {
  // Comes first, so that a write starting during the close is refused before it reaches the
  // stream.
  Finish();
  stream_->Close();
}

Error ServerPacketConn::SetDeadline(TimePoint t) {
  deadline_.ArmClose(std::weak_ptr<net::PacketConn>(weak_from_this()), t);
  return {};
}

}  // namespace ostrel::transport::trusttunnel
