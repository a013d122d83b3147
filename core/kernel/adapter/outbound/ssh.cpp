/*
 * Carries TCP streams as direct-tcpip channels over one shared SSH connection. A dial gets the
 * connected client, or handshakes a new one, and then opens a channel on it; a watcher drops the
 * client once its connection ends, so a later dial connects afresh. libssh2 never touches the real
 * socket: its callbacks use two memory buffers, which a read task and a write task fill and drain.
 * Calls answering EAGAIN are repeated when those tasks signal progress, and one mutex guards both
 * the session and the buffers.
 */
#include "core/kernel/adapter/outbound/ssh.hpp"

#include <fcntl.h>
#include <libssh2.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>

#include "core/kernel/adapter/outbound/ssh_rsa.hpp"
#include "core/kernel/common/convert/base64.hpp"
#include "core/kernel/common/errors/format.hpp"
#include "core/kernel/common/net/context_conn.hpp"
#include "core/kernel/common/net/deadline/conn.hpp"
#include "core/kernel/common/net/packet/async.hpp"
#include "core/kernel/common/structure/structure.hpp"
#include "core/kernel/constant/path.hpp"

namespace ostrel::outbound {

// Credentials and host key settings are all omitempty, so NewSsh and the handshake have to cope
// with each of them being empty.
OSTREL_DESCRIBE(SshOption, f) {
  f.Base<BasicOption>("BasicOption", "proxy:,squash");
  f.Field("Name", &SshOption::Name, "proxy:name");
  f.Field("Server", &SshOption::Server, "proxy:server");
  f.Field("Port", &SshOption::Port, "proxy:port");
  f.Field("UserName", &SshOption::UserName, "proxy:username");
  f.Field("Password", &SshOption::Password, "proxy:password,omitempty");
  f.Field("PrivateKey", &SshOption::PrivateKey, "proxy:private-key,omitempty");
  f.Field("PrivateKeyPassphrase", &SshOption::PrivateKeyPassphrase, "proxy:private-key-passphrase,omitempty");
  f.Field("HostKey", &SshOption::HostKey, "proxy:host-key,omitempty");
  f.Field("HostKeyAlgorithms", &SshOption::HostKeyAlgorithms, "proxy:host-key-algorithms,omitempty");
  f.Field("InsecureAcceptAnyHostKey", &SshOption::InsecureAcceptAnyHostKey,
          "proxy:insecure-accept-any-host-key,omitempty");
}

namespace detail {

namespace {

void InitLibssh2() {
  // libssh2_init is not thread-safe, and both the key check and the handshake come through here.
  static std::once_flag once;
  std::call_once(once, [] { libssh2_init(0); });
}

// libssh2 wants a socket even when callbacks carry the bytes; it only asks
// whether this one is non-blocking, so it never changes any real socket.
libssh2_socket_t PlaceholderSocket() {
  // Opened on first use and shared by every session for the life of the process, so nothing may
  // close it.
  static const int fd = ::open("/dev/null", O_RDWR | O_NONBLOCK | O_CLOEXEC);
  return fd;
}

std::string SessionError(LIBSSH2_SESSION* s, std::string_view what) {
  char* msg = nullptr;
  int len = 0;
  // The message still belongs to the session (last argument 0), so it is copied out before another
  // call can replace it. Once the session is shared between tasks, call this with its lock held.
  libssh2_session_last_error(s, &msg, &len, 0);
  std::string out = "ssh: " + std::string(what);
  if (msg && len > 0) out += ": " + std::string(msg, static_cast<std::size_t>(len));
  return out;
}

// The algorithm name a wire-encoded key starts with.
std::string KeyAlgorithm(std::string_view blob) {
  if (blob.size() < 4) return {};
  // Big-endian length prefix: the bytes 0 0 0 7 followed by "ssh-rsa" give n = 7, and the seven
  // characters after the prefix are returned.
  std::uint32_t n = (std::uint32_t(std::uint8_t(blob[0])) << 24) | (std::uint32_t(std::uint8_t(blob[1])) << 16) |
                    (std::uint32_t(std::uint8_t(blob[2])) << 8) | std::uint32_t(std::uint8_t(blob[3]));
  // Compared with size - 4, which cannot wrap after the check above; n + 4 could wrap in 32 bits
  // for a huge n.
  if (n > blob.size() - 4) return {};
  return std::string(blob.substr(4, n));
}

// 1 << 20 is 1048576 bytes. It is tested before a write and not inside SendCb, so the backlog can
// pass it by what one more call queues.
constexpr std::size_t kMaxPendingOut = 1 << 20;

// One SHA-2 public-key attempt: the engine's signing callback signs with it.
struct RsaSigning {
  // Both members are borrowed; the signer and the name must outlive the authentication call,
  // retries included.
  const RsaSigner* key;
  std::string_view alg;

  static int Callback(LIBSSH2_SESSION*, unsigned char** sig, size_t* sigLen, const unsigned char* data,
                      size_t dataLen, void** abstract) {
    // The engine passes the address of the caller's pointer, hence one dereference before the
    // cast.
    const auto* self = static_cast<const RsaSigning*>(*abstract);
    std::string s = self->key->Sign(self->alg, std::span(data, dataLen));
    if (s.empty()) return -1;
    // The engine frees it with the session's allocator, the default malloc.
    *sig = static_cast<unsigned char*>(std::malloc(s.size()));
    if (!*sig) return -1;
    std::memcpy(*sig, s.data(), s.size());
    *sigLen = s.size();
    return 0;
  }
};

}  // namespace

// One SSH connection: libssh2 in non-blocking mode, fed from and flushed to
// the kernel connection by two tasks. Every libssh2 call runs under mu_ and
// never waits; a call that would wait retries once bytes moved (ev_).
class SshClient : public std::enable_shared_from_this<SshClient> {
 public:
  explicit SshClient(net::ConnPtr c) : conn_(std::move(c)) {}
  // The loops, the channels and the close tasks each hold a shared_ptr, so this runs when no task
  // can use the session any more and needs no lock. s_ is null when the session could not be
  // created.
  ~SshClient() {
    if (s_) {
      libssh2_session_free(s_);
    }
  }

  using Result = errors::Result<std::shared_ptr<SshClient>>;
  static Task<Result> Handshake(net::ConnPtr c, const SshConfig& cfg);

  Task<constant::DialResult> OpenChannel(ContextPtr ctx, std::string host, int port);
  // Completes once the connection has ended.
  Task<void> Wait() {
    while (!ended_.load()) {
      // The key is taken before the second look at ended_, so an End that lands between that look
      // and Wait is not missed.
      auto key = ev_.Prepare();
      if (ended_.load()) break;
      co_await ev_.Wait(key);
    }
  }
  // End comes first, with no reason given, so the read error that closing conn_ provokes is not
  // recorded as the cause. Closing conn_ then lets a pending Read return, and ReadLoop finishes.
  void Close() {
    End({});
    conn_->Close();
  }

  // Runs f (a libssh2 call) until it no longer answers EAGAIN, the
  // connection ended or ctx ended.
  // f is taken by reference: always co_await the call in the same
  // expression, so the caller's temporary outlives the retries.
  using Call = std::function<long(LIBSSH2_SESSION*)>;
  // Passes a null member rather than a temporary, because the coroutine below keeps a reference to
  // the context while suspended.
  Task<long> Retry(const Call& f) { return Retry(noContext_, f); }
  Task<long> Retry(const ContextPtr& ctx, const Call& f) {
    for (;;) {
      // Taken before f runs, so bytes that arrive during the call still end the Wait below.
      auto key = ev_.Prepare();
      // The answer when the connection has already ended: f is not called and the session is not
      // touched.
      long rc = LIBSSH2_ERROR_SOCKET_DISCONNECT;
      // Filled without the leading five characters "ssh: ", because LastError puts that prefix
      // back in front.
      std::string lost;
      {
        std::lock_guard lk(mu_);
        if (!ended_.load()) {
          // One channel's call may take in packets meant for another. When bytes were consumed,
          // the other waiters are woken to look at their own channels again.
          std::size_t before = consumed_;
          rc = f(s_);
          if (consumed_ != before) ev_.NotifyAll();
          // The session is over once the engine saw the transport fail.
          if (rc == LIBSSH2_ERROR_SOCKET_RECV || rc == LIBSSH2_ERROR_SOCKET_SEND ||
              rc == LIBSSH2_ERROR_SOCKET_DISCONNECT)
            lost = SessionError(s_, "connection lost").substr(5);
        }
      }
      // End locks mu_ itself, so it has to wait until the block above has released it.
      if (!lost.empty()) End(Error::New(lost));
      if (rc != LIBSSH2_ERROR_EAGAIN) co_return rc;
      // Looked at only after EAGAIN, so a call that has finished reports its own result even if
      // ctx has ended meanwhile.
      if (ctx && ctx->Done()) co_return LIBSSH2_ERROR_TIMEOUT;
      co_await ev_.Wait(key);
    }
  }

  // One libssh2 call that must not wait.
  template <class F>
  long CallOnce(F f) {
    // EAGAIN goes back to the caller instead of being retried. f runs under mu_, so it must not
    // call LastError or Unread, which lock it again.
    std::lock_guard lk(mu_);
    if (ended_.load()) return LIBSSH2_ERROR_SOCKET_DISCONNECT;
    return f(s_);
  }

  std::string LastError(std::string_view what) {
    std::lock_guard lk(mu_);
    // Once the connection has ended, its cause says more than the session's last error. A lost
    // transport reads "ssh: channel read: connection lost: ...". After a plain Close there is no
    // cause, and the session's text is used.
    if (!ioErr_.IsNil() && ended_.load()) return "ssh: " + std::string(what) + ": " + ioErr_.Text();
    return SessionError(s_, what);
  }
  void Notify() { ev_.NotifyAll(); }
  // Whether the bytes waiting to leave are a full backlog; call under the
  // session lock (inside Retry).
  bool Backlogged() const { return out_.size() >= kMaxPendingOut; }
  bool Ended() const { return ended_.load(); }
  std::size_t Unread() {
    std::lock_guard lk(mu_);
    return in_.size() - inPos_;
  }
  const net::ConnPtr& Raw() const { return conn_; }

 private:
  // Runs inside a libssh2 call whose caller holds mu_, so it must not lock. It accepts the whole
  // buffer, so the engine sees no partial or blocked send; WriteLoop does the real sending.
  // Failures are returned as negative errno values, as libssh2 expects from callbacks.
  static ssize_t SendCb(libssh2_socket_t, const void* buf, size_t len, int, void** abstract) {
    auto* self = static_cast<SshClient*>(*abstract);
    if (self->ended_.load()) return -ECONNRESET;
    self->out_.append(static_cast<const char*>(buf), len);
    self->outEv_.NotifyAll();
    return static_cast<ssize_t>(len);
  }
  static ssize_t RecvCb(libssh2_socket_t, void* buf, size_t len, int, void** abstract) {
    auto* self = static_cast<SshClient*>(*abstract);
    std::size_t avail = self->in_.size() - self->inPos_;
    if (avail == 0) {
      // The end is reported only after the buffered bytes are used up; until then an empty buffer
      // means "try again".
      if (self->inEof_) return 0;
      return -EAGAIN;
    }
    std::size_t n = std::min(avail, len);
    std::memcpy(buf, self->in_.data() + self->inPos_, n);
    // Read bytes are skipped, not erased, so the tail need not move. With 100 bytes buffered and
    // len 60, the first call leaves inPos_ at 60; the next copies 40, empties in_ and resets
    // inPos_ to 0.
    self->inPos_ += n;
    self->consumed_ += n;
    if (self->inPos_ == self->in_.size()) {
      self->in_.clear();
      self->inPos_ = 0;
    }
    return static_cast<ssize_t>(n);
  }

  // The first call wins: later ones change neither the cause nor the flag. The caller must not
  // hold mu_. Waiters are notified after it is released, so they can take it at once.
  void End(Error why) {
    {
      std::lock_guard lk(mu_);
      if (ended_.load()) return;
      if (ioErr_.IsNil()) ioErr_ = std::move(why);
      ended_.store(true);
    }
    ev_.NotifyAll();
    outEv_.NotifyAll();
  }

  struct Opening;
  static Task<void> RunOpening(std::shared_ptr<SshClient> self, std::shared_ptr<Opening> op, std::string host,
                               int port);
  static Task<void> ReadLoop(std::shared_ptr<SshClient> self);
  static Task<void> WriteLoop(std::shared_ptr<SshClient> self);

  net::ConnPtr conn_;
  // Set once in Handshake and freed in the destructor.
  LIBSSH2_SESSION* s_ = nullptr;
  std::mutex mu_;  // guards s_ use and the buffers
  std::string in_;
  std::size_t inPos_ = 0;
  // A running total that is not reset with in_; Retry compares it before and after a call to see
  // whether bytes were taken.
  std::size_t consumed_ = 0;
  bool inEof_ = false;
  // Filled by SendCb and taken whole by WriteLoop.
  std::string out_;
  Error ioErr_;
  std::atomic<bool> ended_{false};
  packet::EventCount ev_;     // bytes arrived, left or the connection ended
  packet::EventCount outEv_;  // bytes to send
  queue::AsyncMutex openMu_;  // one channel opening at a time
  const ContextPtr noContext_;
};

// Holding self keeps the client alive while a read is pending, so the client is not destroyed
// until the connection ends or is closed.
Task<void> SshClient::ReadLoop(std::shared_ptr<SshClient> self) {
  std::vector<std::byte> b(32 * 1024);
  for (;;) {
    IoResult r = co_await self->conn_->Read(b);
    {
      std::lock_guard lk(self->mu_);
      // Appended before the error is looked at, since a read may bring its last bytes together
      // with the error.
      self->in_.append(reinterpret_cast<const char*>(b.data()), r.value());
      if (r.err()) self->inEof_ = true;
    }
    self->ev_.NotifyAll();
    if (r.err()) {
      // What arrived before the end still reaches its channels, if they
      // read it soon.
      for (int i = 0; i < 40 && self->Unread() > 0 && !self->ended_.load(); ++i)
        co_await rt::Sleep(std::chrono::milliseconds(50));
      self->End(r.err());
      co_return;
    }
    if (self->ended_.load()) co_return;
  }
}

Task<void> SshClient::WriteLoop(std::shared_ptr<SshClient> self) {
  for (;;) {
    // Taken before the buffer is inspected, so bytes queued after the swap still wake the Wait.
    auto key = self->outEv_.Prepare();
    std::string chunk;
    {
      std::lock_guard lk(self->mu_);
      // Takes the whole backlog and leaves out_ empty, so the write below runs without the lock
      // while new bytes gather.
      chunk.swap(self->out_);
    }
    if (chunk.empty()) {
      // Tested only when nothing is left to send, so bytes queued before the end are still tried.
      if (self->ended_.load()) co_return;
      co_await self->outEv_.Wait(key);
      continue;
    }
    self->ev_.NotifyAll();  // room in the send buffer again
    IoResult w = co_await self->conn_->Write(std::as_bytes(std::span(chunk)));
    if (w.err()) {
      self->End(w.err());
      // Makes ReadLoop's pending Read return, so both tasks end and drop their references.
      self->conn_->Close();
      co_return;
    }
  }
}

// A direct-tcpip channel as a stream. Reads and writes go through the
// connection's Retry; Close sends the channel's EOF and close.
class ChannelConn final : public net::Conn, public net::HalfCloser {
 public:
  ChannelConn(std::shared_ptr<SshClient> c, LIBSSH2_CHANNEL* ch, std::string host, int port)
      : c_(std::move(c)), ch_(ch), handle_(std::make_shared<Handle>(Handle{ch})), host_(std::move(host)), port_(port) {}
  // Finish works on copies of c_ and handle_, so it may run on after this object is gone.
  ~ChannelConn() override { Close(); }

  Task<IoResult> Read(std::span<std::byte> p) override {
    if (closed_.load()) co_return IoResult{0, errors::NetClosed()};
    // The engine would read 0 bytes here, which the call below takes for "nothing yet", and the
    // read would wait for no reason.
    if (p.empty()) co_return IoResult{0, {}};
    LIBSSH2_CHANNEL* ch = ch_;
    long rc;
    {
      const SshClient::Call call = [this, ch, p](LIBSSH2_SESSION*) -> long {
        // Tested again on every retry, under the session lock. Close sets the flag before its task
        // can free ch, so a woken read stops here without touching a freed channel.
        if (closed_.load()) return LIBSSH2_ERROR_CHANNEL_CLOSED;
        long n = libssh2_channel_read(ch, reinterpret_cast<char*>(p.data()), p.size());
        // Zero bytes mean the end only if the channel's EOF has come; otherwise nothing has
        // arrived yet, and EAGAIN makes Retry wait.
        if (n == 0 && !libssh2_channel_eof(ch)) return LIBSSH2_ERROR_EAGAIN;
        return n;
      };
      rc = co_await c_->Retry(call);
    }
    if (rc > 0) co_return IoResult{static_cast<std::size_t>(rc), {}};
    if (rc == 0) co_return IoResult{0, errors::EOF_()};
    if (closed_.load()) co_return IoResult{0, errors::NetClosed()};
    co_return IoResult{0, Error::New(c_->LastError("channel read"))};
  }

  Task<IoResult> Write(std::span<const std::byte> p) override {
    std::size_t done = 0;
    LIBSSH2_CHANNEL* ch = ch_;
    while (done < p.size()) {
      if (closed_.load() || eofSent_.load()) co_return IoResult{done, errors::NetClosed()};
      auto rest = p.subspan(done);
      long rc;
      {
        const SshClient::Call call = [this, ch, rest](LIBSSH2_SESSION*) -> long {
          if (closed_.load()) return LIBSSH2_ERROR_CHANNEL_CLOSED;
          // Holds the writer back while the backlog is full. WriteLoop signals after taking the
          // buffer, and the call is then tried again.
          if (c_->Backlogged()) return LIBSSH2_ERROR_EAGAIN;
          return libssh2_channel_write(ch, reinterpret_cast<const char*>(rest.data()), rest.size());
        };
        rc = co_await c_->Retry(call);
      }
      if (rc < 0 && closed_.load()) co_return IoResult{done, errors::NetClosed()};
      if (rc < 0) co_return IoResult{done, Error::New(c_->LastError("channel write"))};
      // The engine may take less than offered. If it accepts 30000 of 100000 bytes, the next round
      // starts at offset 30000.
      done += static_cast<std::size_t>(rc);
    }
    co_return IoResult{done, {}};
  }

  void Close() override {
    // Only the first call starts the close tasks, so the destructor does nothing more after an
    // explicit Close. The exchange on eofSent_ further down leaves the EOF to Finish only when
    // CloseWrite has not claimed it.
    if (closed_.exchange(true)) return;
    // Detached: the close exchange finishes on the connection's own tasks.
    rt::Spawn(c_->Raw()->GetExecutor(), Finish(c_, handle_, !eofSent_.exchange(true)), "ssh channel close");
  }

  // The channel's EOF: the server shuts its side of the forwarded socket
  // down while the answer still flows back.
  Error CloseWrite() override {
    // The flag is set before the EOF is sent, so a Write that starts afterwards is refused.
    if (closed_.load() || eofSent_.exchange(true)) return {};
    // One packet, queued at once: the engine never waits to send.
    LIBSSH2_CHANNEL* ch = ch_;
    long rc = c_->CallOnce([ch](LIBSSH2_SESSION*) -> long { return libssh2_channel_send_eof(ch); });
    if (rc < 0 && rc != LIBSSH2_ERROR_EAGAIN) return Error::New(c_->LastError("channel eof"));
    return {};
  }

  net::Addr LocalAddr() const override { return c_->Raw()->LocalAddr(); }
  // The channel's target, not the SSH server; the local address is that of the shared connection.
  net::Addr RemoteAddr() const override { return net::Addr::Text("tcp", JoinServerPort(host_, port_)); }
  // Deadlines are ignored here; OpenChannel wraps each channel in deadline::NewConn.
  Error SetReadDeadline(TimePoint) override { return {}; }
  Error SetWriteDeadline(TimePoint) override { return {}; }
  Executor GetExecutor() const override { return c_->Raw()->GetExecutor(); }

 private:
  // The channel as the close tasks see it; read and changed under the
  // session lock only, so no task touches it once freed.
  struct Handle {
    LIBSSH2_CHANNEL* ch;
    bool freed = false;
  };
  using HandlePtr = std::shared_ptr<Handle>;

  static Task<void> SendEof(std::shared_ptr<SshClient> c, HandlePtr h) {
    {
      const SshClient::Call call = [h](LIBSSH2_SESSION*) -> long {
        // A freed channel counts as done: 0 ends the Retry without touching the pointer.
        return h->freed ? 0 : libssh2_channel_send_eof(h->ch);
      };
      co_await c->Retry(call);
    }
  }
  // EOF, close and free go in this order, each repeated until the engine stops answering EAGAIN.
  // If the connection has ended, Retry skips the calls, and freeing the session later releases its
  // remaining channels.
  static Task<void> Finish(std::shared_ptr<SshClient> c, HandlePtr h, bool eof) {
    c->Notify();  // wakes a read or write still waiting on this channel
    if (eof) co_await SendEof(c, h);
    {
      const SshClient::Call call = [h](LIBSSH2_SESSION*) -> long { return libssh2_channel_close(h->ch); };
      co_await c->Retry(call);
    }
    {
      const SshClient::Call call = [h](LIBSSH2_SESSION*) -> long {
        long rc = libssh2_channel_free(h->ch);
        // After EAGAIN the channel still exists and the call is repeated; any other answer means
        // the pointer must not be used again.
        if (rc != LIBSSH2_ERROR_EAGAIN) h->freed = true;
        return rc;
      };
      co_await c->Retry(call);
    }
  }

  std::shared_ptr<SshClient> c_;
  LIBSSH2_CHANNEL* ch_;
  HandlePtr handle_;
  std::string host_;
  int port_;
  std::atomic<bool> closed_{false};
  std::atomic<bool> eofSent_{false};
};

// cfg is held by reference across every suspension, so it must outlive the handshake; Connect
// passes a member of the outbound.
Task<SshClient::Result> SshClient::Handshake(net::ConnPtr c, const SshConfig& cfg) {
  InitLibssh2();
  auto self = std::make_shared<SshClient>(std::move(c));
  // The last argument is what the callbacks get back as abstract. It is a plain pointer, so the
  // session does not keep the client alive.
  self->s_ = libssh2_session_init_ex(nullptr, nullptr, nullptr, self.get());
  if (!self->s_) co_return Result{nullptr, Error::New("ssh: cannot create a session")};
  LIBSSH2_SESSION* s = self->s_;
  libssh2_session_set_blocking(s, 0);
  libssh2_session_callback_set(s, LIBSSH2_CALLBACK_SEND, reinterpret_cast<void*>(&SshClient::SendCb));
  libssh2_session_callback_set(s, LIBSSH2_CALLBACK_RECV, reinterpret_cast<void*>(&SshClient::RecvCb));
  // The banner and the host key preference only count if set before the key exchange. A failure up
  // to here needs no Close, because the loops that would hold self have not started.
  libssh2_session_banner_set(s, cfg.ClientVersion.c_str());
  if (!cfg.HostKeyAlgorithms.empty() &&
      libssh2_session_method_pref(s, LIBSSH2_METHOD_HOSTKEY, cfg.HostKeyAlgorithms.c_str()) != 0)
    co_return Result{nullptr, Error::New(SessionError(s, "host-key-algorithms"))};

  Executor ex = self->conn_->GetExecutor();
  // Both loops must run before the handshake call, which can only advance when they move bytes.
  rt::Spawn(ex, ReadLoop(self), "ssh read");
  rt::Spawn(ex, WriteLoop(self), "ssh write");
  auto fail = [&](std::string text) {
    // Without this the two loops would keep the client and its connection alive after a failed
    // handshake.
    self->Close();
    return Result{nullptr, Error::New(std::move(text))};
  };

  // No socket of its own: the callbacks carry the bytes.
  long rc;
  {
    const SshClient::Call call = [](LIBSSH2_SESSION* s) -> long {
      return libssh2_session_handshake(s, PlaceholderSocket());
    };
    rc = co_await self->Retry(call);
  }
  if (rc != 0) co_return fail(self->LastError("handshake failed"));

  std::string serverKey;
  {
    std::lock_guard lk(self->mu_);
    std::size_t len = 0;
    int type = 0;
    // The key belongs to the session, so it is copied while the lock is held.
    const char* k = libssh2_session_hostkey(s, &len, &type);
    if (k) serverKey.assign(k, len);
  }
  // Done before any authentication, so no credential goes to a server whose key was refused. One
  // match among the configured keys is enough, and the whole encoded key is compared.
  if (!cfg.AcceptAnyHostKey) {
    bool ok = false;
    for (const auto& want : cfg.HostKeys) ok = ok || want == serverKey;
    if (!ok && cfg.HostKeys.empty())
      co_return fail("ssh: the server's host key cannot be checked: set host-key or insecure-accept-any-host-key");
    if (!ok)
      co_return fail(
          Sprintf("host key mismatch, server send :%s %s", KeyAlgorithm(serverKey), convert::Base64Encode(serverKey)));
  }

  const std::string& user = cfg.User;
  // Not authenticated yet. Each method below runs only while rc is not 0, so the first success
  // skips the rest.
  rc = -1;
  // An RSA key with SHA-2 signatures first, SHA-512 first; a server that
  // takes neither gets the engine's SHA-1 form next. The engine names the
  // key after the algorithm, a form OpenSSH reads; other servers may drop
  // the connection on it, so they get the engine's form only.
  bool openSsh;
  {
    std::lock_guard lk(self->mu_);
    const char* banner = libssh2_session_banner_get(s);
    openSsh = banner && std::string_view(banner).starts_with("SSH-2.0-OpenSSH_");
  }
  for (std::size_t i = 0; cfg.Rsa && openSsh && rc != 0 && i < std::size(kRsaSha2Algorithms); ++i) {
    // The signing record, the blob and the pointer live in this coroutine's frame because the
    // engine is handed their addresses again on each retry.
    RsaSigning signing{cfg.Rsa.get(), kRsaSha2Algorithms[i]};
    const std::string blob = cfg.Rsa->PublicBlob(signing.alg);
    void* abstract = &signing;
    const SshClient::Call call = [&user, &blob, &abstract](LIBSSH2_SESSION* s) -> long {
      return libssh2_userauth_publickey(s, user.c_str(), reinterpret_cast<const unsigned char*>(blob.data()),
                                        blob.size(), &RsaSigning::Callback, &abstract);
    };
    rc = co_await self->Retry(call);
  }
  if (rc != 0 && !cfg.PrivateKey.empty()) {
    {
      const SshClient::Call call = [&user, &cfg](LIBSSH2_SESSION* s) -> long {
        // No public key is passed, so the engine derives it from the private one. A null
        // passphrase stands for none.
        return libssh2_userauth_publickey_frommemory(s, user.data(), user.size(), nullptr, 0, cfg.PrivateKey.data(),
                                                     cfg.PrivateKey.size(),
                                                     cfg.Passphrase.empty() ? nullptr : cfg.Passphrase.c_str());
      };
      rc = co_await self->Retry(call);
    }
  }
  if (rc != 0 && !cfg.Password.empty()) {
    {
      const SshClient::Call call = [&user, &cfg](LIBSSH2_SESSION* s) -> long {
        return libssh2_userauth_password_ex(s, user.data(), static_cast<unsigned>(user.size()), cfg.Password.data(),
                                            static_cast<unsigned>(cfg.Password.size()), nullptr);
      };
      rc = co_await self->Retry(call);
    }
  }
  // With no key and no password configured rc is still -1, so the connection is refused here
  // without an attempt.
  if (rc != 0) co_return fail(self->LastError("unable to authenticate"));
  co_return Result{self, {}};
}

// libssh2 keeps the state of a channel opening in the session, so openings
// run one at a time and always to the end; a caller that gives up leaves the
// result to the task, which closes a channel nobody took.
struct SshClient::Opening {
  // Guards the plain fields below, which the opening task and the waiting caller share.
  std::mutex mu;
  bool done = false;
  bool abandoned = false;
  LIBSSH2_CHANNEL* ch = nullptr;
  std::string err;
  packet::EventCount ev;
};

// Takes its arguments by value because it can outlive the OpenChannel call that started it. The
// guard on openMu_ is held until the return, and no context reaches Retry, so the caller's
// cancellation does not interrupt the opening.
Task<void> SshClient::RunOpening(std::shared_ptr<SshClient> self, std::shared_ptr<Opening> op, std::string host,
                                 int port) {
  auto guard = co_await self->openMu_.Scoped();
  LIBSSH2_CHANNEL* ch = nullptr;
  long rc;
  {
    const SshClient::Call call = [&ch, &host, port](LIBSSH2_SESSION* s) -> long {
      ch = libssh2_channel_direct_tcpip_ex(s, host.c_str(), port, "0.0.0.0", 0);
      // A null channel may only mean "not yet"; returning the session's error code lets Retry
      // recognise EAGAIN and call again.
      if (ch) return 0;
      return libssh2_session_last_errno(s);
    };
    rc = co_await self->Retry(call);
  }
  std::string err = rc == 0 ? std::string() : self->LastError("open direct-tcpip channel");
  bool drop;
  {
    std::lock_guard lk(op->mu);
    // Reading abandoned and setting done under one lock leaves no gap: either the caller finds the
    // result, or this task learns that nobody will take the channel and closes it below.
    drop = op->abandoned;
    op->done = true;
    op->ch = ch;
    op->err = std::move(err);
  }
  op->ev.NotifyAll();
  if (drop && ch) ChannelConn(self, ch, host, port).Close();
}

Task<constant::DialResult> SshClient::OpenChannel(ContextPtr ctx, std::string host, int port) {
  auto self = shared_from_this();
  auto op = std::make_shared<Opening>();
  rt::Spawn(conn_->GetExecutor(), RunOpening(self, op, host, port), "ssh channel open");
  // Without this a caller whose context ends would sleep on until the opening finished. The
  // callback owns a reference to op, so it may fire late.
  Context::CallbackId wake = ctx->AfterFunc([op] { op->ev.NotifyAll(); });
  for (;;) {
    auto key = op->ev.Prepare();
    {
      std::lock_guard lk(op->mu);
      // Tested before the context, so a channel that is already open is handed over even if the
      // context has just ended.
      if (op->done) break;
      if (ctx->Done()) {
        op->abandoned = true;
        break;
      }
    }
    co_await op->ev.Wait(key);
  }
  if (wake) ctx->Stop(wake);
  std::lock_guard lk(op->mu);
  // Once abandoned, op->ch belongs to RunOpening and must not be used here.
  if (op->abandoned) co_return constant::DialResult{nullptr, ctx->Err()};
  if (!op->ch) co_return constant::DialResult{nullptr, Error::New(op->err)};
  auto conn = std::make_shared<ChannelConn>(self, op->ch, std::move(host), port);
  co_return constant::DialResult{deadline::NewConn(conn), {}};
}

}  // namespace detail

namespace {

// Tells key text from a file path by the words found in a PEM header such as "BEGIN OPENSSH
// PRIVATE KEY".
bool ContainsPrivateKey(std::string_view s) { return s.find("PRIVATE KEY") != std::string_view::npos; }

// Checks that the engine can read the key (and the passphrase opens it),
// before any connection: a session that never connects does the parse.
Error CheckPrivateKey(const std::string& key, const std::string& passphrase) {
  detail::InitLibssh2();
  LIBSSH2_SESSION* s = libssh2_session_init();
  if (!s) return Error::New("ssh: cannot create a session");
  libssh2_session_set_blocking(s, 0);
  // Nothing may leave or arrive: the request after the parse stays unsent.
  auto never = [](libssh2_socket_t, void*, size_t, int, void**) -> ssize_t { return -EAGAIN; };
  auto neverSend = [](libssh2_socket_t, const void*, size_t, int, void**) -> ssize_t { return -EAGAIN; };
  // Captureless lambdas become plain function pointers here, which the casts below need.
  ssize_t (*recvFn)(libssh2_socket_t, void*, size_t, int, void**) = never;
  ssize_t (*sendFn)(libssh2_socket_t, const void*, size_t, int, void**) = neverSend;
  libssh2_session_callback_set(s, LIBSSH2_CALLBACK_RECV, reinterpret_cast<void*>(recvFn));
  libssh2_session_callback_set(s, LIBSSH2_CALLBACK_SEND, reinterpret_cast<void*>(sendFn));
  int rc = libssh2_userauth_publickey_frommemory(s, "", 0, nullptr, 0, key.data(), key.size(),
                                                 passphrase.empty() ? nullptr : passphrase.c_str());
  // A key it reads goes on to the request, which waits for ever.
  Error err;
  // EAGAIN is the good outcome: the key was parsed and only the sending is stuck. The message is
  // read before the session that owns it is freed.
  if (rc != LIBSSH2_ERROR_EAGAIN) err = Error::New(detail::SessionError(s, "private key"));
  libssh2_session_free(s);
  return err;
}

}  // namespace

// Reads the first two fields, as in "ssh-ed25519 AAAA... comment", and ignores what follows. The
// result is the decoded key, the same form the handshake compares with the server's.
errors::Result<std::string> ParseAuthorizedKey(std::string_view line) {
  std::istringstream in{std::string(line)};
  std::string alg, b64;
  in >> alg >> b64;
  if (alg.empty() || b64.empty()) return Error::New("ssh: no key found");
  std::string blob;
  if (Error e = convert::Base64Decode(b64, true, blob)) return Error::New("ssh: illegal base64 data: " + e.Text());
  // The name is stored a second time inside the key data, so a line whose two halves do not belong
  // together is caught here.
  if (detail::KeyAlgorithm(blob) != alg) return Error::New("ssh: key type does not match its data");
  return {std::move(blob), {}};
}

// Yields 7.0 to 7.9 or 8.0 to 8.8: a first draw of 0 and a minor of 4 give "SSH-2.0-OpenSSH_7.4".
// NewSsh calls it once, so an outbound keeps its version across reconnects.
std::string RandomSshClientVersion() {
  std::random_device rd;
  std::mt19937 g(rd());
  bool seven = std::uniform_int_distribution<int>(0, 1)(g) == 0;
  int minor = std::uniform_int_distribution<int>(0, seven ? 9 : 8)(g);
  return "SSH-2.0-OpenSSH_" + std::string(seven ? "7." : "8.") + std::to_string(minor);
}

Ssh::Ssh(BaseOption base, SshOption option, SshConfig config)
    : Base(std::move(base)), option_(std::move(option)), config_(std::move(config)) {
  // Uses the member option_, since the parameter has been moved from.
  SetDialer(option_.NewDialer(DialOptions()));
}

Ssh::~Ssh() { (void)Close(); }

constant::ProxyInfo Ssh::ProxyInfo() const {
  auto info = Base::ProxyInfo();
  info.DialerProxy = option_.DialerProxy;
  return info;
}

Task<Ssh::ClientResult> Ssh::Connect(ContextPtr ctx) {
  // Held through the whole connect, so dials that arrive together wait and then find the first
  // one's client. mu_ guards only the pointer and is not held across a co_await.
  auto guard = co_await cMutex_.Scoped();
  {
    std::lock_guard lk(mu_);
    if (client_) co_return ClientResult{client_, {}};
  }
  constant::DialResult d = co_await Dialer()->DialContext(ctx, "tcp", addr_);
  if (d.err()) co_return ClientResult{nullptr, d.err()};
  net::ConnPtr c = TrackServerConn(d.value());
  auto done = ContextGuard(ctx, c);
  detail::SshClient::Result h = co_await detail::SshClient::Handshake(c, config_);
  Error err = h.err();
  // Gets the address of err and may change it, so err is tested only afterwards.
  done(&err);
  if (err) {
    // Handshake's own failures carry no client, so this covers an error that done set after a
    // handshake that succeeded.
    if (h.value()) h.value()->Close();
    c->Close();
    co_return ClientResult{nullptr, err};
  }
  {
    std::lock_guard lk(mu_);
    client_ = h.value();
  }
  rt::Spawn(c->GetExecutor(), Watch(std::static_pointer_cast<Ssh>(shared_from_this()), h.value()), "ssh watch");
  co_return ClientResult{h.value(), {}};
}

// Holds the outbound weakly, so waiting on a connection does not keep an unused outbound alive.
Task<void> Ssh::Watch(std::weak_ptr<Ssh> self, std::shared_ptr<detail::SshClient> c) {
  co_await c->Wait();
  // ReadLoop marks the end without closing the connection, so it is closed here.
  c->Close();
  auto s = self.lock();
  if (!s) co_return;
  auto guard = co_await s->cMutex_.Scoped();
  std::lock_guard lk(s->mu_);
  // Compared first, so that only this connection's client is removed and not a newer one.
  if (s->client_ == c) s->client_.reset();
}

Task<constant::DialResult> Ssh::DialContext(ContextPtr ctx, MetadataPtr metadata) {
  if (Error e = CheckRouteLoop(*metadata)) co_return constant::DialResult{nullptr, e};
  ClientResult c = co_await Connect(ctx);
  if (c.err()) co_return constant::DialResult{nullptr, c.err()};
  std::string host =
      metadata->Host.empty() ? (metadata->DstIP ? metadata->DstIP->to_string() : std::string()) : metadata->Host;
  // A dial given up already opens nothing, however fast the channel would be.
  if (Error e = ctx->Err()) co_return constant::DialResult{nullptr, e};
  constant::DialResult d = co_await c.value()->OpenChannel(ctx, std::move(host), metadata->DstPort);
  if (d.err()) co_return d;
  co_return constant::DialResult{NewConn(d.value(), *this), {}};
}

Error Ssh::Close() {
  std::shared_ptr<detail::SshClient> c;
  {
    std::lock_guard lk(mu_);
    // Only copied; client_ is left for Watch to clear once the connection has ended. The closing
    // happens outside the lock.
    c = client_;
  }
  if (c) c->Close();
  return {};
}

errors::Result<std::shared_ptr<Ssh>> NewSsh(const SshOption& option) {
  SshConfig cfg;
  cfg.User = option.UserName;
  cfg.Password = option.Password;
  cfg.Passphrase = option.PrivateKeyPassphrase;
  cfg.AcceptAnyHostKey = option.InsecureAcceptAnyHostKey;
  for (std::size_t i = 0; i < option.HostKeyAlgorithms.size(); ++i)
    cfg.HostKeyAlgorithms += (i ? "," : "") + option.HostKeyAlgorithms[i];
  if (!option.PrivateKey.empty()) {
    if (ContainsPrivateKey(option.PrivateKey)) {
      cfg.PrivateKey = option.PrivateKey;
    } else {
      const auto& paths = constant::KernelPaths();
      std::string path = paths.Resolve(option.PrivateKey);
      // The resolved path must pass this check before the file is opened.
      if (!paths.IsSafePath(path)) return Error(paths.NotSafe(path));
      std::ifstream f(path, std::ios::binary);
      if (!f) return Errorf("open %s: %s", path, std::strerror(errno));
      std::ostringstream ss;
      ss << f.rdbuf();
      cfg.PrivateKey = ss.str();
    }
    // Fails the construction on an unreadable key or wrong passphrase, instead of the first dial.
    if (Error e = CheckPrivateKey(cfg.PrivateKey, cfg.Passphrase)) return e;
    // Handshake tests cfg.Rsa before using it, so a null signer just skips the SHA-2 attempts.
    cfg.Rsa = detail::RsaSigner::FromText(cfg.PrivateKey, cfg.Passphrase);
  }
  for (const auto& line : option.HostKey) {
    auto [blob, err] = ParseAuthorizedKey(line);
    // One bad line rejects the whole outbound instead of being skipped.
    if (err) return Errorf("parse host key :%s", err.Text());
    cfg.HostKeys.push_back(std::move(blob));
  }
  cfg.ClientVersion = RandomSshClientVersion();
  std::string addr = JoinServerPort(option.Server, option.Port);
  auto base = option.Base(option.Name, addr, AdapterType::Ssh);
  // Overrides the common option, because these channels carry TCP streams only.
  base.UDP = false;
  return {std::make_shared<Ssh>(std::move(base), option, std::move(cfg)), {}};
}

}  // namespace ostrel::outbound
