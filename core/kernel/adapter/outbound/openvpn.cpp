/*
 * Runs an OpenVPN client session and a user-space IP stack on top of it, so that TCP and UDP flows
 * become connections inside the tunnel. A dial calls run, which returns the live session's device
 * or connects, shakes hands, builds the device and starts the packet loops. The loops move packets
 * between the device and the client, and the first one to end stops the whole session, after which
 * a later dial can build another. runLock_ serialises building and clearing a session, while mu_
 * guards the three fields that describe it. Closing the outbound cancels runCtx_, from which no
 * further session can start.
 */
#include "core/kernel/adapter/outbound/openvpn.hpp"

#include "core/kernel/adapter/outbound/tunnel_dns.hpp"
#include "core/kernel/common/errors/format.hpp"
#include "core/kernel/common/structure/structure.hpp"
#include "core/kernel/log/log.hpp"
#include "core/kernel/transport/netstack/stack.hpp"

namespace ostrel::outbound {

OSTREL_DESCRIBE(OpenVPNOption, f) {
  f.Base<BasicOption>("BasicOption", "proxy:,squash");
  f.Field("Name", &OpenVPNOption::Name, "proxy:name");
  f.Field("Server", &OpenVPNOption::Server, "proxy:server");
  f.Field("Port", &OpenVPNOption::Port, "proxy:port");
  f.Field("Proto", &OpenVPNOption::Proto, "proxy:proto,omitempty");
  f.Field("Dev", &OpenVPNOption::Dev, "proxy:dev,omitempty");
  f.Field("Cipher", &OpenVPNOption::Cipher, "proxy:cipher,omitempty");
  f.Field("Auth", &OpenVPNOption::Auth, "proxy:auth,omitempty");
  f.Field("CompLZO", &OpenVPNOption::CompLZO, "proxy:comp-lzo,omitempty");
  f.Field("CA", &OpenVPNOption::CA, "proxy:ca");
  f.Field("Cert", &OpenVPNOption::Cert, "proxy:cert,omitempty");
  f.Field("Key", &OpenVPNOption::Key, "proxy:key,omitempty");
  f.Field("TLSCrypt", &OpenVPNOption::TLSCrypt, "proxy:tls-crypt,omitempty");
  f.Field("Username", &OpenVPNOption::Username, "proxy:username,omitempty");
  f.Field("Password", &OpenVPNOption::Password, "proxy:password,omitempty");
  f.Field("Ping", &OpenVPNOption::Ping, "proxy:ping,omitempty");
  f.Field("PingRestart", &OpenVPNOption::PingRestart, "proxy:ping-restart,omitempty");
  f.Field("MTU", &OpenVPNOption::MTU, "proxy:mtu,omitempty");
  f.Field("UDP", &OpenVPNOption::UDP, "proxy:udp,omitempty");
  f.Field("RemoteDnsResolve", &OpenVPNOption::RemoteDnsResolve, "proxy:remote-dns-resolve,omitempty");
  f.Field("Dns", &OpenVPNOption::Dns, "proxy:dns,omitempty");
}

namespace {

// Recognises the errors of a deliberate or orderly close, which the loops treat more quietly than
// others. The last case is matched by its text.
bool IsClosedError(const Error& e) {
  return e.Is(errors::NetClosed()) || e.Is(errors::ClosedPipe()) ||
         e.Text().find("file already closed") != std::string::npos;
}
bool IsCancel(const Error& e) { return e.Is(errors::Canceled()) || e.Is(errors::ContextDeadline()); }

// Rounds to the nearest second by adding half a second before truncating, then prints in the
// largest fitting units: 1.5 s gives "2s" and 3725 s gives "1h2m5s".
std::string Seconds(Duration d) {
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(d + std::chrono::milliseconds(500)).count();
  if (s < 60) return std::to_string(s) + "s";
  if (s < 3600) return std::to_string(s / 60) + "m" + std::to_string(s % 60) + "s";
  return std::to_string(s / 3600) + "h" + std::to_string(s / 60 % 60) + "m" + std::to_string(s % 60) + "s";
}

// Formats a list for the log as "[a b]", or "[]" when empty. It uses String() where the element
// type has it and to_string() otherwise; the size test skips the space before the first element.
std::string Join(const auto& v) {
  std::string s = "[";
  for (const auto& x : v) {
    if (s.size() > 1) s += " ";
    if constexpr (requires { x.String(); }) s += x.String();
    else s += x.to_string();
  }
  return s + "]";
}

}  // namespace

// The tunnel's IP stack: packets it sends wait in a queue for the session's
// writer; packets from the server are fed to it. It opens connections and
// binds UDP sockets on the pushed addresses and accepts nothing unasked.
class OpenvpnDevice final {
 public:
  static errors::Result<std::shared_ptr<OpenvpnDevice>> New(const std::vector<constant::Prefix>& prefixes,
                                                            std::size_t mtu);
  ~OpenvpnDevice() { Close(); }

  Task<constant::DialResult> DialTcp(const ContextPtr& ctx, const constant::IPAddr& ip, std::uint16_t port);
  errors::Result<net::PacketConnPtr> ListenUdp(bool v6);
  // The packet is copied because the stack takes over the buffer it is given.
  void Input(const transport::openvpn::Bytes& packet) {
    auto b = buf::NewSize(packet.size());
    (void)b.Write(std::as_bytes(std::span(packet)));  // sized for it: cannot fall short
    stack_->Input(std::move(b));
  }
  Task<transport::openvpn::PacketResult> ReadPacket(ContextPtr ctx) { return out_->Pop(std::move(ctx)); }
  void Close() {
    // The exchange lets only the first caller through, as the session, the outbound and the
    // destructor may each close the same device.
    if (closed_.exchange(true)) return;
    out_->Close();
    // The stack is null when New gave up for want of an address and the destructor runs on the
    // unfinished device.
    if (stack_) stack_->Close();
  }

 private:
  std::optional<transport::netstack::IpAddr> Local(bool v6) const { return v6 ? v6_ : v4_; }

  std::shared_ptr<transport::netstack::Stack> stack_;
  // Shared with the stack's output, which may outlive the device briefly.
  std::shared_ptr<transport::openvpn::PacketQueue> out_ = std::make_shared<transport::openvpn::PacketQueue>(1024);
  // The local address for each family, empty when the server pushed none; Local picks from these
  // and its callers turn an empty one into an error.
  std::optional<transport::netstack::IpAddr> v4_, v6_;
  std::atomic<bool> closed_{false};
};

errors::Result<std::shared_ptr<OpenvpnDevice>> OpenvpnDevice::New(const std::vector<constant::Prefix>& prefixes,
                                                                  std::size_t mtu) {
  auto d = std::make_shared<OpenvpnDevice>();
  for (const auto& p : prefixes) {
    auto ip = transport::netstack::IpAddr::From(p.Addr());
    if (ip.v6 && !d->v6_) d->v6_ = ip;
    if (!ip.v6 && !d->v4_) d->v4_ = ip;
  }
  if (!d->v4_ && !d->v6_) return Error::New("no tunnel address");
  transport::netstack::Options opts;
  opts.mtu = mtu;
  // The callback captures the queue and not the device. A captured device would own the stack that
  // owns the callback, and neither would be freed.
  d->stack_ = transport::netstack::Stack::New(opts, nullptr, [out = d->out_](buf::Buffer packet) {
    auto b = packet.Bytes();
    const auto* p = reinterpret_cast<const std::uint8_t*>(b.data());
    // A full queue drops, as a device's transmit queue would.
    out->TryPush(transport::openvpn::Bytes(p, p + b.size()));
  });
  return {std::move(d), {}};
}

// The remote address decides the family, and the local end must be of the same one, so an IPv6
// target fails when only an IPv4 address was pushed.
Task<constant::DialResult> OpenvpnDevice::DialTcp(const ContextPtr& ctx, const constant::IPAddr& ip,
                                                  std::uint16_t port) {
  const auto remote = transport::netstack::IpAddr::From(ip);
  const auto local = Local(remote.v6);
  if (!local) co_return constant::DialResult{nullptr, Errorf("no %s address in the tunnel", remote.v6 ? "IPv6" : "IPv4")};
  // The stack is given only the deadline, so a context that has already ended is caught here.
  if (Error e = ctx->Err()) co_return constant::DialResult{nullptr, e};
  auto r = co_await stack_->DialTcp(transport::netstack::Endpoint{*local, 0}, transport::netstack::Endpoint{remote, port},
                                    ctx->Deadline().value_or(TimePoint{}));
  if (!r.ok()) co_return constant::DialResult{nullptr, r.err()};
  co_return constant::DialResult{r.value(), {}};
}

errors::Result<net::PacketConnPtr> OpenvpnDevice::ListenUdp(bool v6) {
  const auto local = Local(v6);
  if (!local) return Errorf("no %s address in the tunnel", v6 ? "IPv6" : "IPv4");
  auto s = stack_->ListenUdp(transport::netstack::Endpoint{*local, 0});
  if (!s.ok()) return s.err();
  return {net::PacketConnPtr(s.value()), {}};
}

// --- the outbound -----------------------------------------------------------

OpenVPN::OpenVPN(BaseOption base, OpenVPNOption option, std::shared_ptr<const transport::openvpn::ClientConfig> config)
    : Base(std::move(base)), option_(std::move(option)), config_(std::move(config)) {
  SetDialer(option_.NewDialer(DialOptions()));
  // Parent of each session's context and linked to each wait in run. Only Close cancels it, and it
  // is not created anew, so a closed outbound stays closed.
  std::tie(runCtx_, runCancel_) = Context::WithCancel(Context::Background());
}

OpenVPN::~OpenVPN() { (void)Close(); }

std::shared_ptr<transport::openvpn::Client> OpenVPN::CurrentClient() const {
  std::lock_guard lk(mu_);
  return client_;
}

// The caller's own context is asked first, then the outbound's. An empty result means that neither
// has ended and the failure has another cause.
Error OpenVPN::contextErr(const ContextPtr& ctx) const {
  if (Error e = ctx->Err()) return e;
  return runCtx_->Err();
}

Task<errors::Result<std::shared_ptr<transport::openvpn::PacketIO>>> OpenVPN::openPacketIO(ContextPtr ctx) {
  using R = errors::Result<std::shared_ptr<transport::openvpn::PacketIO>>;
  if (config_->Proto != "tcp" && config_->Proto != "udp")
    co_return R(Errorf("unsupported openvpn proto %q", config_->Proto));
  auto c = co_await Dialer()->DialContext(ctx, config_->Proto, addr_);
  if (!c.ok()) co_return R(c.err());
  // A TCP stream keeps no packet boundaries and a datagram connection does, so each gets its own
  // PacketIO.
  co_return R(config_->Proto == "tcp" ? transport::openvpn::NewTCPPacketIO(TrackServerConn(c.value()))
                                      : transport::openvpn::NewDatagramPacketIO(c.value()),
              {});
}

// Returns the device of the running session or builds a session first. Dials that arrive together
// queue on runLock_; the first one builds, and the others then find running_ set and share its
// device. The result is published only after the handshake and the device have both succeeded, so
// a failed attempt leaves no state and the next dial tries again.
Task<OpenVPN::RunResult> OpenVPN::run(ContextPtr ctx) {
  // The lock, given up when the dial's context or the outbound ends.
  {
    auto [waitCtx, waitCancel] = Context::WithCancel(ctx);
    auto link = runCtx_->AfterFunc(waitCancel);
    // An uncontended lock is taken at once, without the cost of a helper task.
    bool got = runLock_.TryAcquire();
    if (!got) {
      auto sem = &runLock_;
      auto acquired = std::make_shared<std::atomic<int>>(0);  // 1 taken, 2 abandoned
      co_await [](queue::AsyncSemaphore* sem, std::shared_ptr<std::atomic<int>> acquired, ContextPtr waitCtx)
          -> Task<void> {
        // Waits for the permit or the end of waitCtx, whichever comes first.
        auto done = std::make_shared<transport::openvpn::AsyncQueue<int>>(1);
        // Acquire takes no context, so a separate task waits for it while this one waits for
        // either the task or waitCtx. The two settle the outcome through the atomic.
        rt::Spawn(co_await asio::this_coro::executor,
                  [](queue::AsyncSemaphore* sem, std::shared_ptr<std::atomic<int>> acquired,
                     std::shared_ptr<transport::openvpn::AsyncQueue<int>> done) -> Task<void> {
                    co_await sem->Acquire();
                    int expected = 0;
                    // If the dial has given up, the value is 2, the exchange fails and the late
                    // permit is handed straight back. Without that the lock would stay taken and
                    // later dials would block.
                    if (!acquired->compare_exchange_strong(expected, 1)) sem->Release();
                    done->TryPush(1);
                  }(sem, acquired, done),
                  "openvpn.lock");
        co_await done->Pop(waitCtx);
        int expected = 0;
        // Fails when the helper has already written 1. The permit then counts as taken even if
        // waitCtx ended at the same moment, so it is not lost.
        acquired->compare_exchange_strong(expected, 2);
      }(sem, acquired, waitCtx);
      got = acquired->load() == 1;
    }
    // Unlinks the callback, which would otherwise stay registered on runCtx_, a context that lives
    // as long as the outbound.
    runCtx_->Stop(link);
    waitCancel();
    if (!got) {
      Error e = contextErr(ctx);
      co_return e ? e : Error::New("openvpn: session lock not acquired");
    }
  }
  // Takes charge of the permit acquired above and gives it back on each way out from here on.
  queue::AsyncSemaphore::Permit permit(&runLock_);
  {
    // Checked only once the lock is held, since another dial may have finished a session during
    // the wait.
    std::lock_guard lk(mu_);
    if (running_) {
      if (!tunDevice_) co_return errors::NetClosed();
      co_return RunResult{tunDevice_, {}};
    }
  }
  // The outbound may have been closed while this dial waited for the lock.
  if (Error e = runCtx_->Err()) co_return e;
  // One limit covers connecting and the handshake together: a connect that takes 12 s leaves 18 s
  // for the handshake. It does not bound the session, whose context comes from runCtx_.
  auto [hctx, hcancel] = Context::WithTimeout(ctx, std::chrono::seconds(30));
  auto hlink = runCtx_->AfterFunc(hcancel);
  // Undoes the link and frees the timeout on each return path below.
  struct Release {
    ContextPtr run;
    Context::CallbackId link;
    CancelFunc cancel;
    ~Release() {
      run->Stop(link);
      cancel();
    }
  } release{runCtx_, hlink, hcancel};

  auto io = co_await openPacketIO(hctx);
  if (!io.ok()) {
    // Asks ctx and not hctx. A cancelled dial or a closed outbound is returned as it is, while
    // running into the 30 s limit alone is reported as a connect failure.
    if (Error e = contextErr(ctx)) co_return e;
    co_return Errorf("connect OpenVPN server: %w", io.err());
  }
  auto client = transport::openvpn::Client::New(config_, io.value());
  if (!client.ok()) {
    // No client exists to own the connection yet, so it is closed by hand. The later failures
    // close the client instead.
    io.value()->Close();
    co_return client.err();
  }
  auto push = co_await client.value()->Handshake(hctx);
  if (!push.ok()) {
    client.value()->Close();
    if (Error e = contextErr(ctx)) co_return e;
    co_return Errorf("OpenVPN handshake: %w", push.err());
  }
  const auto& reply = push.value();
  log::Debugln("[OpenVPN](%s) handshake complete: prefixes=%v routes=%v peer-id=%d dns=%v redirect=%t block-ipv6=%t",
               name_, Join(reply.prefixes), Join(reply.routes), reply.peerID, Join(reply.dns), reply.redirect,
               reply.blockIPv6);
  // An MTU that is zero or negative means unset and becomes 1500.
  auto dev = OpenvpnDevice::New(reply.prefixes, option_.MTU > 0 ? static_cast<std::size_t>(option_.MTU) : 1500);
  if (!dev.ok()) {
    client.value()->Close();
    co_return Errorf("create OpenVPN stack device: %w", dev.err());
  }
  {
    // mu_ is held only for the assignments, because Close and CurrentClient take it without
    // runLock_ and should not wait for a handshake.
    std::lock_guard lk(mu_);
    client_ = client.value();
    tunDevice_ = dev.value();
    running_ = true;
  }
  // Comes after the state is set, so that a session ending at once finds its own client to clear.
  // ClearState also has to wait until this function releases runLock_.
  startPacketLoops(client.value(), dev.value());
  co_return RunResult{dev.value(), {}};
}

// What the loops of one session share. Each loop holds it by shared pointer, so it lasts until the
// last one has ended. The outbound is held weakly, so running loops do not keep a dropped outbound
// alive.
struct OpenVPN::Session {
  std::weak_ptr<OpenVPN> outbound;
  std::shared_ptr<transport::openvpn::Client> client;
  std::shared_ptr<OpenvpnDevice> dev;
  ContextPtr ctx;
  CancelFunc cancel;
  std::atomic<bool> stopped{false};
  std::string name;

  void Stop() {
    // Each loop calls stop as it ends, and only the first call does the work.
    if (stopped.exchange(true)) return;
    // Cancelling and closing both ends wakes the other loops, which may be waiting on the context,
    // the link or the device.
    cancel();
    client->Close();
    dev->Close();
    auto o = outbound.lock();
    if (!o) return;
    // Clearing the state has to wait for runLock_, which a plain function cannot do, so it runs as
    // a task of its own.
    rt::Spawn(client->GetExecutor(), ClearState(o, client), "openvpn.stop");
  }
  static Task<void> ClearState(std::shared_ptr<OpenVPN> o, std::shared_ptr<transport::openvpn::Client> client) {
    co_await o->runLock_.Acquire();
    queue::AsyncSemaphore::Permit permit(&o->runLock_);
    std::lock_guard lk(o->mu_);
    // Clears only what belongs to this session. After Close, for instance, client_ is already
    // empty and nothing is touched. The strong pointer keeps the outbound alive until this is
    // done.
    if (o->client_ == client) {
      o->client_.reset();
      o->tunDevice_.reset();
      o->running_ = false;
    }
  }
};

namespace {

// Carries packets from the stack to the server. Any read or write error ends the loop and with it
// the session; errors that merely follow from a close or a cancel are not logged.
Task<void> writerLoop(std::shared_ptr<void> keep, ContextPtr ctx, std::function<void()> stop,
                      std::shared_ptr<transport::openvpn::Client> client, std::shared_ptr<OpenvpnDevice> dev, std::string name) {
  (void)keep;
  while (!ctx->Done()) {
    auto p = co_await dev->ReadPacket(ctx);
    if (!p.ok()) {
      if (!ctx->Done() && !IsClosedError(p.err()))
        log::Errorln("[OpenVPN](%s) error reading from stack device: %v", name, p.err());
      break;
    }
    if (Error e = co_await client->WriteIPPacket(ctx, p.value())) {
      if (!IsCancel(e) && !IsClosedError(e)) log::Warnln("[OpenVPN](%s) error writing packet to OpenVPN link: %v", name, e);
      break;
    }
  }
  stop();
}

// Carries packets from the server into the stack, and like the writer ends the session on any
// error.
Task<void> readerLoop(std::shared_ptr<void> keep, ContextPtr ctx, std::function<void()> stop,
                      std::shared_ptr<transport::openvpn::Client> client, std::shared_ptr<OpenvpnDevice> dev, std::string name) {
  (void)keep;
  while (!ctx->Done()) {
    auto p = co_await client->ReadIPPacket(ctx);
    if (!p.ok()) {
      const Error& e = p.err();
      // The link closed while the session was still wanted, so this is worth a warning. The
      // client's own reason is preferred to the bare closed error.
      if (!ctx->Done() && IsClosedError(e)) {
        Error why = client->EndReason();
        log::Warnln("[OpenVPN](%s) OpenVPN link closed while reading packet: %v", name, why ? why : e);
      } else if (!IsCancel(e) && !IsClosedError(e)) {
        log::Warnln("[OpenVPN](%s) error reading packet from OpenVPN link: %v", name, e);
      }
      break;
    }
    dev->Input(p.value());
  }
  stop();
}

// Waits d; false when ctx ends first (the wait ends with it).
Task<bool> Tick(const ContextPtr& ctx, Duration d) {
  auto [t, cancel] = Context::WithTimeout(ctx, d);
  co_await t->Wait();
  cancel();
  // Looks at the parent context, because the timer's own context has ended in either case.
  co_return !ctx->Done();
}

// Sends a ping only when nothing else was sent for a whole interval. With 10 s and a last packet
// at second 1, the check at second 10 sees 9 s idle and skips, and the one at second 20 sees 19 s
// and sends.
Task<void> pingLoop(std::shared_ptr<void> keep, ContextPtr ctx, std::function<void()> stop,
                    std::shared_ptr<transport::openvpn::Client> client, Duration every, std::string name) {
  (void)keep;
  while (co_await Tick(ctx, every)) {
    const Duration idle = client->SinceSend();
    if (idle < every) continue;
    if (Error e = co_await client->WritePing(ctx)) {
      if (!IsCancel(e) && !IsClosedError(e)) log::Warnln("[OpenVPN](%s) error writing ping packet: %v", name, e);
      break;
    }
    log::Debugln("[OpenVPN](%s) sent ping packet after %s idle", name, Seconds(idle));
  }
  stop();
}

// Ends the session when nothing has arrived for the limit. The check runs once per limit: with 60
// s and a last packet at second 1, second 60 sees 59 s and waits on, and second 120 sees 119 s and
// stops.
Task<void> watchdogLoop(std::shared_ptr<void> keep, ContextPtr ctx, std::function<void()> stop,
                        std::shared_ptr<transport::openvpn::Client> client, Duration limit, std::string name) {
  (void)keep;
  while (co_await Tick(ctx, limit)) {
    const Duration quiet = client->SinceReceive();
    if (quiet >= limit) {
      log::Warnln("[OpenVPN](%s) ping-restart timeout: no packet received for %s", name, Seconds(quiet));
      break;
    }
  }
  stop();
}

}  // namespace

void OpenVPN::startPacketLoops(const std::shared_ptr<transport::openvpn::Client>& client,
                               const std::shared_ptr<OpenvpnDevice>& dev) {
  auto s = std::make_shared<Session>();
  s->outbound = std::static_pointer_cast<OpenVPN>(shared_from_this());
  s->client = client;
  s->dev = dev;
  s->name = name_;
  // Derived from runCtx_ and not from the dial's context, so the session outlives the dial that
  // built it.
  std::tie(s->ctx, s->cancel) = Context::WithCancel(runCtx_);
  std::function<void()> stop = [s] { s->Stop(); };
  // Closing the outbound ends the tasks, whose stop closes the session.
  const Executor ex = client->GetExecutor();
  rt::Spawn(ex, writerLoop(s, s->ctx, stop, client, dev, name_), "openvpn.writer");
  rt::Spawn(ex, readerLoop(s, s->ctx, stop, client, dev, name_), "openvpn.reader");
  // An interval of zero or less turns this loop off, and the same goes for the watchdog.
  if (config_->PingInterval > Duration::zero())
    rt::Spawn(ex, pingLoop(s, s->ctx, stop, client, config_->PingInterval, name_), "openvpn.ping");
  if (config_->PingRestart > Duration::zero())
    rt::Spawn(ex, watchdogLoop(s, s->ctx, stop, client, config_->PingRestart, name_), "openvpn.watchdog");
}

Task<constant::DialResult> OpenVPN::DialContext(ContextPtr ctx, MetadataPtr metadata) {
  if (Error e = CheckRouteLoop(*metadata)) co_return constant::DialResult{nullptr, e};
  // Comes before the name is resolved, because the resolver may use servers that are reached
  // through the tunnel.
  auto dev = co_await run(ctx);
  if (!dev.ok()) co_return constant::DialResult{nullptr, dev.err()};
  resolver::ResolveResult ip = co_await dns_.DialAddress(ctx, *metadata, prefer_);
  if (ip.err()) co_return constant::DialResult{nullptr, ip.err()};
  auto c = co_await dev.value()->DialTcp(ctx, ip.value(), metadata->DstPort);
  if (!c.ok()) co_return constant::DialResult{nullptr, c.err()};
  if (!c.value()) co_return constant::DialResult{nullptr, Error::New("conn is nil")};
  co_return constant::DialResult{NewConn(c.value(), *this), {}};
}

// Brings the session up first for the same reason as DialContext, and drops the device, as only
// the address is wanted.
Task<Error> OpenVPN::ResolveUDP(ContextPtr ctx, MetadataPtr metadata) {
  auto dev = co_await run(ctx);
  if (!dev.ok()) co_return dev.err();
  co_return co_await dns_.ResolveUDP(ctx, metadata, prefer_);
}

Task<constant::ListenPacketResult> OpenVPN::ListenPacketContext(ContextPtr ctx, MetadataPtr metadata) {
  if (Error e = co_await ResolveUDP(ctx, metadata)) co_return constant::ListenPacketResult{nullptr, e};
  // Usually returns the session that ResolveUDP has just used. If that one has been cleared in the
  // meantime, a new one is built.
  auto dev = co_await run(ctx);
  if (!dev.ok()) co_return constant::ListenPacketResult{nullptr, dev.err()};
  auto pc = dev.value()->ListenUdp(metadata->DstIP && constant::Unmap(*metadata->DstIP).is_v6());
  if (!pc.ok()) co_return constant::ListenPacketResult{nullptr, pc.err()};
  if (!pc.value()) co_return constant::ListenPacketResult{nullptr, Error::New("packetConn is nil")};
  co_return constant::ListenPacketResult{NewPacketConn(pc.value(), std::static_pointer_cast<ProxyAdapter>(shared_from_this())), {}};
}

Error OpenVPN::Close() {
  // Comes first so that a dial waiting in run gives up. Close does not take runLock_ and so never
  // waits for a handshake in progress.
  runCancel_();
  std::shared_ptr<transport::openvpn::Client> client;
  std::shared_ptr<OpenvpnDevice> dev;
  {
    std::lock_guard lk(mu_);
    // The pointers are moved out under the lock and closed after it is released. A second call
    // finds them empty and does nothing.
    client = std::move(client_);
    dev = std::move(tunDevice_);
    running_ = false;
  }
  if (client) client->Close();
  if (dev) dev->Close();
  return {};
}

constant::ProxyInfo OpenVPN::ProxyInfo() const {
  auto info = Base::ProxyInfo();
  info.DialerProxy = option_.DialerProxy;
  return info;
}

errors::Result<std::shared_ptr<OpenVPN>> NewOpenVPN(const OpenVPNOption& option) {
  auto cfg = std::make_shared<transport::openvpn::ClientConfig>();
  cfg->RemoteHost = option.Server;
  // A port outside 1 to 65535 becomes 0. A bare cast would wrap instead, turning 70000 into 4464.
  cfg->RemotePort = option.Port > 0 && option.Port <= 65535 ? static_cast<std::uint16_t>(option.Port) : 0;
  cfg->Proto = option.Proto;
  cfg->Dev = option.Dev;
  cfg->Cipher = option.Cipher;
  cfg->Auth = option.Auth;
  cfg->CompLZO = option.CompLZO;
  cfg->CA = option.CA;
  cfg->Cert = option.Cert;
  cfg->Key = option.Key;
  cfg->TLSCrypt = option.TLSCrypt;
  cfg->Username = option.Username;
  cfg->Password = option.Password;
  cfg->PingInterval = std::chrono::seconds(option.Ping);
  cfg->PingRestart = std::chrono::seconds(option.PingRestart);
  // Runs while the config can still be changed and before RemoteAddress is read; the outbound then
  // holds it as const.
  if (Error e = cfg->Prepare()) return e;
  auto base = option.Base(option.Name, cfg->RemoteAddress(), AdapterType::OpenVPN);
  base.UDP = true;
  auto ob = std::make_shared<OpenVPN>(std::move(base), option, std::move(cfg));
  // Names resolved inside the tunnel, by servers reached through it; the
  // resolver stays for the outbound's life, across sessions.
  auto dns = TunnelDns::For(option.RemoteDnsResolve, option.Dns, ob, AdapterType::OpenVPN);
  if (dns.err()) return dns.err();
  // Set before the outbound is handed out, so no dial can see it missing. It cannot be a
  // constructor argument, since For needs the finished outbound.
  ob->dns_ = std::move(dns.value());
  return {std::move(ob), {}};
}

}  // namespace ostrel::outbound
