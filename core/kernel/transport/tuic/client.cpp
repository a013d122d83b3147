/*
 * Carries TCP connections and UDP associations over shared QUIC connections. PoolClient picks the
 * client with the fewest open streams, or makes one, and wraps the result so that it keeps that
 * client alive. ClientImpl dials when it has no connection and spawns tasks that authenticate,
 * watch for the end and receive packets. A TCP request sends a Connect on a new stream; a UDP one
 * registers an inbox under a random id, by which incoming packets are sorted. The count of open
 * streams sets the limit, steers the pool's choice and decides when a closed client lets its
 * connection go.
 */
#include "core/kernel/transport/tuic/client.hpp"

#include <random>

#include "core/kernel/common/errors/format.hpp"
#include "core/kernel/common/net/deadline/packet_conn.hpp"
#include "core/kernel/log/log.hpp"

namespace ostrel::transport::tuic {

namespace {

constexpr auto kReleaseDelay = std::chrono::seconds(5);

// Reads until p is full. The end of the stream after 2 of 3 bytes becomes UnexpectedEOF, but
// before the first byte it stays a plain EOF. An error that comes with the last needed bytes is
// dropped, as p is complete.
Task<Error> ReadFull(net::Conn& c, std::span<std::uint8_t> p) {
  std::size_t got = 0;
  while (got < p.size()) {
    auto [n, err] = co_await c.Read(std::as_writable_bytes(p.subspan(got)));
    got += n;
    if (err && got < p.size()) co_return err.Is(errors::EOF_()) && got ? errors::UnexpectedEOF() : err;
  }
  co_return Error{};
}

// Keeps the pool and the client alive while the connection lives.
class RefConn final : public net::ConnWrapper<RefConn> {
 public:
  RefConn(net::ConnPtr c, std::shared_ptr<void> ref) : ConnWrapper(std::move(c)), ref_(std::move(ref)) {}

 private:
  std::shared_ptr<void> ref_;
};

// Does for UDP what RefConn does for TCP. ref_ is only held: dropping it may let go of the last
// Client handle, whose destructor closes the QUIC connection.
class RefPacketConn final : public net::PacketConn {
 public:
  RefPacketConn(net::PacketConnPtr pc, std::shared_ptr<void> ref) : pc_(std::move(pc)), ref_(std::move(ref)) {}
  Task<net::PacketReadResult> ReadFrom(std::span<std::byte> p) override { return pc_->ReadFrom(p); }
  Task<IoResult> WriteTo(std::span<const std::byte> p, const net::Addr& to) override { return pc_->WriteTo(p, to); }
  void Close() override { pc_->Close(); }
  net::Addr LocalAddr() const override { return pc_->LocalAddr(); }
  Error SetDeadline(TimePoint t) override { return pc_->SetDeadline(t); }
  Error SetReadDeadline(TimePoint t) override { return pc_->SetReadDeadline(t); }
  Error SetWriteDeadline(TimePoint t) override { return pc_->SetWriteDeadline(t); }
  NetObject* Upstream() const override { return pc_.get(); }

 private:
  net::PacketConnPtr pc_;
  std::shared_ptr<void> ref_;
};

// A version 4 stream with fast open: the Response is read before the first
// read, and a refusal fails that read and every later one.
class ResponseConn final : public net::ConnWrapper<ResponseConn> {
 public:
  ResponseConn(net::ConnPtr c, Duration timeout) : ConnWrapper(std::move(c)), timeout_(timeout) {}
  Task<IoResult> Read(std::span<std::byte> p) override {
    if (!checked_) {
      // Set before the wait, so the Response is taken off the stream once only; err_ keeps the
      // outcome for later reads.
      checked_ = true;
      // The limit runs from the first read, not from the dial, and a timeout of 0 sets none.
      if (timeout_.count() > 0) (void)conn_->SetReadDeadline(Clock::now() + timeout_);
      std::uint8_t r[3];
      err_ = co_await ReadFull(*conn_, r);
      // The third byte holds the outcome: 0xff is a refusal, and other values pass.
      if (!err_ && r[2] == 0xff) err_ = Error::New("connect failed");
      if (err_) conn_->Close();
      else (void)conn_->SetReadDeadline(TimePoint{});
    }
    if (err_) co_return IoResult{0, err_};
    co_return co_await conn_->Read(p);
  }

 private:
  Duration timeout_;
  bool checked_ = false;
  Error err_;
};

}  // namespace

class ClientImpl : public std::enable_shared_from_this<ClientImpl> {
 public:
  ClientImpl(ClientOptionPtr opt, bool udp, DialFunc dial) : opt_(std::move(opt)), udp_(udp), dial_(std::move(dial)) {}

  Task<errors::Result<quic::QuicConnPtr>> GetConn(ContextPtr ctx) {
    if (auto c = Current()) co_return errors::Result<quic::QuicConnPtr>(c, Error{});
    auto guard = co_await dialMu_.Scoped();
    // Whoever waited for dialMu_ finds the connection that the caller before it dialled. Without
    // this second look each waiter would dial one more and replace it.
    if (auto c = Current()) co_return errors::Result<quic::QuicConnPtr>(c, Error{});
    auto [c, err] = co_await dial_(ctx);
    if (err) co_return err;
    {
      std::lock_guard lk(mu_);
      conn_ = c;
      open_ = 0;
    }
    auto self = shared_from_this();
    // The authentication is not awaited, so a caller may open its first stream before it is done.
    // If it fails with a network error, Defer drops the connection.
    rt::Spawn(c->strand(), Authenticate(self, c), "tuic authenticate");
    rt::Spawn(c->strand(), Watch(self, c), "tuic watch");
    // The relay mode decides how packets come back: by datagram or by one-way stream. A client
    // made for TCP starts neither receiver.
    if (udp_ && opt_->relayMode == UdpRelayMode::Native) rt::Spawn(c->strand(), Datagrams(self, c), "tuic datagrams");
    if (udp_ && opt_->relayMode == UdpRelayMode::Quic) rt::Spawn(c->strand(), UniStreams(self, c), "tuic uni streams");
    co_return errors::Result<quic::QuicConnPtr>(c, Error{});
  }

  quic::QuicConnPtr Current() const {
    std::lock_guard lk(mu_);
    return conn_;
  }

  void ForceClose(quic::QuicConnPtr c, const Error& err) {
    std::vector<InboxPtr> inputs;
    {
      std::lock_guard lk(mu_);
      // A null c stands for the connection in use. conn_ is cleared only if it is c, so the late
      // end of an old connection does not drop a newer one.
      if (!c) c = conn_;
      if (c && c == conn_) conn_.reset();
      for (auto it = inboxes_.begin(); it != inboxes_.end();) {
        if (it->second.first == c.get()) {
          // Inboxes are only collected under mu_ and closed after it is released, so nothing set
          // off by the close runs while the lock is held.
          inputs.push_back(it->second.second);
          it = inboxes_.erase(it);
        } else {
          ++it;
        }
      }
    }
    if (c) (void)c->CloseWithError(kCodeClientClosed, err ? err.Text() : std::string());
    for (auto& in : inputs) in->queue.Close();
  }

  // Errors of the network kind mean the connection is dead.
  void Defer(const quic::QuicConnPtr& c, const Error& e) {
    if (e && quic::IsNetworkError(e)) ForceClose(c, e);
  }

  Error Reserve() {
    // Counting first and checking after lets two callers compete without both taking the last
    // place. With a limit of 100, the 99th request passes and the 100th is taken back and refused.
    if (++open_ >= opt_->maxOpenStreams) {
      --open_;
      return ErrTooManyOpenStreams();
    }
    return {};
  }

  // The count goes back some time after the close, so a burst of short
  // streams does not dial a connection per stream.
  void Release(quic::QuicConnPtr c) {
    rt::Spawn(rt::NewStrand(), Released(weak_from_this(), std::move(c)), "tuic release");
  }
  static Task<void> Released(std::weak_ptr<ClientImpl> w, quic::QuicConnPtr c) {
    co_await rt::Sleep(kReleaseDelay);
    // Only a weak reference spans the sleep, so a pending release does not keep the client alive.
    // The count must go down before closed_ is tested, as && would otherwise skip it.
    auto s = w.lock();
    if (s && --s->open_ == 0 && s->closed_) s->ForceClose(c, ErrClientClosed());
  }

  Task<constant::DialResult> DialContext(ContextPtr ctx, const constant::Metadata& m) {
    auto [c, err] = co_await GetConn(ctx);
    if (err) co_return err;
    // Comes after GetConn, because a fresh dial sets open_ to 0 and would wipe out an earlier
    // reservation.
    if (Error e = Reserve()) co_return e;
    auto [addr, aerr] = AddressFromMetadata(m);
    if (aerr) {
      // No StreamConn exists yet to give the place back, so this path and the next one return it
      // directly and without delay.
      --open_;
      co_return aerr;
    }
    auto [s, serr] = co_await c->OpenStream();
    if (serr) {
      --open_;
      Defer(c, serr);
      co_return serr;
    }
    std::weak_ptr<ClientImpl> w = weak_from_this();
    // From here on the callback gives the place back through Release, so the failure paths below
    // close sc and leave open_ alone. It holds the client weakly, so a stream alone does not keep
    // it.
    auto sc = std::make_shared<StreamConn>(s, [w, c = c] {
      if (auto self = w.lock()) self->Release(c);
    });
    Command cmd;
    cmd.ver = opt_->version;
    cmd.type = kConnect;
    cmd.addr = std::move(addr);
    std::vector<std::uint8_t> b = Encode(cmd);
    auto [n, werr] = co_await sc->Write(std::as_bytes(std::span(b)));
    if (werr) {
      sc->Close();
      Defer(c, werr);
      co_return werr;
    }
    // No Response is read in version 5: success means only that the Connect was written, and a
    // refusal shows up later, on the stream itself.
    if (opt_->version == kVer5) co_return constant::DialResult(net::ConnPtr(sc), Error{});
    if (opt_->fastOpen) co_return constant::DialResult(net::ConnPtr(std::make_shared<ResponseConn>(sc, opt_->requestTimeout)), Error{});
    // Limits only the wait for the Response. It is cleared after a success, or it would cut off
    // the relayed traffic later.
    if (opt_->requestTimeout.count() > 0) (void)sc->SetReadDeadline(Clock::now() + opt_->requestTimeout);
    std::uint8_t r[3];
    Error rerr = co_await ReadFull(*sc, r);
    if (!rerr && r[2] == 0xff) rerr = Error::New("connect failed");
    if (rerr) {
      sc->Close();
      Defer(c, rerr);
      co_return rerr;
    }
    (void)sc->SetReadDeadline(TimePoint{});
    co_return constant::DialResult(net::ConnPtr(sc), Error{});
  }

  Task<constant::ListenPacketResult> ListenPacket(ContextPtr ctx) {
    auto [c, err] = co_await GetConn(ctx);
    if (err) co_return err;
    if (Error e = Reserve()) co_return e;
    auto inbox = std::make_shared<Inbox>();
    std::uint32_t id = 0;
    {
      thread_local std::mt19937_64 rng{std::random_device{}()};
      std::lock_guard lk(mu_);
      // Draws until the id is free, under the same lock as the insert, so two associations cannot
      // take one id. Version 5 draws from 0 to 65534; version 4 uses 32 bits.
      do {
        id = opt_->version == kVer5 ? std::uint32_t(rng() % 65535) : std::uint32_t(rng() >> 32);
      } while (inboxes_.count(id));
      inboxes_[id] = {c.get(), inbox};
    }
    std::weak_ptr<ClientImpl> w = weak_from_this();
    PacketConn::Options o;
    o.conn = c;
    o.ver = opt_->version;
    o.assocId = id;
    o.mode = opt_->relayMode;
    o.maxPayload = opt_->maxUdpRelayPacketSize;
    o.inbox = inbox;
    o.client = true;
    o.onError = [w](const quic::QuicConnPtr& qc, const Error& e) {
      if (auto self = w.lock()) self->Defer(qc, e);
    };
    // Frees the id at once, while the count goes back only after the release delay. The lock ends
    // before Release, and the captured c is what a closed client then shuts down.
    o.onClose = [w, id, c = c] {
      auto self = w.lock();
      if (!self) return;
      {
        std::lock_guard lk(self->mu_);
        self->inboxes_.erase(id);
      }
      self->Release(c);
    };
    co_return constant::ListenPacketResult(net::PacketConnPtr(deadline::NewNetPacketConn(std::make_shared<PacketConn>(std::move(o)))), Error{});
  }

  void Close() {
    // closed_ is set before open_ is read, while Released counts down before it reads closed_.
    // Whichever side comes second sees both changes, so the last stream and a Close at the same
    // moment cannot both leave the connection open.
    closed_ = true;
    if (open_ == 0) ForceClose(nullptr, ErrClientClosed());
  }

  // A Packet from the server for one of our associations.
  void Deliver(const quic::QuicConnPtr& c, Bytes b) {
    auto [cmd, err] = ParseWhole(b);
    // Malformed input and other commands are dropped without a word; the connection goes on.
    if (err || cmd.type != kPacket) return;
    InboxPtr in;
    {
      std::lock_guard lk(mu_);
      auto it = inboxes_.find(cmd.assocId);
      // The id alone is not enough: a packet from an earlier connection must not reach an
      // association that belongs to the current one.
      if (it == inboxes_.end() || it->second.first != c.get()) return;
      in = it->second.second;
    }
    // Runs outside mu_. The callers are tasks on the connection's strand, which keeps two of them
    // from feeding the same inbox at once. Nothing comes back until a packet is complete.
    std::optional<Command> whole = in->defrag.Feed(std::move(cmd), NowMs());
    if (whole) in->queue.TrySend(*whole);  // a full inbox drops, as the network would
  }

  static Task<void> Authenticate(std::shared_ptr<ClientImpl> self, quic::QuicConnPtr c) {
    Command a;
    a.ver = self->opt_->version;
    a.type = kAuthenticate;
    if (a.ver == kVer5) {
      a.uuid = self->opt_->uuid;
      const std::string& pw = self->opt_->password;
      // The token is drawn from the TLS session with the uuid as label and the password as
      // context, so it differs per connection and must be made anew after each dial. The password
      // itself is not sent.
      auto [tok, err] = co_await c->ExportKeyingMaterial(std::vector<std::uint8_t>(a.uuid.begin(), a.uuid.end()),
                                                         std::vector<std::uint8_t>(pw.begin(), pw.end()), 32);
      if (err) {
        self->Defer(c, err);
        co_return;
      }
      std::copy(tok.begin(), tok.end(), a.token.begin());
    } else {
      a.token = self->opt_->token;
    }
    self->Defer(c, co_await SendUni(c, a));
  }

  static Task<void> Watch(std::shared_ptr<ClientImpl> self, quic::QuicConnPtr c) {
    // Defer passes over errors that are not of the network kind, so this wait is what drops a
    // connection that the server closed with an application error.
    Error e = co_await c->Done();
    self->ForceClose(c, e);
  }

  static Task<void> Datagrams(std::shared_ptr<ClientImpl> self, quic::QuicConnPtr c) {
    for (;;) {
      auto [d, err] = co_await c->ReceiveDatagram();
      if (err) {
        self->Defer(c, err);
        co_return;
      }
      self->Deliver(c, d);
    }
  }

  static Task<void> UniStream(std::shared_ptr<ClientImpl> self, quic::QuicConnPtr c,
                              std::shared_ptr<quic::QuicStream> s) {
    auto [b, err] = co_await ReadUni(s, kUniLimit);
    if (!err) self->Deliver(c, b);
    // Reached after success and failure alike: nothing more is wanted from this stream, whatever
    // the peer still sends.
    s->CancelRead(0);
    self->Defer(c, err);
  }

  static Task<void> UniStreams(std::shared_ptr<ClientImpl> self, quic::QuicConnPtr c) {
    for (;;) {
      auto [s, err] = co_await c->AcceptUniStream();
      if (err) {
        self->Defer(c, err);
        co_return;
      }
      // Each stream gets its own task, so one that is slow to finish does not hold up the accept
      // loop.
      rt::Spawn(c->strand(), UniStream(self, c, s), "tuic uni stream");
    }
  }

  ClientOptionPtr opt_;
  bool udp_;
  DialFunc dial_;
  // Guards conn_ and inboxes_. It is not held across a co_await, unlike dialMu_, which covers a
  // whole dial and so has to be an async mutex.
  mutable std::mutex mu_;
  quic::QuicConnPtr conn_;
  queue::AsyncMutex dialMu_;
  // Keyed by association id. The raw pointer only tells connections apart and is not dereferenced.
  std::unordered_map<std::uint32_t, std::pair<const quic::QuicConn*, InboxPtr>> inboxes_;
  std::atomic<std::int64_t> open_{0};
  std::atomic<bool> closed_{false};
  std::atomic<TimePoint::rep> lastVisited_{0};
};

Client::Client(ClientOptionPtr opt, bool udp, DialFunc dial)
    : impl_(std::make_shared<ClientImpl>(std::move(opt), udp, std::move(dial))) {
  log::Debugln("New TuicV%d Client at %#x", int(impl_->opt_->version), reinterpret_cast<std::uintptr_t>(this));
}

Client::~Client() {
  log::Debugln("Close TuicV%d Client at %#x", int(impl_->opt_->version), reinterpret_cast<std::uintptr_t>(this));
  // Letting go of impl_ would not be enough, since the spawned tasks hold it too. This closes the
  // connection even while streams are open, where Close would wait for them.
  impl_->ForceClose(nullptr, ErrClientClosed());
}

Task<constant::DialResult> Client::DialContext(ContextPtr ctx, const constant::Metadata& m) {
  return impl_->DialContext(std::move(ctx), m);
}
Task<constant::ListenPacketResult> Client::ListenPacket(ContextPtr ctx, const constant::Metadata&) {
  return impl_->ListenPacket(std::move(ctx));
}
void Client::Close() { impl_->Close(); }
// Still includes streams closed within the last kReleaseDelay, so the pool sees a client as busy
// for a little longer than it is.
std::int64_t Client::OpenStreams() const { return impl_->open_; }
TimePoint Client::LastVisited() const { return TimePoint(Duration(impl_->lastVisited_.load())); }
void Client::SetLastVisited(TimePoint t) { impl_->lastVisited_ = t.time_since_epoch().count(); }
quic::QuicConnPtr Client::Current() const { return impl_->Current(); }

// --- pool -------------------------------------------------------------------

ClientPtr PoolClient::Make(List& l, bool udp) {
  auto c = std::make_shared<Client>(opt_, udp, dial_);
  // Stamped before the client joins the list; otherwise a concurrent Get could take it for one
  // long idle and close it.
  c->SetLastVisited(Clock::now());
  std::lock_guard lk(l.mu);
  l.clients.push_front(c);
  return c;
}

ClientPtr PoolClient::Get(List& l, bool udp) {
  ClientPtr chosen;
  const TimePoint now = Clock::now();
  {
    std::lock_guard lk(l.mu);
    // The strict comparison lets the newest client win a tie, as new ones go to the front. With
    // counts 2, 0, 0 the second is chosen.
    for (const auto& c : l.clients)
      if (!chosen || c->OpenStreams() < chosen->OpenStreams()) chosen = c;
    for (auto it = l.clients.begin(); it != l.clients.end();) {
      // There is no timer: idle clients are swept only when a request comes to the same list. The
      // chosen one is spared however long it was idle.
      if (*it != chosen && (*it)->OpenStreams() == 0 && now - (*it)->LastVisited() > kIdleClose) {
        (*it)->Close();
        it = l.clients.erase(it);
      } else {
        ++it;
      }
    }
  }
  // Make locks l.mu itself, so it may be called only after the block above has released it.
  if (!chosen) return Make(l, udp);
  chosen->SetLastVisited(now);
  return chosen;
}

std::size_t PoolClient::Clients(bool udp) const {
  const List& l = udp ? udp_ : tcp_;
  std::lock_guard lk(l.mu);
  return l.clients.size();
}

// One request on the least busy client, once more on a new client when that
// one has no stream left; the result holds the pool and its client.
template <class R, class Ask, class Wrap>
Task<R> PoolClient::Serve(List& l, bool udp, Ask ask, Wrap wrap) {
  ClientPtr c = Get(l, udp);
  R r = co_await ask(c);
  // Only a full client leads to a second try; other errors, and a refusal by the new client, go
  // back to the caller.
  if (r.err() && r.err().Is(ErrTooManyOpenStreams())) {
    c = Make(l, udp);
    r = co_await ask(c);
  }
  if (r.err()) co_return r;
  // Needs the pool to be owned by a shared_ptr, or shared_from_this throws.
  auto ref = std::make_shared<std::pair<PoolClientPtr, ClientPtr>>(shared_from_this(), c);
  co_return R(wrap(std::move(r.value()), std::move(ref)), Error{});
}

Task<constant::DialResult> PoolClient::DialContext(ContextPtr ctx, const constant::Metadata& m) {
  // Serve is a coroutine and the lambda holds m by reference, so the caller must keep m, and the
  // pool, alive until the Task is done.
  return Serve<constant::DialResult>(
      tcp_, false, [ctx, &m](const ClientPtr& c) { return c->DialContext(ctx, m); },
      [](net::ConnPtr conn, std::shared_ptr<void> ref) -> net::ConnPtr {
        return std::make_shared<RefConn>(std::move(conn), std::move(ref));
      });
}

Task<constant::ListenPacketResult> PoolClient::ListenPacket(ContextPtr ctx, const constant::Metadata& m) {
  return Serve<constant::ListenPacketResult>(
      udp_, true, [ctx, &m](const ClientPtr& c) { return c->ListenPacket(ctx, m); },
      [](net::PacketConnPtr pc, std::shared_ptr<void> ref) -> net::PacketConnPtr {
        return std::make_shared<RefPacketConn>(std::move(pc), std::move(ref));
      });
}

}  // namespace ostrel::transport::tuic
