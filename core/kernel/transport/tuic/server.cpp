/*
 * Accepts QUIC connections and gives each a ServerConn, whose Run starts loops on the connection's
 * strand for unidirectional streams, bidirectional streams and datagrams. An Authenticate settles
 * one of two Auth states through CheckAuth and Decide; work that comes earlier waits in
 * Authenticated on that state's event, counted against MaxPreAuth. A Connect then goes to
 * HandleTcpFn, while packets are sorted by version and association id into inboxes, the first
 * packet of each also reaching HandleUdpFn. Run itself stays on as the timer that settles what is
 * still undecided at the deadline.
 */
#include "core/kernel/transport/tuic/server.hpp"

#include <openssl/crypto.h>

#include "core/kernel/common/errors/format.hpp"
#include "core/kernel/common/net/async_event.hpp"
#include "core/kernel/common/net/bufio_conn.hpp"
#include "core/kernel/common/net/deadline/packet_conn.hpp"
#include "core/kernel/common/utils/uuid.hpp"
#include "core/kernel/transport/quic/congestion/select.hpp"

namespace ostrel::transport::tuic {

namespace {

// One version's authentication on one connection: decided once, by the
// first Authenticate or by the deadline.
struct Auth {
  bool enabled = false;
  // The pair keeps "refused" apart from "not yet asked": ok is false in both cases, and decided
  // tells which it is.
  std::atomic<bool> decided{false}, ok{false};
  std::string user;  // written before the event fires
  net::detail::AsyncEvent ev;
};

// Its tasks hold a shared_ptr to it, so it lives until the last loop, stream or packet task ends.
class ServerConn : public std::enable_shared_from_this<ServerConn> {
 public:
  ServerConn(ServerOptionPtr opt, quic::QuicConnPtr conn) : opt_(std::move(opt)), conn_(std::move(conn)) {
    v4_.enabled = !opt_->Tokens.empty();
    v5_.enabled = !opt_->Users.empty();
    id_ = utils::NewIDV4().String();
  }

  static Task<void> Run(std::shared_ptr<ServerConn> self) {
    auto& s = self->conn_->strand();
    rt::Spawn(s, UniLoop(self), "tuic server uni");
    rt::Spawn(s, StreamLoop(self), "tuic server streams");
    rt::Spawn(s, DatagramLoop(self), "tuic server datagrams");
    if (co_await self->conn_->HandshakeComplete()) co_return;
    // The time counts from the end of the handshake, though the loops above already run by then.
    co_await rt::Sleep(self->opt_->AuthenticationTimeout);
    if ((self->v4_.enabled && self->v4_.ok) || (self->v5_.enabled && self->v5_.ok)) {
      // The other version's commands would wait for ever: they are refused,
      // and the connection stays for the version that authenticated.
      for (Auth* a : {&self->v4_, &self->v5_})
        if (a->enabled) self->Decide(*a, false, "", 0, nullptr);
      co_return;
    }
    // Deciding closes the connection and also sets the event, which wakes whatever still waits for
    // this version.
    if (self->v4_.enabled) self->Decide(self->v4_, false, "", kCodeAuthTimeout, "AuthenticationTimeout");
    if (self->v5_.enabled) self->Decide(self->v5_, false, "", kCodeAuthTimeout, "AuthenticationTimeout");
  }

 private:
  // Null for an unknown version as well as for one without tokens or users, so callers drop both
  // alike.
  Auth* AuthOf(std::uint8_t ver) {
    Auth* a = ver == kVer4 ? &v4_ : ver == kVer5 ? &v5_ : nullptr;
    return a && a->enabled ? a : nullptr;
  }

  // The exchange lets the first caller win; a later Authenticate or the deadline changes nothing.
  // The user and ok are stored before the event is set, because waiters read them on waking. A
  // null reason refuses the version but leaves the connection open.
  void Decide(Auth& a, bool ok, std::string user, std::uint64_t code, const char* reason) {
    if (a.decided.exchange(true)) return;
    a.user = std::move(user);
    a.ok = ok;
    if (!ok && reason) (void)conn_->CloseWithError(code, reason);
    a.ev.Set();
  }

  // A place among the commands waiting for authentication.
  struct Slot {
    // Null when no place is held. A move empties its source, so a place is given back exactly
    // once.
    std::atomic<std::size_t>* n = nullptr;
    Slot() = default;
    Slot(Slot&& o) noexcept : n(std::exchange(o.n, nullptr)) {}
    // The swap hands the old place to the source: with slot = Slot{} the temporary gives it back
    // as it dies.
    Slot& operator=(Slot&& o) noexcept {
      std::swap(n, o.n);
      return *this;
    }
    ~Slot() {
      if (n) --*n;
    }
  };
  // False when the bound is reached; decided versions need no place.
  bool Reserve(Auth& a, Slot& s) {
    if (a.decided) return true;
    // Counted first, then checked: with a bound of 64 the 64th caller passes and the 65th takes
    // its increment back.
    if (++pending_ > opt_->MaxPreAuth) {
      --pending_;
      return false;
    }
    s.n = &pending_;
    return true;
  }
  static Task<bool> Authenticated(Auth& a) {
    if (!a.decided) co_await a.ev.Wait();
    co_return a.ok.load();
  }

  Task<void> CheckAuth(const Command& c) {
    Auth* a = AuthOf(c.ver);
    if (!a) co_return;
    if (c.ver == kVer4) {
      // Every token is compared, in constant time.
      bool ok = false;
      for (const auto& t : opt_->Tokens) ok |= CRYPTO_memcmp(t.data(), c.token.data(), t.size()) == 0;
      Decide(*a, ok, "", kCodeAuthFailed, "AuthenticationFailed");
      co_return;
    }
    // An unknown user goes the same way with an empty password: a token is derived and compared,
    // and only then does the missing entry refuse it.
    auto it = opt_->Users.find(c.uuid);
    std::string pw = it == opt_->Users.end() ? std::string() : it->second;
    // The expected token is 32 bytes exported from this TLS session, with the uuid as label and
    // the password as context, so it belongs to this connection alone.
    auto [tok, err] = co_await conn_->ExportKeyingMaterial(std::vector<std::uint8_t>(c.uuid.begin(), c.uuid.end()),
                                                           std::vector<std::uint8_t>(pw.begin(), pw.end()), 32);
    if (err) co_return;
    bool ok = CRYPTO_memcmp(tok.data(), c.token.data(), 32) == 0 && it != opt_->Users.end();
    Decide(*a, ok, ok ? utils::UUID{c.uuid}.String() : utils::UUID{}.String(), kCodeAuthFailed,
           "AuthenticationFailed");
  }

  static Task<void> Stream(std::shared_ptr<ServerConn> self, std::shared_ptr<quic::QuicStream> s) {
    auto bc = net::NewBufferedConn(std::make_shared<StreamConn>(std::move(s), nullptr));
    ParseResult r;
    // Starts with two bytes, then takes as many as Parse asks for. Peeking leaves them in the
    // buffer, so what follows the Connect stays there for the relay.
    for (std::size_t n = 2;;) {
      auto [p, err] = co_await bc->Peek(n);
      if (err) {
        bc->Close();
        co_return;
      }
      r = Parse({reinterpret_cast<const std::uint8_t*>(p.data()), p.size()});
      if (r.err || !r.need) break;
      n = r.need;
    }
    Auth* a = self->AuthOf(r.cmd.ver);
    Slot slot;
    // Reserve comes last, so a stream refused for another cause takes no place.
    if (r.err || !a || ExpectType(r.cmd, kConnect) || !self->Reserve(*a, slot)) {
      bc->Close();
      co_return;
    }
    co_await bc->Discard(r.used);
    if (!co_await Authenticated(*a)) {
      bc->Close();
      co_return;
    }
    // The place counts waiting only, so it goes back before the answer is written, which may
    // itself take time.
    slot = Slot{};
    if (r.cmd.ver == kVer4) {
      // The answer goes before any relayed byte can.
      Command resp;
      resp.ver = kVer4;
      resp.type = kResponse;
      std::vector<std::uint8_t> b = Encode(resp);
      auto [n, werr] = co_await bc->Write(std::as_bytes(std::span(b)));
      if (werr) {
        bc->Close();
        co_return;
      }
    }
    if (Error e = self->opt_->HandleTcpFn(bc, r.cmd.addr.Socks(), a->user)) bc->Close();
  }

  static Task<void> StreamLoop(std::shared_ptr<ServerConn> self) {
    for (;;) {
      auto [s, err] = co_await self->conn_->AcceptStream();
      if (err) co_return;
      // One task per stream, so a stream waiting for authentication does not hold up the next
      // accept.
      rt::Spawn(self->conn_->strand(), Stream(self, s), "tuic server stream");
    }
  }

  static Task<void> Uni(std::shared_ptr<ServerConn> self, std::shared_ptr<quic::QuicStream> s) {
    auto [b, err] = co_await ReadUni(s, kUniLimit);
    s->CancelRead(0);
    if (err || b.empty()) co_return;
    Auth* a = self->AuthOf(b[0]);
    if (!a) co_return;
    auto [cmd, perr] = ParseWhole(b);
    if (perr) co_return;
    switch (cmd.type) {
      case kAuthenticate: co_await self->CheckAuth(cmd); break;
      case kPacket: co_await self->OnPacket(std::move(cmd), UdpRelayMode::Quic); break;
      case kDissociate: self->Dissociate(cmd); break;
      default: break;
    }
  }

  static Task<void> UniLoop(std::shared_ptr<ServerConn> self) {
    for (;;) {
      auto [s, err] = co_await self->conn_->AcceptUniStream();
      if (err) co_return;
      // Unidirectional streams carry the Authenticate; before it, only so
      // many may be read at once.
      if (self->AnyUndecided() && self->uniInFlight_ >= self->opt_->MaxPreAuth) {
        s->CancelRead(0);
        continue;
      }
      ++self->uniInFlight_;
      // The pointers are passed as parameters, which are copied into the coroutine frame; captures
      // would go with the lambda object. A packet command that waits for authentication keeps its
      // count until it is done.
      rt::Spawn(self->conn_->strand(), [](std::shared_ptr<ServerConn> sc, std::shared_ptr<quic::QuicStream> st) -> Task<void> {
        co_await Uni(sc, st);
        --sc->uniInFlight_;
      }(self, s), "tuic server uni stream");
    }
  }

  // Callers use the pointer as a yes or no; a version that is not enabled does not count as
  // undecided.
  Auth* AnyUndecided() {
    if (v4_.enabled && !v4_.decided) return &v4_;
    if (v5_.enabled && !v5_.decided) return &v5_;
    return nullptr;
  }

  // The slot is not read, but as a parameter it lives in the coroutine's frame, which holds the
  // place until OnPacket ends.
  static Task<void> Datagram(std::shared_ptr<ServerConn> self, Command cmd, [[maybe_unused]] Slot slot) {
    co_await self->OnPacket(std::move(cmd), UdpRelayMode::Native);
  }

  static Task<void> DatagramLoop(std::shared_ptr<ServerConn> self) {
    for (;;) {
      auto [d, err] = co_await self->conn_->ReceiveDatagram();
      if (err) co_return;
      if (d.empty()) continue;
      Auth* a = self->AuthOf(d[0]);
      if (!a) continue;
      auto [cmd, perr] = ParseWhole(d);
      if (perr || cmd.type != kPacket) continue;  // a Heartbeat, or nothing we serve on datagrams
      // Once decided, packets are handled in turn, which keeps their order. Before that each gets
      // its own task, so that the loop goes on receiving.
      if (a->decided) {
        co_await self->OnPacket(std::move(cmd), UdpRelayMode::Native);
        continue;
      }
      Slot slot;
      if (!self->Reserve(*a, slot)) continue;
      rt::Spawn(self->conn_->strand(), Datagram(self, std::move(cmd), std::move(slot)), "tuic server datagram");
    }
  }

  Task<void> OnPacket(Command cmd, UdpRelayMode mode) {
    Auth* a = AuthOf(cmd.ver);
    if (!a || !co_await Authenticated(*a)) co_return;
    // Version 5 with association 1 gives 0x500000001, so equal ids of the two versions stay apart.
    const std::uint64_t key = std::uint64_t(cmd.ver) << 32 | cmd.assocId;
    InboxPtr in;
    bool fresh = false;
    {
      // Held for the lookup and insert only. HandleUdpFn is called after it is released, since
      // onClose locks mu_ as well.
      std::lock_guard lk(mu_);
      auto it = assocs_.find(key);
      if (it != assocs_.end()) {
        in = it->second;
      } else {
        if (assocs_.size() >= opt_->MaxAssociations) co_return;
        in = std::make_shared<Inbox>();
        assocs_[key] = in;
        fresh = true;
      }
    }
    if (fresh) {
      PacketConn::Options o;
      o.conn = conn_;
      o.ver = cmd.ver;
      o.assocId = cmd.assocId;
      o.mode = mode;
      o.maxPayload = opt_->MaxUdpRelayPacketSize;
      o.inbox = in;
      o.client = false;
      // Weak, so that a packet connection still in the handler's hands does not keep this object
      // alive.
      std::weak_ptr<ServerConn> w = weak_from_this();
      o.onClose = [w, key, in] {
        auto self = w.lock();
        if (!self) return;
        std::lock_guard lk(self->mu_);
        auto it = self->assocs_.find(key);
        // After a Dissociate the same id may already have a new inbox; the comparison keeps a late
        // close of the old one from removing it.
        if (it != self->assocs_.end() && it->second == in) self->assocs_.erase(it);
      };
      auto pc = deadline::NewNetPacketConn(std::make_shared<PacketConn>(std::move(o)));
      opt_->HandleUdpFn(pc, net::Addr::Custom("tuic", Sprintf("tuic-%s-%d", id_, cmd.assocId), conn_->RemoteAddr()),
                        a->user);
    }
    if (in->writeClosed) co_return;
    std::optional<Command> whole = in->defrag.Feed(std::move(cmd), NowMs());
    // Feed yields a datagram only when its last missing fragment is in. The send is not awaited,
    // so a slow reader does not stall the datagram loop.
    if (whole) in->queue.TrySend(*whole);
  }

  // Needs no authentication check of its own: an entry exists only after OnPacket passed one, and
  // an unknown id is ignored.
  void Dissociate(const Command& cmd) {
    const std::uint64_t key = std::uint64_t(cmd.ver) << 32 | cmd.assocId;
    InboxPtr in;
    {
      std::lock_guard lk(mu_);
      auto it = assocs_.find(key);
      if (it == assocs_.end()) return;
      in = it->second;
      assocs_.erase(it);
    }
    in->writeClosed = true;
    in->queue.Close();
  }

  ServerOptionPtr opt_;
  quic::QuicConnPtr conn_;
  std::string id_;
  Auth v4_, v5_;
  // pending_ counts waiting streams and datagrams of both versions together; uniInFlight_ counts
  // running unidirectional stream tasks, after authentication too.
  std::atomic<std::size_t> pending_{0}, uniInFlight_{0};
  // Guards assocs_ only; the inboxes are used outside it.
  std::mutex mu_;
  std::map<std::uint64_t, InboxPtr> assocs_;
};

}  // namespace

errors::Result<std::shared_ptr<Server>> Server::New(ServerOption opt, net::PacketConnPtr socket) {
  quic::ListenerOptions lo;
  // Both are copied before opt is moved into its shared const form below.
  lo.cfg = opt.Quic;
  lo.tls = opt.Tls;
  auto [l, err] = quic::QuicListener::Listen(std::move(socket), std::move(lo));
  if (err) return err;
  auto s = std::make_shared<Server>();
  s->opt_ = std::make_shared<const ServerOption>(std::move(opt));
  s->listener_ = std::move(l);
  return {std::move(s), Error{}};
}

Task<Error> Server::Serve() {
  // Keeps the server alive while the accept loop is suspended.
  auto self = shared_from_this();
  for (;;) {
    auto [c, err] = co_await listener_->Accept();
    if (err) co_return err;
    auto cc = quic::congestion::NewController(opt_->CongestionController,
                                              static_cast<std::int64_t>(c->InitialPacketSize()), opt_->CWND,
                                              opt_->BBRProfile);
    if (cc) c->SetCongestionController(std::move(cc));
    rt::Spawn(c->strand(), ServerConn::Run(std::make_shared<ServerConn>(opt_, c)), "tuic server conn");
  }
}

void Server::Close() {
  listener_->Close();
}

}  // namespace ostrel::transport::tuic
