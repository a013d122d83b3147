/*
 * Carries many byte streams over one connection as frames of a type, a stream id and a length. A
 * Stream cuts its writes into data frames and sends them through its Session, whose write lock
 * keeps frames whole; one ReadLoop per session reads frames back and routes them by id. A full
 * stream stalls that loop, and with it the reading for the other streams. A session owns its
 * streams, while a stream holds only a weak reference back, and the running ReadLoop keeps the
 * session alive. The client and server wrappers at the end put an encoded target address in the
 * open frame.
 */
#include "core/kernel/transport/sudoku/mux.hpp"

#include <cstring>

#include "core/kernel/common/errors/format.hpp"
#include "core/kernel/transport/sudoku/config.hpp"
#include "core/kernel/transport/sudoku/handshake.hpp"

namespace ostrel::transport::sudoku::multiplex {
namespace {

std::string TrimASCII(std::string_view s) {
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return std::string(s);
}

}  // namespace

// Empty once the session is gone, since a stream does not keep its session alive.
net::Addr Stream::LocalAddr() const {
  auto s = session_.lock();
  return s ? s->conn_->LocalAddr() : net::Addr{};
}

net::Addr Stream::RemoteAddr() const {
  auto s = session_.lock();
  return s ? s->conn_->RemoteAddr() : net::Addr{};
}

// Looks at the queue before closed_, so data that came ahead of a close is still read before the
// error. One call returns at most the rest of the front chunk: with a 10-byte chunk and a 4-byte
// p, three reads give 4, 4 and 2.
Task<IoResult> Stream::Read(std::span<std::byte> p) {
  if (p.empty()) co_return IoResult{0, {}};
  for (;;) {
    std::size_t n = 0;
    Error err;
    bool wait = false;
    {
      std::lock_guard lk(mu_);
      if (!queue_.empty()) {
        Bytes& front = queue_.front();
        n = std::min(p.size(), front.size() - off_);
        std::memcpy(p.data(), front.data() + off_, n);
        off_ += n;
        if (off_ == front.size()) {
          queue_.pop_front();
          off_ = 0;
        }
        queued_ -= std::min(queued_, n);
      } else if (closed_) {
        err = closeErr_ ? closeErr_ : errors::ClosedPipe();
      } else {
        wait = true;
      }
    }
    if (n > 0) {
      // The freed room may be what ReadLoop is waiting for in Enqueue.
      space_->Notify();
      co_return IoResult{n, {}};
    }
    if (!wait) co_return IoResult{0, err};
    co_await readable_->Wait();
  }
}

Task<void> Stream::Enqueue(Bytes b) {
  for (;;) {
    {
      std::lock_guard lk(mu_);
      // Checked again after each wait: a chunk for a stream closed meanwhile is dropped, and
      // ReadLoop moves on.
      if (closed_) co_return;
      // An empty queue takes a chunk of any size, so none waits for room that cannot come.
      // Otherwise, with 4,000,000 bytes queued, a 262,144-byte chunk waits until at most 3,932,160
      // remain.
      if (queued_ + b.size() <= kMaxStreamQueued || queued_ == 0) {
        queued_ += b.size();
        queue_.push_back(std::move(b));
        break;
      }
    }
    // Full: the whole session waits until this reader drains it.
    co_await space_->Wait();
  }
  readable_->Notify();
}

// The first close decides the error, and a null e becomes end of file. Waking space_ matters as
// much as waking readable_: a ReadLoop waiting in Enqueue has to learn that this stream will take
// no more.
void Stream::CloseNoSend(Error e) {
  {
    std::lock_guard lk(mu_);
    if (closed_) return;
    closed_ = true;
    if (!closeErr_) closeErr_ = e ? std::move(e) : errors::EOF_();
  }
  readable_->Notify();
  space_->Notify();
}

Task<IoResult> Stream::Write(std::span<const std::byte> p) {
  if (p.empty()) co_return IoResult{0, {}};
  auto s = session_.lock();
  if (!s || s->IsClosed()) co_return IoResult{0, s ? s->ClosedErr() : errors::ClosedPipe()};
  {
    std::lock_guard lk(mu_);
    if (closed_) co_return IoResult{0, closeErr_ ? closeErr_ : errors::ClosedPipe()};
  }
  std::size_t sent = 0;
  while (sent < p.size()) {
    // 300,000 bytes go out as frames of 131,072, 131,072 and 37,856. The write lock is taken per
    // frame, so other streams can send in between, and a failure reports only the bytes of the
    // frames sent before it.
    std::size_t n = std::min(kMaxWriteChunk, p.size() - sent);
    auto chunk = std::span(reinterpret_cast<const std::uint8_t*>(p.data()) + sent, n);
    if (Error e = co_await s->SendFrame(kFrameData, id_, chunk)) co_return IoResult{sent, e};
    sent += n;
  }
  co_return IoResult{sent, {}};
}

// Ends both directions. A stream that is already closed, for example by the peer's close frame,
// returns early and sends nothing.
void Stream::Close() {
  {
    std::lock_guard lk(mu_);
    if (closed_) return;
    closed_ = true;
    if (!closeErr_) closeErr_ = errors::ClosedPipe();
  }
  readable_->Notify();
  space_->Notify();
  if (auto s = session_.lock()) {
    // Removed first, so frames still arriving for this id find no stream and are dropped. The
    // close frame goes out in its own task because this method cannot wait; the task holds the
    // session until the send is over.
    s->Remove(id_);
    rt::Spawn(s->conn_->GetExecutor(),
              [](std::shared_ptr<Session> s, std::uint32_t id) -> Task<void> {
                (void)co_await s->SendFrame(kFrameClose, id, std::span<const std::uint8_t>());
              }(s, id_),
              "sudoku mux close");
  }
}

errors::Result<std::shared_ptr<Session>> Session::NewClient(net::ConnPtr conn) {
  if (!conn) return Error::New("nil conn");
  // Uses new because the constructor is private. ReadLoop starts right away, so nothing else may
  // read conn from here on.
  std::shared_ptr<Session> s(new Session(std::move(conn), false));
  rt::Spawn(s->conn_->GetExecutor(), ReadLoop(s), "sudoku mux read");
  return errors::Result<std::shared_ptr<Session>>(s, Error{});
}

// Differs from NewClient only in the flag that lets ReadLoop take open frames and AcceptStream
// return them.
errors::Result<std::shared_ptr<Session>> Session::NewServer(net::ConnPtr conn) {
  if (!conn) return Error::New("nil conn");
  std::shared_ptr<Session> s(new Session(std::move(conn), true));
  rt::Spawn(s->conn_->GetExecutor(), ReadLoop(s), "sudoku mux read");
  return errors::Result<std::shared_ptr<Session>>(s, Error{});
}

Session::~Session() {
  if (conn_) conn_->Close();
}

bool Session::IsClosed() const {
  std::lock_guard lk(mu_);
  return closed_;
}

Error Session::ClosedErr() const {
  std::lock_guard lk(mu_);
  return closeErr_ ? closeErr_ : errors::ClosedPipe();
}

void Session::Remove(std::uint32_t id) {
  std::lock_guard lk(mu_);
  streams_.erase(id);
}

// Returns a shared pointer, so the stream outlives the lock even if another task removes its id.
StreamPtr Session::Find(std::uint32_t id) {
  std::lock_guard lk(mu_);
  auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : it->second;
}

// Only the first call takes effect, so its error is the one later callers see. The containers are
// swapped out under the lock and their streams closed after it, so no stream's lock is taken while
// mu_ is held.
void Session::CloseWithError(Error e) {
  std::map<std::uint32_t, StreamPtr> taken;
  std::deque<std::pair<StreamPtr, Bytes>> pending;
  {
    std::lock_guard lk(mu_);
    if (closed_) return;
    closed_ = true;
    closeErr_ = e ? std::move(e) : errors::ClosedPipe();
    taken.swap(streams_);
    pending.swap(accept_);
  }
  // Reading closeErr_ without the lock works here because nothing changes it once closed_ is set.
  for (auto& [id, s] : taken) s->CloseNoSend(closeErr_);
  for (auto& [s, p] : pending) s->CloseNoSend(errors::ClosedPipe());
  acceptReady_->Notify();
  acceptSpace_->Notify();
  conn_->Close();
}

Task<Error> Session::SendFrame(std::uint8_t type, std::uint32_t id, std::span<const std::uint8_t> payload) {
  if (IsClosed()) co_return ClosedErr();
  // Refused before anything is written, so the session stays usable; a peer's ReadLoop would end
  // its session over such a length.
  if (payload.size() > kMaxFramePayload)
    co_return Errorf("mux payload too large: %d", static_cast<int>(payload.size()));
  Bytes frame(kHeaderSize + payload.size());
  frame[0] = type;
  // Highest byte first: id 258 becomes 0, 0, 1, 2. The length below is laid out the same way.
  for (int i = 0; i < 4; ++i) frame[1 + i] = static_cast<std::uint8_t>(id >> (24 - 8 * i));
  auto len = static_cast<std::uint32_t>(payload.size());
  for (int i = 0; i < 4; ++i) frame[5 + i] = static_cast<std::uint8_t>(len >> (24 - 8 * i));
  if (!payload.empty()) std::memcpy(frame.data() + kHeaderSize, payload.data(), payload.size());
  auto guard = co_await writeMu_.Scoped();
  // The session may have closed while this frame waited for its turn.
  if (IsClosed()) co_return ClosedErr();
  auto [n, err] = co_await conn_->Write(std::as_bytes(std::span(frame)));
  if (!err && n != frame.size()) err = errors::ShortWrite();
  // After a partly written frame the peer can no longer tell where the next header starts, so a
  // failure ends the whole session and not just one stream.
  if (err) CloseWithError(err);
  co_return err;
}

// The receiving ReadLoop drops the stream at the reset, so the close that follows finds nothing
// left to end.
Task<void> Session::SendReset(std::uint32_t id, std::string reason) {
  if (reason.empty()) reason = "reset";
  (void)co_await SendFrame(kFrameReset, id, std::span(reinterpret_cast<const std::uint8_t*>(reason.data()), reason.size()));
  (void)co_await SendFrame(kFrameClose, id, std::span<const std::uint8_t>());
}

Task<errors::Result<StreamPtr>> Session::OpenStream(Bytes payload) {
  StreamPtr s;
  {
    std::lock_guard lk(mu_);
    if (closed_) co_return closeErr_ ? closeErr_ : errors::ClosedPipe();
    // Skips 0, which ReadLoop refuses as a stream id: after 0xFFFFFFFF comes 1.
    nextID_ = NextID(nextID_);
    s = std::make_shared<Stream>(weak_from_this(), nextID_);
    // Registered before the open goes out, so no early data is lost.
    streams_[nextID_] = s;
  }
  if (Error e = co_await SendFrame(kFrameOpen, s->Id(), payload)) {
    s->CloseNoSend(e);
    Remove(s->Id());
    co_return Errorf("mux open failed: %w", e);
  }
  co_return errors::Result<StreamPtr>(s, Error{});
}

// Streams still queued when the session closes are not returned, since CloseWithError empties the
// queue as it sets closed_.
Task<Accepted> Session::AcceptStream() {
  if (!server_) co_return Accepted{nullptr, {}, Error::New("accept is not supported on client sessions")};
  for (;;) {
    {
      std::lock_guard lk(mu_);
      if (!accept_.empty()) {
        auto [s, p] = std::move(accept_.front());
        accept_.pop_front();
        acceptSpace_->Notify();
        co_return Accepted{s, std::move(p), {}};
      }
      if (closed_) co_return Accepted{nullptr, {}, closeErr_};
    }
    co_await acceptReady_->Wait();
  }
}

// Waits in its own task while 256 streams are queued. The stream is already registered by then, so
// its data gathers in its own queue meanwhile.
Task<void> Session::Deliver(std::shared_ptr<Session> self, StreamPtr s, Bytes payload) {
  for (;;) {
    {
      std::lock_guard lk(self->mu_);
      if (self->closed_) break;
      if (self->accept_.size() < kAcceptQueueSize) {
        self->accept_.emplace_back(s, std::move(payload));
        self->acceptReady_->Notify();
        co_return;
      }
    }
    co_await self->acceptSpace_->Wait();
  }
  s->CloseNoSend(errors::ClosedPipe());
  self->Remove(s->Id());
}

// The sole reader of conn_. Each way out goes through CloseWithError, so blocked readers and
// acceptors are woken when the loop ends.
Task<void> Session::ReadLoop(std::shared_ptr<Session> self) {
  std::uint8_t h[kHeaderSize];
  for (;;) {
    if (Error e = co_await ReadFull(*self->conn_, h)) {
      self->CloseWithError(e);
      co_return;
    }
    std::uint8_t type = h[0];
    std::uint32_t id = (std::uint32_t(h[1]) << 24) | (std::uint32_t(h[2]) << 16) | (std::uint32_t(h[3]) << 8) | h[4];
    std::uint32_t len = (std::uint32_t(h[5]) << 24) | (std::uint32_t(h[6]) << 16) | (std::uint32_t(h[7]) << 8) | h[8];
    // Checked before the buffer is allocated, as the field can ask for almost 4 GiB. The bytes 0,
    // 4, 0, 0 give 262,144, the largest length accepted.
    if (len > kMaxFramePayload) {
      self->CloseWithError(Errorf("invalid mux frame length: %d", static_cast<long long>(len)));
      co_return;
    }
    Bytes payload(len);
    if (len > 0) {
      if (Error e = co_await ReadFull(*self->conn_, payload)) {
        self->CloseWithError(e);
        co_return;
      }
    }
    switch (type) {
      case kFrameOpen: {
        if (!self->server_) {
          co_await self->SendReset(id, "unexpected open");
          break;
        }
        if (id == 0) {
          co_await self->SendReset(0, "invalid stream id");
          break;
        }
        StreamPtr s;
        {
          std::lock_guard lk(self->mu_);
          // Lookup and insert share one lock, so an id cannot be taken by another task in between.
          if (!self->streams_.count(id)) {
            s = std::make_shared<Stream>(self->weak_from_this(), id);
            self->streams_[id] = s;
          }
        }
        if (!s) {
          co_await self->SendReset(id, "stream already exists");
          break;
        }
        // The loop never waits for the acceptor.
        rt::Spawn(self->conn_->GetExecutor(), Deliver(self, s, std::move(payload)), "sudoku mux accept");
        break;
      }
      case kFrameData:
        // An empty payload is skipped because Read would return 0 bytes and no error for it.
        // Waiting here is the back-pressure: no further frame is read until this stream has room.
        if (auto s = self->Find(id); s && !payload.empty()) co_await s->Enqueue(std::move(payload));
        break;
      case kFrameClose:
        if (auto s = self->Find(id)) {
          // Data queued earlier stays readable; the reader gets end of file after it.
          s->CloseNoSend(errors::EOF_());
          self->Remove(id);
        }
        break;
      case kFrameReset:
        if (auto s = self->Find(id)) {
          // The payload is the peer's reason as text, and becomes the error this stream reports.
          std::string why = TrimASCII(std::string_view(reinterpret_cast<const char*>(payload.data()), payload.size()));
          s->CloseNoSend(Error::New(why.empty() ? std::string("reset") : why));
          self->Remove(id);
        }
        break;
      default:
        self->CloseWithError(Errorf("unknown mux frame type: %d", static_cast<int>(type)));
        co_return;
    }
  }
}

}  // namespace ostrel::transport::sudoku::multiplex

namespace ostrel::transport::sudoku {

Task<errors::Result<std::shared_ptr<MultiplexClient>>> MultiplexClient::Start(net::ConnPtr conn) {
  if (!conn) co_return Error::New("nil conn");
  // Goes out before the session exists, because whatever follows it on conn is mux frames.
  if (Error e = co_await WriteKIPMessage(*conn, kKipStartMux, std::span<const std::uint8_t>())) co_return Errorf("write mux start failed: %w", e);
  auto [s, err] = multiplex::Session::NewClient(conn);
  if (err) co_return Errorf("start multiplex session failed: %w", err);
  auto c = std::make_shared<MultiplexClient>();
  c->sess_ = s;
  co_return errors::Result<std::shared_ptr<MultiplexClient>>(c, Error{});
}

// ctx is looked at once, before the open, and does not interrupt it. Success means the open frame
// was written, not that the server has reached the target.
Task<errors::Result<net::ConnPtr>> MultiplexClient::Dial(ContextPtr ctx, std::string target) {
  if (IsClosed()) co_return Error::New("multiplex session is closed");
  if (Trim(target).empty()) co_return Error::New("target address cannot be empty");
  auto [addr, aerr] = EncodeAddress(target);
  if (aerr) co_return Errorf("encode target address failed: %w", aerr);
  if (ctx && ctx->Done()) co_return ctx->Err();
  auto [s, err] = co_await sess_->OpenStream(Bytes(addr.begin(), addr.end()));
  if (err) co_return err;
  co_return errors::Result<net::ConnPtr>(s, Error{});
}

void MultiplexClient::Close() {
  if (sess_) sess_->Close();
}

bool MultiplexClient::IsClosed() const { return !sess_ || sess_->IsClosed(); }

// From here on the bytes on conn are read as frame headers, so the client's start message must
// already have been taken off it.
errors::Result<std::shared_ptr<MultiplexServer>> MultiplexServer::Accept(net::ConnPtr conn) {
  if (!conn) return Error::New("nil conn");
  auto [s, err] = multiplex::Session::NewServer(conn);
  if (err) return err;
  auto m = std::make_shared<MultiplexServer>();
  m->sess_ = s;
  return errors::Result<std::shared_ptr<MultiplexServer>>(m, Error{});
}

Task<MultiplexServer::TCP> MultiplexServer::AcceptTCP() {
  if (!sess_) co_return TCP{nullptr, {}, Error::New("nil session")};
  auto a = co_await sess_->AcceptStream();
  if (a.err) co_return TCP{nullptr, {}, a.err};
  // The payload is the address that Dial encoded. One that does not decode closes its own stream
  // only, and the session goes on.
  auto [target, err] = DecodeAddressBytes(a.payload);
  if (err) {
    a.stream->Close();
    co_return TCP{nullptr, {}, err};
  }
  co_return TCP{a.stream, target, {}};
}

void MultiplexServer::Close() {
  if (sess_) sess_->Close();
}

}  // namespace ostrel::transport::sudoku
