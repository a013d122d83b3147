/*
 * Keeps a pool of client sessions and opens proxied streams on them. CreateProxy asks CreateStream
 * for a stream and writes the destination as its first bytes; CreateStream takes an idle session
 * or dials a new one. The stream's die hook puts the session back on the idle list, and the
 * session's own hook removes it from both maps. sessions_ holds the sessions in use as well as the
 * idle ones, so Close can reach them all. Each map has its own lock, and no function here holds
 * both at once.
 */
#include "core/kernel/transport/anytls/client.hpp"

#include "core/kernel/common/errors/format.hpp"
#include "core/kernel/log/log.hpp"

namespace ostrel::transport::anytls {

Duration EffectiveIdleDuration(Duration d) { return d <= std::chrono::seconds(5) ? std::chrono::seconds(30) : d; }

std::shared_ptr<SessionPool> SessionPool::New(DialOutFunc dialOut, PaddingRefPtr padding, PoolOptions o) {
  std::shared_ptr<SessionPool> p(new SessionPool());
  p->dialOut_ = std::move(dialOut);
  p->padding_ = std::move(padding);
  p->idleSessionTimeout_ = EffectiveIdleDuration(o.IdleSessionTimeout);
  p->checkInterval_ = EffectiveIdleDuration(o.IdleSessionCheckInterval);
  p->minIdleSession_ = o.MinIdleSession;
  rt::Spawn(rt::NewStrand(), routine(p, p->checkInterval_), "anytls idle cleanup");
  return p;
}

SessionPool::~SessionPool() { Close(); }

// Keeps just a weak pointer while sleeping, so this task does not hold the pool alive. The strong
// one lives for a single pass, and the loop ends at the first wake-up after the pool is closed or
// gone.
Task<void> SessionPool::routine(std::weak_ptr<SessionPool> weak, Duration d) {
  for (;;) {
    co_await rt::Sleep(d);
    auto self = weak.lock();
    if (!self || self->die_.load()) co_return;
    try {
      self->IdleCleanupExpTime(Clock::now() - self->idleSessionTimeout_);
    } catch (const std::exception& e) {
      // A failing clean-up stops for good rather than failing every interval.
      log::Errorln("[BUG] %v %s", std::string(e.what()), std::string("(idle clean-up)"));
      co_return;
    }
  }
}

// Removes the session from the list as it hands it out, so two callers cannot get the same one.
SessionPtr SessionPool::getIdleSession() {
  std::lock_guard g(idleSessionLock_);
  if (idleSession_.empty()) return nullptr;
  auto it = idleSession_.begin();
  SessionPtr s = std::move(it->second);
  idleSession_.erase(it);
  return s;
}

Task<errors::Result<SessionPtr>> SessionPool::createSession(ContextPtr ctx) {
  errors::Result<net::ConnPtr> c = co_await dialOut_(ctx);
  if (c.err()) co_return errors::Result<SessionPtr>(c.err());
  SessionPtr s = Session::NewClient(c.value(), padding_);
  s->seq = sessionCounter_.fetch_add(1) + 1;
  std::weak_ptr<SessionPool> weak = weak_from_this();
  std::uint64_t seq = s->seq;
  // The hook and the map entry are both in place before Run, so a session that dies at once is
  // still removed. The hook captures weak and seq rather than the session, which would otherwise
  // own itself through its hook.
  s->SetDieHook([weak, seq] {
    auto self = weak.lock();
    if (!self) return;
    {
      std::lock_guard g(self->idleSessionLock_);
      self->idleSession_.erase(~seq);
    }
    std::lock_guard g(self->sessionsLock_);
    self->sessions_.erase(seq);
  });
  {
    std::lock_guard g(sessionsLock_);
    sessions_[seq] = s;
  }
  s->Run();
  co_return errors::Result<SessionPtr>(s, {});
}

void SessionPool::returnSession(const SessionPtr& s) {
  if (s->IsClosed()) return;
  if (die_.load()) {
    s->Close();
    return;
  }
  std::lock_guard g(idleSessionLock_);
  s->idleSince = Clock::now();
  // Complementing seq reverses the map's order: seq 1 becomes 2^64 - 2 and seq 2 becomes 2^64 - 3,
  // so the later session sorts first. Newest means last created, not last used.
  idleSession_[~s->seq] = s;
}

Task<errors::Result<StreamPtr>> SessionPool::CreateStream(ContextPtr ctx) {
  using R = errors::Result<StreamPtr>;
  if (die_.load()) co_return R(errors::ClosedPipe());
  SessionPtr s = getIdleSession();
  if (!s) {
    errors::Result<SessionPtr> c = co_await createSession(ctx);
    if (c.err()) co_return R(Errorf("failed to create session: %w", c.err()));
    s = c.value();
  }
  errors::Result<StreamPtr> st = co_await s->OpenStream();
  if (st.err()) {
    // The session was taken off the idle list or never put there, and no stream hook exists yet to
    // return it, so it is closed here.
    s->Close();
    co_return R(Errorf("failed to create stream: %w", st.err()));
  }
  std::weak_ptr<SessionPool> weak = weak_from_this();
  std::weak_ptr<Session> ws = s;
  st.value()->SetDieHook([weak, ws] {
    auto self = weak.lock();
    auto sess = ws.lock();
    if (self && sess) self->returnSession(sess);
  });
  co_return st;
}

Task<errors::Result<net::ConnPtr>> SessionPool::CreateProxy(ContextPtr ctx, std::vector<std::uint8_t> socksAddr) {
  using R = errors::Result<net::ConnPtr>;
  errors::Result<StreamPtr> st = co_await CreateStream(ctx);
  if (st.err()) co_return R(st.err());
  if (socksAddr.empty()) {
    st.value()->Close();
    co_return R(Error::New("unsupported address"));
  }
  IoResult w = co_await st.value()->Write(std::as_bytes(std::span(socksAddr)));
  if (w.err()) {
    st.value()->Close();
    co_return R(w.err());
  }
  co_return R(st.value(), {});
}

// Walks from newest to oldest, and fresh sessions count towards the minimum too. With a minimum of
// 1 and three expired sessions, the newest stays with its idle time restarted and the other two
// are closed.
void SessionPool::IdleCleanupExpTime(TimePoint exp) {
  std::vector<SessionPtr> closing;
  {
    std::lock_guard g(idleSessionLock_);
    int kept = 0;
    for (auto it = idleSession_.begin(); it != idleSession_.end();) {
      SessionPtr& s = it->second;
      if (s->idleSince < exp) {
        if (kept >= minIdleSession_) {
          closing.push_back(std::move(s));
          it = idleSession_.erase(it);
          continue;
        }
        s->idleSince = Clock::now();
      }
      ++kept;
      ++it;
    }
  }
  // Closed after the lock is released, because the session's die hook takes the same non-recursive
  // mutex.
  for (auto& s : closing) s->Close();
}

std::size_t SessionPool::IdleCount() {
  std::lock_guard g(idleSessionLock_);
  return idleSession_.size();
}

std::size_t SessionPool::SessionCount() {
  std::lock_guard g(sessionsLock_);
  return sessions_.size();
}

// Sets die_ first so that CreateStream refuses new work. The map is swapped out because a die hook
// locks sessionsLock_ and erases from sessions_, which must not happen during the loop. A second
// call finds the map empty.
void SessionPool::Close() {
  die_.store(true);
  std::map<std::uint64_t, SessionPtr> all;
  {
    std::lock_guard g(sessionsLock_);
    all.swap(sessions_);
  }
  for (auto& [seq, s] : all) s->Close();
}

}  // namespace ostrel::transport::anytls
