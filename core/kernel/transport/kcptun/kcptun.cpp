/*
 * Builds both ends of a kcptun link by stacking layers: a UDP socket, a KCP session, optional
 * compression, then a smux session that carries the proxy streams. Both constructors complete
 * their settings before deriving the cipher block, and every session of that end shares the block.
 * The client keeps a fixed ring of session slots, filled on demand under an async mutex, and hands
 * sessions with an age limit to a background scavenger as well. The server accepts KCP sessions in
 * a loop and gives each its own task, which passes streams to the handler.
 */
#include "core/kernel/transport/kcptun/kcptun.hpp"

#include "core/kernel/common/errors/format.hpp"
#include "core/kernel/log/log.hpp"
#include "core/kernel/transport/kcp/snappy.hpp"

namespace ostrel::transport::kcptun {

namespace {

// Also the bound on lateness: an expired session, or a request to stop, may go unnoticed for about
// this long.
constexpr auto kScavengeTick = std::chrono::seconds(5);

}  // namespace

// Defaults go first and the preset second, so a named mode wins over the single tuning values.
// Must run before NewBlock and MuxOptions, which read the completed fields.
void Config::FillDefaults() {
  // Only an exact zero counts as unset. A negative number passes through, and a parity shard count
  // given as 0 becomes 3.
  auto def = [](int& v, int d) {
    if (v == 0) v = d;
  };
  if (Key.empty()) {
    // Public, so it protects nothing; it still works for peers that use it too.
    log::Warnln("kcptun: no key set, using the built-in default key");
    Key = "zo'v u knarble";
  }
  if (Crypt.empty()) Crypt = "aes";
  if (Mode.empty()) Mode = "fast";
  def(Conn, 1);
  def(ScavengeTTL, 600);
  def(MTU, 1350);
  def(SndWnd, 128);
  def(RcvWnd, 512);
  def(DataShard, 10);
  def(ParityShard, 3);
  // Lasts only under a mode outside the preset table; the default mode "fast" turns it into 30.
  def(Interval, 50);
  def(SockBuf, 4194304);
  def(SmuxVer, 1);
  def(SmuxBuf, 4194304);
  def(FrameSize, 8192);
  def(StreamBuf, 2097152);
  def(KeepAlive, 10);
  struct Preset {
    const char* mode;
    int nodelay, interval, resend, nc;
  };
  static constexpr Preset kPresets[] = {
      {"normal", 0, 40, 2, 1}, {"fast", 0, 30, 2, 1}, {"fast2", 1, 20, 2, 1}, {"fast3", 1, 10, 2, 1}};
  // An exact, case-sensitive match. A mode that is not in the table leaves the four fields as
  // configured, which is how they can be tuned by hand.
  for (const Preset& p : kPresets)
    if (Mode == p.mode) {
      NoDelay = p.nodelay;
      Interval = p.interval;
      Resend = p.resend;
      NoCongestion = p.nc;
    }
  // Version 3 is lowered to 2 with a warning; a negative version is left for MuxOptions to refuse.
  if (SmuxVer > 2) {
    log::Warnln("unsupported smux version: %d", SmuxVer);
    SmuxVer = 2;
  }
  if (AutoExpire != 0 && ScavengeTTL > AutoExpire) {
    log::Warnln("WARNING: scavengettl is bigger than autoexpire, connections may race hard to use bandwidth.");
    log::Warnln("Try limiting scavengettl to a smaller value.");
  }
}

kcp::PacketCryptPtr Config::NewBlock() { return kcp::NewPacketCrypt(Crypt, kcp::DeriveKey(Key)); }

// The first failed check decides the error. The checks also guard the casts below: a negative size
// would turn into a huge unsigned one.
errors::Result<mux::Options> MuxOptions(const Config& c, bool client) {
  auto bad = [](const char* what) { return errors::Result<mux::Options>{mux::Options{}, Error::New(what)}; };
  if (c.SmuxVer != 1 && c.SmuxVer != 2) return bad("unsupported protocol version");
  if (c.KeepAlive <= 0) return bad("keep-alive interval must be positive");
  if (c.FrameSize <= 0) return bad("max frame size must be positive");
  if (c.FrameSize > 65535) return bad("max frame size must not be larger than 65535");
  if (c.SmuxBuf <= 0) return bad("max receive buffer must be positive");
  if (c.StreamBuf <= 0) return bad("max stream buffer must be positive");
  // With smuxbuf set to 1048576 and streambuf left at its default of 2097152, the settings are
  // refused here.
  if (c.StreamBuf > c.SmuxBuf) return bad("max stream buffer must not be larger than max receive buffer");
  mux::Options o;
  o.protocol = c.SmuxVer == 1 ? mux::Protocol::SmuxV1 : mux::Protocol::SmuxV2;
  o.client = client;
  o.streamWindow = static_cast<std::uint32_t>(c.StreamBuf);
  o.maxFrame = static_cast<std::size_t>(c.FrameSize);
  o.sessionBuffer = static_cast<std::size_t>(c.SmuxBuf);
  o.keepAliveInterval = std::chrono::seconds(c.KeepAlive);
  // Three intervals, but at least 30 seconds: an interval of 10 gives 30, and 40 gives 120.
  o.keepAliveTimeout = std::chrono::seconds(c.KeepAlive >= 30 ? 3 * c.KeepAlive : 30);
  return {o, {}};
}

// Runs on a fresh session before smux is put on top. Stream mode lets KCP merge small writes,
// which suits smux since it finds its own frame bounds in the byte stream.
void Tune(kcp::Session& s, const Config& c) {
  s.SetStreamMode(true);
  s.SetNoDelay(c.NoDelay, c.Interval, c.Resend, c.NoCongestion);
  s.SetWindowSize(c.SndWnd, c.RcvWnd);
  s.SetMtu(c.MTU);
  s.SetACKNoDelay(c.AckNodelay);
  s.SetRateLimit(c.RateLimit);
}

// Sessions replaced in their slot serve their open streams until the TTL.
struct Client::Scavenger {
  std::mutex mu;
  bool stopped = false;
  std::vector<TimedSession> sessions;  // expiry holds the closing deadline

  // Static and holding the shared state by itself, so the task can outlive the Client: the
  // destructor only sets stopped, and the task ends at a later tick.
  static Task<void> run(std::shared_ptr<Scavenger> self) {
    for (;;) {
      co_await rt::Sleep(kScavengeTick);
      // Gathered under the lock and closed after it is released, so nobody waits for mu while a
      // session closes.
      std::vector<mux::SessionPtr> expired;
      {
        std::lock_guard lk(self->mu);
        if (self->stopped) co_return;
        auto now = Clock::now();
        std::erase_if(self->sessions, [&](const TimedSession& t) {
          if (t.session->IsClosed()) {
            log::Debugln("scavenger: session normally closed: %s", t.local);
            return true;
          }
          if (now >= t.expiry) {
            log::Debugln("scavenger: session closed due to ttl: %s", t.local);
            expired.push_back(t.session);
            return true;
          }
          return false;
        });
      }
      for (auto& s : expired) s->Close();
    }
  }
};

// The defaults must be in place first, because the cipher is made from Crypt and Key.
Client::Client(Config config) : config_(std::move(config)) {
  config_.FillDefaults();
  block_ = config_.NewBlock();
  // The slot count is held in 16 bits; it needs at least one slot.
  auto n = static_cast<std::uint16_t>(config_.Conn);
  muxes_.resize(n == 0 ? 1 : n);
}

Client::~Client() { Close(); }

void Client::Close() {
  // The scavenger exists only after the first OpenStream; before that there is nothing to stop.
  if (!scavenger_) return;
  std::lock_guard lk(scavenger_->mu);
  scavenger_->stopped = true;
}

ClientPtr NewClient(Config config) { return std::make_shared<Client>(std::move(config)); }

// Called with connMu_ held, which is what guards made_. The expiry is left unset for OpenStream to
// fill in.
Task<errors::Result<Client::TimedSession>> Client::createConn(ContextPtr ctx, const DialFunc& dial) {
  using R = errors::Result<TimedSession>;
  PacketDial d = co_await dial(ctx);
  if (d.err) co_return R{TimedSession{}, d.err};
  kcp::SessionOptions o{config_.DataShard, config_.ParityShard, block_};
  kcp::SessionPtr k = kcp::Dial(d.conn, d.remote, o);
  Tune(*k, config_);
  k->SetDSCP(config_.DSCP);
  k->SetSocketBuffers(config_.SockBuf);
  net::ConnPtr c = k;
  if (!config_.NoComp) c = std::make_shared<kcp::CompStream>(c);
  auto [mo, err] = MuxOptions(config_, true);
  if (err) {
    // No smux session owns the KCP session yet, so it has to be closed by hand.
    k->Close();
    co_return R{TimedSession{}, err};
  }
  ++made_;
  co_return R{TimedSession{mux::NewSession(c, mo), TimePoint{}, k->LocalAddr().String()}, {}};
}

Task<errors::Result<net::ConnPtr>> Client::OpenStream(ContextPtr ctx, DialFunc dial) {
  using R = errors::Result<net::ConnPtr>;
  // Slot choice and session creation, the dial included, one caller at a time.
  auto guard = co_await connMu_.Scoped();
  if (!scavenger_) {
    scavenger_ = std::make_shared<Scavenger>();
    if (config_.AutoExpire > 0) rt::Spawn(rt::NewStrand(), Scavenger::run(scavenger_), "kcptun.scavenger");
  }
  // The reference stays valid over the awaits below, since the ring is never resized after
  // construction. With three slots the picks run 0, 1, 2, 0.
  TimedSession& slot = muxes_[rr_ % muxes_.size()];
  bool renew = !slot.session || slot.session->IsClosed() ||
               (config_.AutoExpire > 0 && Clock::now() > slot.expiry);
  if (renew) {
    errors::Result<TimedSession> s = co_await createConn(ctx, dial);
    // On failure this stores an empty session, so the slot counts as unfilled and, as rr_ has not
    // moved, the next caller tries it again.
    slot = s.value();
    if (s.err()) co_return R{nullptr, s.err()};
    slot.expiry = Clock::now() + std::chrono::seconds(config_.AutoExpire);
    if (config_.AutoExpire > 0) {
      std::lock_guard lk(scavenger_->mu);
      // With autoexpire 60 and scavengettl 600, the slot is renewed by the first call after 60
      // seconds, and the old session is closed about 660 seconds after it was made.
      scavenger_->sessions.push_back({slot.session, slot.expiry + std::chrono::seconds(config_.ScavengeTTL), slot.local});
    }
  }
  ++rr_;
  // Copied while the lock is held: once it is released, another caller may replace the slot.
  mux::SessionPtr session = slot.session;
  guard = {};
  auto [st, err] = session->Open();
  if (err) co_return R{nullptr, err};
  co_return R{st, {}};
}

Server::Server(Config config) : config_(std::move(config)) {
  config_.FillDefaults();
  block_ = config_.NewBlock();
}

void Server::Close() {
  kcp::ListenerPtr l;
  {
    std::lock_guard lk(mu_);
    closed_ = true;
    // Copied out so that the listener is closed without holding mu_.
    l = listener_;
  }
  if (l) l->Close();
}

Task<void> Server::serveSession(mux::SessionPtr s, std::function<void(net::ConnPtr)> handler) {
  for (;;) {
    mux::AcceptStreamResult a = co_await s->Accept();
    if (a.err) {
      s->Close();
      co_return;
    }
    handler(a.stream);
  }
}

Task<Error> Server::Serve(net::PacketConnPtr pc, std::function<void(net::ConnPtr)> handler) {
  kcp::SessionOptions o{config_.DataShard, config_.ParityShard, block_};
  kcp::ListenerPtr l = kcp::Listen(pc, o);
  {
    // Close sets closed_ and reads listener_ under the same lock. Either it finds this listener
    // and closes it, or this check sees closed_ and gives up.
    std::lock_guard lk(mu_);
    if (closed_) {
      l->Close();
      co_return errors::NetClosed();
    }
    listener_ = l;
  }
  // Set once on the listener, as the accepted sessions share its socket; Tune covers what belongs
  // to each session.
  l->SetDSCP(config_.DSCP);
  l->SetSocketBuffers(config_.SockBuf);
  for (;;) {
    errors::Result<kcp::SessionPtr> a = co_await l->Accept();
    if (a.err()) {
      l->Close();
      co_return a.err();
    }
    kcp::SessionPtr k = a.value();
    Tune(*k, config_);
    net::ConnPtr c = k;
    if (!config_.NoComp) c = std::make_shared<kcp::CompStream>(c);
    auto [mo, err] = MuxOptions(config_, false);
    if (err) {
      k->Close();
      continue;
    }
    // Each session runs on its own executor, so a long-lived one does not hold up the accept loop.
    rt::Spawn(k->GetExecutor(), serveSession(mux::NewSession(c, mo), handler), "kcptun.session");
  }
}

}  // namespace ostrel::transport::kcptun
