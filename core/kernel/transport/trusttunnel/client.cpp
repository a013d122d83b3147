/*
 * Carries tunnels as CONNECT requests on one shared carrier session per client, which is dialled
 * on first need and again once it is unusable. Tunnel returns a ClientConn at once and starts two
 * tasks for it: RoundTrip gets the session, opens the stream and waits for status 200, while
 * Watchdog fails the connection if no answer comes in time. Two loops check a quiet client and
 * close an idle carrier, holding the client weakly while they sleep. mu_ guards session_, dialing_
 * and closed_ and is not held across an await. PoolClient chooses the client for a new tunnel by
 * its tunnel count.
 */
#include "core/kernel/transport/trusttunnel/client.hpp"

#include <algorithm>

#include "core/kernel/common/convert/base64.hpp"
#include "core/kernel/common/errors/format.hpp"
#include "core/kernel/common/runtime/runtime.hpp"
#include "core/kernel/constant/version.hpp"

namespace ostrel::transport::trusttunnel {

std::string BuildAuth(std::string_view user, std::string_view password) {
  std::string cred;
  cred.append(user).append(":").append(password);
  return "Basic " + convert::Base64Encode(cred, true);
}

errors::Result<std::vector<std::string>> CheckAlpn(bool quic, std::vector<std::string> alpn) {
  const std::string need = quic ? "h3" : "h2";
  if (alpn.empty()) return {std::vector<std::string>{need}, {}};
  if (std::find(alpn.begin(), alpn.end(), need) == alpn.end()) return Error::New("require alpn " + need);
  return {std::move(alpn), {}};
}

namespace {

const std::string& StreamUserAgent() {
  static const std::string ua = "windows " + std::string(constant::KernelName) + "/" + std::string(constant::KernelVersion);
  return ua;
}

}  // namespace

// auth_ is built from o_, so o_ has to stay declared before auth_ in the class.
Client::Client(ClientOptions o) : o_(std::move(o)), auth_(BuildAuth(o_.username, o_.password)) {}

errors::Result<std::shared_ptr<Client>> Client::New(ClientOptions o) {
  auto alpn = CheckAlpn(o.quic, std::move(o.alpn));
  if (alpn.err()) return alpn.err();
  o.alpn = std::move(alpn.value());
  return {std::shared_ptr<Client>(new Client(std::move(o))), {}};
}

Client::~Client() { Close(); }

void Client::Close() {
  h2::SessionPtr s;
  {
    std::lock_guard lk(mu_);
    // Set under the lock so that a dial still under way sees it when it finishes and closes its
    // new session instead of storing it.
    closed_ = true;
    s = std::move(session_);
  }
  if (s) s->Close();
}

Task<errors::Result<h2::SessionPtr>> Client::Session() {
  for (;;) {
    std::shared_ptr<net::detail::AsyncEvent> wait;
    {
      std::lock_guard lk(mu_);
      if (closed_) co_return errors::NetClosed();
      if (session_ && session_->Usable()) co_return errors::Result<h2::SessionPtr>{session_, {}};
      // One caller dials and the others wait for its event, then start the loop again: they find
      // the new session, or, if the dial failed, one of them dials next.
      if (dialing_) wait = dialing_;
      else dialing_ = std::make_shared<net::detail::AsyncEvent>();
    }
    if (wait) {
      co_await wait->Wait();
      continue;
    }
    errors::Result<h2::SessionPtr> r = co_await o_.dial(o_.alpn);
    std::shared_ptr<net::detail::AsyncEvent> done;
    bool drop = false;
    {
      std::lock_guard lk(mu_);
      // dialing_ is cleared in the same locked step that stores the session. Otherwise a caller
      // could see neither of them and start a second dial.
      done = std::move(dialing_);
      if (!r.err()) {
        if (closed_) drop = true;
        else session_ = r.value();
      }
    }
    if (!r.err()) ++sessions_;
    if (drop) r.value()->Close();
    if (!r.err() && !drop && !o_.quic && o_.idleTimeout > Duration{})
      rt::Spawn(rt::NewStrand(), IdleLoop(weak_from_this(), r.value()), "trusttunnel idle");
    // Set after a failed dial too, or the waiting callers would sleep on. It comes after the state
    // change because they look at that state as soon as they wake.
    done->Set();
    if (drop) co_return errors::NetClosed();
    co_return r;
  }
}

ClientConnPtr Client::Tunnel(std::string authority, std::string userAgent) {
  StartOnce();
  // Counted before the request is sent, so PoolClient::Pick sees tunnels that are still being set
  // up. The close callback takes the count back and holds the client weakly, so a tunnel does not
  // keep its client alive through it.
  ++count_;
  std::weak_ptr<Client> weak = weak_from_this();
  auto c = std::make_shared<ClientConn>([weak] {
    if (auto self = weak.lock()) --self->count_;
  });
  h2::HeaderList head = {
      {":method", "CONNECT"},
      {":authority", std::move(authority)},
      {"user-agent", std::move(userAgent)},
      {"proxy-authorization", auth_},
  };
  rt::Spawn(rt::NewStrand(), RoundTrip(shared_from_this(), c, std::move(head)), "trusttunnel request");
  rt::Spawn(rt::NewStrand(), Watchdog(c, o_.responseTimeout), "trusttunnel watchdog");
  return c;
}

Task<void> Client::Watchdog(std::weak_ptr<ClientConn> weak, Duration d) {
  co_await rt::Sleep(d);
  // The timer is not cancelled: for a tunnel answered after 1 s it still wakes at 5 s, and Fail
  // then does nothing.
  if (auto c = weak.lock()) c->Fail(errors::ContextDeadline());
}

Task<void> Client::RoundTrip(std::shared_ptr<Client> self, ClientConnPtr c, h2::HeaderList head) {
  errors::Result<h2::SessionPtr> s = co_await self->Session();
  if (s.err()) {
    c->Fail(s.err());
    co_return;
  }
  // The user may have closed the tunnel during the dial; no stream is opened for it then.
  if (c->Closed()) co_return;
  errors::Result<h2::StreamPtr> st = s.value()->Open(std::move(head), false);
  if (st.err()) {
    c->Fail(st.err());
    co_return;
  }
  h2::StreamPtr stream = st.value();
  // Handed over before the response is awaited, so that writes can start early and Fail or Close
  // can reach the stream.
  c->Opened(stream);
  errors::Result<h2::HeaderList> resp = co_await stream->Response();
  if (resp.err()) {
    c->Fail(resp.err());
    co_return;
  }
  int status = std::atoi(h2::Find(resp.value(), ":status").c_str());
  if (status != 200) {
    c->Fail(Errorf("unexpected status code: %d", status));
    co_return;
  }
  self->Touch();
  c->Established();
}

net::ConnPtr Client::Dial(std::string dest) { return Tunnel(std::move(dest), StreamUserAgent()); }

net::PacketConnPtr Client::ListenPacket() {
  return std::make_shared<ClientPacketConn>(Tunnel(std::string(kUdpTarget), "windows _udp2"));
}

Task<Error> Client::HealthCheck() {
  ++checks_;
  errors::Result<h2::SessionPtr> s = co_await Session();
  Error err;
  if (s.err()) {
    err = s.err();
  } else {
    h2::HeaderList head = {
        {":method", "CONNECT"},
        {":authority", std::string(kCheckTarget)},
        {"user-agent", "windows"},
        {"proxy-authorization", auth_},
    };
    errors::Result<h2::StreamPtr> st = s.value()->Open(std::move(head), true);
    if (st.err()) {
      err = st.err();
    } else {
      // Bounded by the check interval.
      std::weak_ptr<h2::Stream> weak = st.value();
      // The pointer and the duration are parameters, not captures: the lambda object is gone after
      // this statement, while parameters live in the coroutine. The weak pointer lets a finished
      // check's stream go before the timer ends.
      rt::Spawn(rt::NewStrand(), [](std::weak_ptr<h2::Stream> w, Duration d) -> Task<void> {
        co_await rt::Sleep(d);
        if (auto p = w.lock()) p->Close();
      }(weak, o_.healthInterval), "trusttunnel check timeout");
      errors::Result<h2::HeaderList> resp = co_await st.value()->Response();
      if (resp.err()) {
        err = resp.err();
      } else {
        int status = std::atoi(h2::Find(resp.value(), ":status").c_str());
        if (status != 200) err = Errorf("unexpected status code: %d", status);
      }
      st.value()->Close();
    }
  }
  // Also after a failure: HealthLoop goes round again without sleeping, and this is what puts the
  // next check a full interval away.
  Touch();
  co_return err;
}

Task<void> Client::IdleLoop(std::weak_ptr<Client> weak, std::weak_ptr<h2::Session> session) {
  Duration idle{};
  Duration step{};
  for (;;) {
    {
      auto self = weak.lock();
      if (!self) co_return;
      // A quarter of the time-out, at most one second: 2 s gives steps of 500 ms, 30 s gives steps
      // of 1 s.
      step = std::min<Duration>(self->o_.idleTimeout / 4, std::chrono::seconds(1));
    }
    co_await rt::Sleep(step);
    auto self = weak.lock();
    auto s = session.lock();
    if (!self || !s || !s->Usable()) co_return;
    {
      std::lock_guard lk(self->mu_);
      if (self->closed_ || self->session_ != s) co_return;
    }
    // count_ includes tunnels that have no stream yet, and ActiveStreams includes the health
    // check, which count_ leaves out. One busy look resets the sum, so 30 s needs 30 quiet looks
    // in a row.
    idle = self->count_.load() == 0 && s->ActiveStreams() == 0 ? idle + step : Duration{};
    if (idle < self->o_.idleTimeout) continue;
    {
      std::lock_guard lk(self->mu_);
      // Taken out of session_ before it is closed, so that later requests dial anew. The lock was
      // released since the last comparison, hence the second one.
      if (self->session_ == s) self->session_.reset();
    }
    s->Close();
    co_return;
  }
}

void Client::StartOnce() {
  if (!o_.healthCheck) return;
  std::call_once(started_, [this] {
    // lastOk_ starts at zero, which would make the first check due at once; this gives the first
    // tunnel an interval to succeed.
    Touch();
    rt::Spawn(rt::NewStrand(), HealthLoop(weak_from_this()), "trusttunnel health check");
  });
}

Task<void> Client::HealthLoop(std::weak_ptr<Client> weak) {
  for (;;) {
    Duration wait{};
    {
      auto self = weak.lock();
      if (!self) co_return;
      {
        std::lock_guard lk(self->mu_);
        if (self->closed_) co_return;
      }
      TimePoint due = TimePoint(Clock::duration(self->lastOk_.load())) + self->o_.healthInterval;
      if (Clock::now() >= due) {
        (void)co_await self->HealthCheck();
        continue;
      }
      wait = due - Clock::now();
    }
    // Not holding the client while asleep: a closed client ends the loop.
    co_await rt::Sleep(std::min<Duration>(wait, std::chrono::milliseconds(500)));
  }
}

// --- pool --------------------------------------------------------------------

errors::Result<std::shared_ptr<PoolClient>> PoolClient::New(ClientOptions o) {
  if (o.maxConnections == 0 && o.minStreams == 0 && o.maxStreams == 0) {
    o.maxConnections = 8;
    o.minStreams = 5;
  }
  auto first = Client::New(o);
  if (first.err()) return first.err();
  auto p = std::shared_ptr<PoolClient>(new PoolClient());
  p->o_ = std::move(o);
  p->clients_.push_back(first.value());
  return {p, {}};
}

errors::Result<ClientPtr> PoolClient::Pick() {
  std::lock_guard lk(mu_);
  ClientPtr best;
  for (const auto& c : clients_)
    if (!best || c->Count() < best->Count()) best = c;
  bool reuse = false;
  if (best) {
    const std::int64_t n = best->Count();
    // With the defaults 8 and 5, a sole client with 4 tunnels is reused, and with 5 a second
    // client is made; once there are 8, the least loaded one takes the tunnel whatever its count.
    // Without maxConnections, maxStreams = 10 reuses up to a count of 9, and with maxStreams zero
    // as well just an unused client is taken.
    if (n == 0) reuse = true;
    else if (o_.maxConnections < 1) reuse = o_.maxStreams > 0 && n < o_.maxStreams;
    else reuse = clients_.size() >= static_cast<std::size_t>(o_.maxConnections) || n < o_.minStreams;
  }
  if (reuse) return {best, {}};
  auto c = Client::New(o_);
  if (c.err()) return c.err();
  clients_.push_back(c.value());
  return {c.value(), {}};
}

errors::Result<net::ConnPtr> PoolClient::Dial(std::string dest) {
  auto c = Pick();
  if (c.err()) return c.err();
  return {c.value()->Dial(std::move(dest)), {}};
}

errors::Result<net::PacketConnPtr> PoolClient::ListenPacket() {
  auto c = Pick();
  if (c.err()) return c.err();
  return {c.value()->ListenPacket(), {}};
}

void PoolClient::Close() {
  std::vector<ClientPtr> all;
  {
    std::lock_guard lk(mu_);
    // The list is emptied under the lock and the clients are closed outside it, so Pick is not
    // held up meanwhile.
    all.swap(clients_);
  }
  for (auto& c : all) c->Close();
}

std::vector<ClientPtr> PoolClient::Clients() const {
  std::lock_guard lk(mu_);
  return clients_;
}

}  // namespace ostrel::transport::trusttunnel
