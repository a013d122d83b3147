/*
 * Runs many sessions over one stream connection, as segments keyed from a user's password and the
 * current minute. On a server, recvLoop first has authenticate find the user, which also creates
 * reader_ and writer_, so nothing can be written before it succeeds; a client has both from
 * NewClient. Incoming bytes then pass from the reader through dispatch into a session's inbox, and
 * its pump task moves them to the pipe that Read drains. Writes go through sendData and
 * writeSegment to the connection, one segment at a time under writeLock_. The session table is
 * guarded by mu_, and die_ makes closing happen once.
 */
#include "core/kernel/transport/mieru/underlay.hpp"

#include <openssl/rand.h>

#include <cstring>

#include "core/kernel/common/errors/format.hpp"
#include "core/kernel/log/log.hpp"

namespace ostrel::transport::mieru {

namespace {

// The first segment has to come in this time.
constexpr auto kHandshakeTimeout = std::chrono::seconds(30);
// How long a first nonce is remembered, in minutes: longer than any
// timestamp the server accepts.
constexpr std::int64_t kReplayWindowMinutes = 2 * kClockSkewMinutes + 2;
// Received chunks a session holds before its underlay waits for it.
constexpr std::size_t kInboxChunks = 64;

ShaperPtr OrDefault(ShaperPtr s) { return s ? s : std::make_shared<const Shaper>(); }

bool IsControl(SegmentType t) { return t != SegmentType::DataClientToServer && t != SegmentType::DataServerToClient; }

}  // namespace

// ServerUsers

std::shared_ptr<const std::vector<Key>> ServerUsers::KeysAround(std::int64_t minute) const {
  {
    std::lock_guard g(mu_);
    if (cachedMinute_ == minute) return cached_;
  }
  // Derivation runs without the lock, so callers arriving together at a new minute may each build
  // the same list. Keys lie user by user with minutes rising, an order Candidates relies on for
  // its indexing. Callers share ownership, so a list stays valid after the cache moves on.
  auto keys = std::make_shared<std::vector<Key>>();
  for (const auto& u : users)
    for (std::int64_t m = minute - kClockSkewMinutes; m <= minute + kClockSkewMinutes; ++m)
      keys->push_back(DeriveKey(u.hashedPassword, m));
  std::lock_guard g(mu_);
  cachedMinute_ = minute;
  cached_ = keys;
  return keys;
}

// Fills keys and owners in step: owners[n] is the index in users of the user that keys[n] belongs
// to. Users whose hint matches the nonce come first, so the likely keys are tried early; the
// others follow only when the hint is not mandatory.
void ServerUsers::Candidates(const Nonce& nonce, std::int64_t minute, std::vector<Key>& keys,
                             std::vector<std::size_t>& owners) const {
  constexpr std::size_t perUser = 2 * kClockSkewMinutes + 1;
  auto all = KeysAround(minute);
  auto add = [&](std::size_t i) {
    // Each user owns perUser consecutive keys. With a skew of 1 minute perUser would be 3, and the
    // user at index 2 would own entries 6 to 8.
    for (std::size_t k = 0; k < perUser; ++k) {
      keys.push_back((*all)[i * perUser + k]);
      owners.push_back(i);
    }
  };
  std::array<std::uint8_t, 4> hint{};
  std::memcpy(hint.data(), nonce.data() + kNonceSize - 4, 4);
  for (std::size_t i = 0; i < users.size(); ++i)
    if (UserHint(users[i].name, nonce) == hint) add(i);
  if (!userHintIsMandatory)
    for (std::size_t i = 0; i < users.size(); ++i)
      if (UserHint(users[i].name, nonce) != hint) add(i);
}

// ReplayCache

bool ReplayCache::Seen(const Nonce& nonce, std::int64_t minute) {
  std::lock_guard g(mu_);
  // Old entries go once a minute, not on every connection.
  if (minute != pruned_) {
    pruned_ = minute;
    // A segment stamped ts is accepted from ts - skew to ts + skew, so its nonce must outlive
    // twice the skew. With a skew of 1 the window is 4: a nonce stored at minute 9 for stamp 10
    // could be accepted until 11 and is erased from minute 14 on.
    std::erase_if(seen_, [&](const auto& e) { return e.second < minute - kReplayWindowMinutes; });
  }
  // The lookup and the insertion are one step under the lock, so of two connections bringing the
  // same nonce exactly one gets false. A repeat keeps the minute first stored.
  return !seen_.emplace(nonce, minute).second;
}

std::size_t ReplayCache::Size() {
  std::lock_guard g(mu_);
  return seen_.size();
}

// Underlay

UnderlayPtr Underlay::NewClient(net::ConnPtr conn, std::string_view username, std::string_view password,
                                ShaperPtr shaper) {
  UnderlayPtr u(new Underlay());
  u->shaper_ = OrDefault(std::move(shaper));
  u->conn_ = std::move(conn);
  u->isClient_ = true;
  u->user_ = std::string(username);
  u->hashed_ = HashPassword(username, password);
  Key key = DeriveKey(u->hashed_, UnixMinute());
  u->writer_ = std::make_unique<SegmentWriter>(key, u->shaper_->ClientNonce(username, true));
  u->reader_ = std::make_unique<SegmentReader>(std::vector<Key>{key});
  return u;
}

UnderlayPtr Underlay::NewServer(net::ConnPtr conn, ServerParams params) {
  UnderlayPtr u(new Underlay());
  u->conn_ = std::move(conn);
  u->params_ = std::move(params);
  u->shaper_ = OrDefault(u->params_.shaper);
  return u;
}

Underlay::~Underlay() {
  if (!die_.load() && conn_) conn_->Close();
}

void Underlay::Run() { rt::Spawn(conn_->GetExecutor(), recvTask(shared_from_this()), "mieru underlay"); }

Task<void> Underlay::Serve() {
  UnderlayPtr self = shared_from_this();
  co_await recvTask(self);
}

Task<void> Underlay::recvTask(UnderlayPtr self) {
  Error e = co_await self->recvLoop();
  // Close sets the closed flag, so an error seen after a deliberate close is not logged; this test
  // has to come before the Close below.
  if (e && !self->IsClosed()) log::Debugln("[Mieru] underlay ended: %v", e);
  self->Close();
}

void Underlay::Close() {
  // Only the first caller passes; the receive task, an idle close and the owner may all get here.
  if (die_.exchange(true)) return;
  std::map<std::uint32_t, SessionPtr> sessions;
  {
    std::lock_guard g(mu_);
    // The sessions are taken out so that closeLocally runs without mu_. Emptying the table also
    // breaks the ownership cycle, since each session holds a pointer back to this underlay.
    sessions.swap(sessions_);
  }
  for (auto& [id, s] : sessions) s->closeLocally(false);
  conn_->Close();
}

std::size_t Underlay::SessionCount() {
  std::lock_guard g(mu_);
  return sessions_.size();
}

SessionPtr Underlay::find(std::uint32_t sid) {
  std::lock_guard g(mu_);
  auto it = sessions_.find(sid);
  return it == sessions_.end() ? nullptr : it->second;
}

Task<errors::Result<SessionPtr>> Underlay::OpenSession(std::vector<std::uint8_t> first) {
  using R = errors::Result<SessionPtr>;
  if (IsClosed()) co_return R(errors::ClosedPipe());
  std::uint32_t id = nextId_.fetch_add(1) + 1;
  auto s = std::make_shared<Session>(id, shared_from_this());
  {
    std::lock_guard g(mu_);
    // Registered before the request is written, because the peer's data may arrive while the write
    // is still suspended, and dispatch drops data for an id it cannot find.
    sessions_[id] = s;
  }
  opened_.fetch_add(1);
  IoResult w = co_await writeSegment(SegmentType::OpenSessionRequest, id, first);
  if (w.err()) {
    s->closeLocally(false);
    sessionClosed(id, false);
    co_return R(w.err());
  }
  // The session is usable as soon as the request is written; the peer's response is not awaited,
  // and dispatch ignores it.
  co_return R(s, {});
}

// Reads the client's nonce, picks candidate keys by it and feeds the reader until the first
// segment opens. The deadline is set once, so it limits the whole exchange, not each read. An
// error returned here ends recvLoop before any session exists.
Task<Error> Underlay::authenticate() {
  std::vector<std::uint8_t> head(4096);
  std::size_t got = 0;
  (void)conn_->SetReadDeadline(Clock::now() + kHandshakeTimeout);
  while (got < kNonceSize) {
    IoResult r = co_await conn_->Read(std::as_writable_bytes(std::span(head)).subspan(got));
    got += r.value();
    // A read may bring bytes together with an error; the error counts only if the nonce is still
    // incomplete.
    if (got < kNonceSize && r.err()) co_return r.err();
  }
  Nonce nonce{};
  std::memcpy(nonce.data(), head.data(), kNonceSize);
  const std::int64_t now = UnixMinute();
  const auto& users = params_.users->users;
  std::vector<Key> keys;
  std::vector<std::size_t> owners;
  params_.users->Candidates(nonce, now, keys, owners);
  reader_ = std::make_unique<SegmentReader>(keys);
  // The read may have taken in more than the nonce, so everything received goes to the reader,
  // nonce included.
  reader_->Feed(std::span(head.data(), got));
  std::optional<Segment> first;
  while (!first) {
    auto n = reader_->Next();
    if (n.err()) co_return n.err();
    if (n.value()) {
      first = std::move(n.value());
      break;
    }
    IoResult r = co_await conn_->Read(std::as_writable_bytes(std::span(head)));
    if (r.value()) reader_->Feed(std::span(head.data(), r.value()));
    else if (r.err()) co_return r.err();
  }
  if (first->md.type != SegmentType::OpenSessionRequest) co_return Error::New("mieru: first segment opens no session");
  std::int64_t ts = first->md.minute;
  if (ts < now - kClockSkewMinutes || ts > now + kClockSkewMinutes)
    co_return Error::New("mieru: first segment timestamp out of range");
  // Asked only after the segment has opened and its timestamp has passed, so neither unreadable
  // nor out-of-date openings take room in the cache.
  if (params_.replay && params_.replay->Seen(reader_->FirstNonce(), now))
    co_return Error::New("mieru: replayed first segment");
  // Matched gives a position in keys; owners turns it into a position in users.
  user_ = users[owners[reader_->Matched()]].name;
  // The reply direction uses the key the client's first segment opened with.
  writer_ = std::make_unique<SegmentWriter>(keys[reader_->Matched()], shaper_->ServerNonce(true));
  (void)conn_->SetReadDeadline({});
  co_return co_await dispatch(std::move(*first));
}

Task<Error> Underlay::recvLoop() {
  if (!isClient_) {
    if (Error e = co_await authenticate()) co_return e;
  }
  std::vector<std::uint8_t> buf(65536);
  Error ended;
  for (;;) {
    for (;;) {
      // Segments already buffered are handled before the next read: authenticate may have left
      // some in the reader, and waiting for new bytes first could stall them.
      auto n = reader_->Next();
      if (n.err()) co_return n.err();
      if (!n.value()) break;
      if (Error e = co_await dispatch(std::move(*n.value()))) co_return e;
      // Dispatching a close request can close the whole underlay when it was the last session and
      // closeWhenIdle_ is set.
      if (IsClosed()) co_return errors::ClosedPipe();
    }
    if (ended) co_return ended;
    IoResult r = co_await conn_->Read(std::as_writable_bytes(std::span(buf)));
    if (r.value()) reader_->Feed(std::span(buf.data(), r.value()));
    // The error is kept for one more round, so bytes that came with it are still parsed and
    // delivered before the loop ends.
    if (r.err()) ended = r.err();
  }
}

// Acts on one segment from the receive loop. It awaits the delivery, so a session with a full
// inbox holds up reading for the whole connection, and that pushes back on the peer. An error
// returned here ends the underlay.
Task<Error> Underlay::dispatch(Segment s) {
  const std::uint32_t sid = s.md.sessionId;
  switch (s.md.type) {
    case SegmentType::OpenSessionRequest: {
      if (isClient_) break;
      SessionPtr created;
      SessionPtr target = find(sid);
      if (!target) {
        created = std::make_shared<Session>(sid, shared_from_this());
        {
          std::lock_guard g(mu_);
          sessions_[sid] = created;
        }
        opened_.fetch_add(1);
        target = created;
        // Answered before onSession gets the session, so nothing the handler writes can go out
        // ahead of the response. A repeated request for a live id skips all this and only delivers
        // its payload.
        IoResult w = co_await writeSegment(SegmentType::OpenSessionResponse, sid, {});
        if (w.err()) co_return w.err();
        if (params_.onSession) params_.onSession(created, user_);
        else created->Close();
      }
      if (!s.payload.empty()) co_await target->deliver(std::move(s.payload));
      break;
    }
    case SegmentType::OpenSessionResponse: break;
    case SegmentType::DataClientToServer:
    case SegmentType::DataServerToClient: {
      // A client accepts only server-to-client data (true == true) and a server only
      // client-to-server data (false == false); the other direction is ignored.
      bool fromPeer = (s.md.type == SegmentType::DataServerToClient) == isClient_;
      if (!fromPeer || s.payload.empty()) break;
      if (SessionPtr t = find(sid)) co_await t->deliver(std::move(s.payload));
      break;
    }
    case SegmentType::CloseSessionRequest: {
      SessionPtr t;
      {
        std::lock_guard g(mu_);
        auto it = sessions_.find(sid);
        if (it != sessions_.end()) {
          t = it->second;
          sessions_.erase(it);
        }
      }
      // Done after mu_ is released. The reader still gets what was received earlier, then end of
      // file. The response below is sent even for an id not in the table.
      if (t) t->closeLocally(true);
      IoResult w = co_await writeSegment(SegmentType::CloseSessionResponse, sid, {});
      if (w.err()) co_return w.err();
      if (closeWhenIdle_ && SessionCount() == 0) Close();
      break;
    }
    case SegmentType::CloseSessionResponse: {
      std::lock_guard g(mu_);
      sessions_.erase(sid);
      break;
    }
    // The reader never lets these through over TCP.
    case SegmentType::AckClientToServer:
    case SegmentType::AckServerToClient: break;
  }
  co_return Error();
}

Task<IoResult> Underlay::writeSegment(SegmentType t, std::uint32_t sid, std::span<const std::uint8_t> payload) {
  // The carrier is driven from its own executor; a writer already on it
  // goes straight in.
  Executor ex = conn_->GetExecutor();
  Executor mine = co_await asio::this_coro::executor;
  if (mine == ex) co_return co_await writeOnHere(t, sid, payload);
  // The write moves to another executor, so the spawned coroutine owns its bytes instead of
  // borrowing the caller's span.
  std::vector<std::uint8_t> copy(payload.begin(), payload.end());
  co_return co_await asio::co_spawn(ex, writeOn(shared_from_this(), t, sid, std::move(copy)), asio::use_awaitable);
}

Task<IoResult> Underlay::writeOn(UnderlayPtr self, SegmentType t, std::uint32_t sid, std::vector<std::uint8_t> payload) {
  co_return co_await self->writeOnHere(t, sid, payload);
}

Task<IoResult> Underlay::writeOnHere(SegmentType t, std::uint32_t sid, std::span<const std::uint8_t> payload) {
  // Held from numbering the segment to its last piece, pauses included. Without it, pieces of two
  // segments could mix, or segments could leave in a different order from the one they were sealed
  // in.
  co_await writeLock_.Lock();
  packet::AsyncUnlock unlock(writeLock_);
  // Checked after taking the lock, since the underlay may have closed while this writer waited.
  if (IsClosed()) co_return IoResult{0, errors::NetClosed()};
  std::vector<std::uint8_t> out;
  Metadata md;
  md.type = t;
  md.minute = static_cast<std::uint32_t>(UnixMinute());
  md.sessionId = sid;
  md.seq = sendSeq_++;
  writer_->Append(md, payload, shaper_->Padding(IsControl(t), payload.size(), 255), out);
  // Fragmented, the segment goes in pieces with a pause after each.
  std::size_t at = 0;
  for (std::size_t n : shaper_->Cut(out.size())) {
    // No pause comes before the first piece, so a segment cut in three has two pauses.
    if (at > 0) {
      auto pause = shaper_->Pause();
      if (pause.count() > 0) co_await rt::Sleep(pause);
    }
    IoResult w = co_await conn_->Write(std::as_bytes(std::span(out).subspan(at, n)));
    if (w.err()) co_return IoResult{0, w.err()};
    at += n;
  }
  // Counts the caller's payload only, not padding or framing, so that sendData can add up its
  // progress.
  co_return IoResult{payload.size(), {}};
}

// Splits the bytes into segments of at most kMaxPayload: 2 * kMaxPayload + 10 bytes make three,
// the last of 10. The write lock is taken for each segment, so other sessions can send in between.
// On failure the count covers only the segments fully written.
Task<IoResult> Underlay::sendData(std::uint32_t sid, std::span<const std::uint8_t> bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    std::size_t n = std::min(bytes.size() - done, kMaxPayload);
    IoResult r = co_await writeSegment(dataType(), sid, bytes.subspan(done, n));
    if (r.err()) co_return IoResult{done, r.err()};
    done += n;
  }
  co_return IoResult{done, {}};
}

void Underlay::sessionClosed(std::uint32_t sid, bool notifyPeer) {
  {
    std::lock_guard g(mu_);
    sessions_.erase(sid);
  }
  if (IsClosed()) return;
  if (!notifyPeer) {
    if (closeWhenIdle_ && SessionCount() == 0) Close();
    return;
  }
  // The idle check waits until the close request is written, or the connection could close before
  // the peer is told. The pointer and id are passed as parameters because the coroutine frame
  // keeps those, while captures would die with the temporary lambda.
  rt::Spawn(conn_->GetExecutor(), [](UnderlayPtr u, std::uint32_t sid) -> Task<void> {
    co_await u->writeSegment(SegmentType::CloseSessionRequest, sid, {});
    if (u->closeWhenIdle_ && u->SessionCount() == 0) u->Close();
  }(shared_from_this(), sid), "mieru close session");
}

// Session

Session::Session(std::uint32_t id, CarrierPtr u)
    : id_(id), u_(std::move(u)), writeDeadline_(deadline::MakePipeDeadline()) {
  auto [r, w] = deadline::Pipe();
  pipeR_ = std::move(r);
  pipeW_ = std::move(w);
  inbox_ = std::make_shared<Inbox>(kInboxChunks);
  // The task gets the inbox and the pipe end but not the session, so it does not keep the session
  // alive; the destructor closes the inbox, which ends the task.
  rt::Spawn(u_->GetExecutor(), pump(inbox_, pipeW_), "mieru session");
}

Session::~Session() { inbox_->chunks.Close(); }

Task<void> Session::pump(std::shared_ptr<Inbox> in, std::shared_ptr<deadline::PipeEnd> w) {
  bool open = true;
  for (;;) {
    std::optional<std::vector<std::uint8_t>> c = co_await in->chunks.AsyncReceive();
    if (!c) break;
    // Once the reader is gone the rest is only drained.
    if (open) open = !(co_await w->Write(std::as_bytes(std::span(*c)))).err();
    in->credit.Release();
  }
  w->Close();
}

Task<void> Session::deliver(std::vector<std::uint8_t> data) {
  co_await inbox_->credit.Acquire();
  // A refused chunk never reaches pump, so its credit is given back here.
  if (!inbox_->chunks.TrySend(data)) inbox_->credit.Release();
}

Task<IoResult> Session::Read(std::span<std::byte> p) {
  IoResult r = co_await pipeR_->Read(p);
  if (r.value() == 0 && r.err()) {
    std::lock_guard g(mu_);
    // Replaces the pipe's own error with the reason for the end: end of file if the peer closed, a
    // closed-connection error otherwise. On a live session, errors such as a passed deadline go
    // through unchanged.
    if (dead_) co_return IoResult{0, readErr_};
  }
  co_return r;
}

Task<IoResult> Session::Write(std::span<const std::byte> p) {
  if (writeDeadline_.Fired(writeDeadline_.Wait())) co_return IoResult{0, errors::DeadlineExceeded()};
  {
    std::lock_guard g(mu_);
    if (dead_) co_return IoResult{0, errors::NetClosed()};
  }
  auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(p.data()), p.size());
  co_return co_await u_->sendData(id_, bytes);
}

// The local close: unread data is dropped and the peer is told. dead_ and readErr_ are set before
// the pipe closes, so a Read woken by that finds the right error.
void Session::Close() {
  {
    std::lock_guard g(mu_);
    if (dead_) return;
    dead_ = true;
    readErr_ = errors::NetClosed();
  }
  pipeR_->Close();
  inbox_->chunks.Close();
  u_->sessionClosed(id_, true);
}

// Ends the session without telling the carrier or the peer; the callers take it out of the session
// table themselves. Unlike Close it leaves the read pipe open. If the session is already dead, the
// first reason stands.
void Session::closeLocally(bool peerClosed) {
  {
    std::lock_guard g(mu_);
    if (dead_) return;
    dead_ = true;
    readErr_ = peerClosed ? errors::EOF_() : errors::NetClosed();
  }
  // Data already received stays readable: the inbox ends after it.
  inbox_->chunks.Close();
}

net::Addr Session::LocalAddr() const { return u_->localAddr(); }
net::Addr Session::RemoteAddr() const { return u_->remoteAddr(); }
Error Session::SetReadDeadline(TimePoint t) { return pipeR_->SetReadDeadline(t); }
Error Session::SetWriteDeadline(TimePoint t) {
  writeDeadline_.Set(t);
  return {};
}
Executor Session::GetExecutor() const { return u_->GetExecutor(); }

}  // namespace ostrel::transport::mieru
