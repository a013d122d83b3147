/*
 * Loads the Tailscale bridge library and turns its callback-style calls into coroutines on a Node.
 * A call passes the bridge a heap-held channel as an integer; OnDone, on the bridge's side, fills
 * that channel and the waiting task takes the Report from it. Traffic comes back as one end of a
 * Unix socket pair, wrapped as a stream or packet connection. In the other direction the library
 * calls the hooks for logs, dials, listens and lookups, finding the outbound by its number in the
 * sinks map. Node::Open must succeed before a node's other bridge calls, since it loads the
 * library and gives id_ its value.
 */
#include "core/kernel/adapter/outbound/tailscale_node.hpp"

#include "core/kernel/adapter/outbound/tailscale_hooks.hpp"

#include <dlfcn.h>
#include <fcntl.h>
#include <openssl/sha.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/local/datagram_protocol.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>

#include "core/kernel/common/errors/format.hpp"
#include "core/kernel/common/net/relay.hpp"
#include "core/kernel/common/net/socket.hpp"
#include "core/kernel/component/dialer/system_dialer.hpp"
#include "core/kernel/constant/version.hpp"
#include "core/kernel/log/log.hpp"
#include "libtsbridge.h"
#include "tsbridge_digest.hpp"

namespace ostrel::outbound::tsnode {

namespace {

// Guards sinks: nodes add and remove entries while the library's threads look them up.
std::mutex sinksMu;
std::map<std::uint64_t, std::shared_ptr<const Sink>> sinks;
// Ids are pre-incremented from 0, so the first sink gets 1. Nodes do not reuse an id, and a late
// hook call cannot reach a newer node's sink.
std::atomic<std::uint64_t> sinkSeq{0};

// Copies the shared_ptr under the lock, so the sink outlives the lookup even if its node is
// destroyed while a hook is still using it. Null once the node is gone.
std::shared_ptr<const Sink> FindSink(std::uint64_t id) {
  std::lock_guard lk(sinksMu);
  auto it = sinks.find(id);
  return it == sinks.end() ? nullptr : it->second;
}

std::string ErrText(const Error& e) { return e ? e.Text() : std::string("<nil>"); }

std::string Text(const char* p) { return p ? std::string(p) : std::string(); }

// The report of a bridge call reaches the task that waits for it.
void OnDone(std::uint64_t arg, ts_report* rep) {
  // The holder was allocated by the call that began the operation and is owned here from then on.
  // It must survive non-final reports, as a watch sends several, and is deleted with the final
  // one; a report after that would use freed memory.
  auto* holder = reinterpret_cast<std::shared_ptr<ReportChan>*>(arg);
  Report r;
  r.final = rep->final != 0;
  if (rep->err) r.err = Error::New(rep->err);
  // Copied by length, so data may hold zero bytes.
  if (rep->data) r.data.assign(rep->data, rep->len);
  r.fd = rep->fd;
  r.local = Text(rep->local);
  r.remote = Text(rep->remote);
  r.state = Text(rep->state);
  r.browse = Text(rep->browse);
  // Kept aside because r is moved into Send. If Send refuses the report, no task will take the
  // descriptor, and it would leak unless closed here.
  int fd = r.fd;
  if (!(*holder)->Send(std::move(r)) && fd >= 0) ::close(fd);
  if (rep->final) {
    (*holder)->Close();
    delete holder;
  }
}

void OnLog(std::uint64_t sink, int debug, char* msg, std::size_t len) {
  // A message that arrives after the node has gone has no name to log under and is dropped.
  auto s = FindSink(sink);
  if (!s) return;
  std::string_view text(msg, len);
  while (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  if (debug) log::Debugln("[Tailscale](%s) %s", s->name, text);
  else log::Infoln("[Tailscale](%s) %s", s->name, text);
}

// Dials the host network for the node and returns a descriptor that the caller owns. Whatever the
// outbound's dialer gives back, be it a bare socket or a connection through another proxy, the
// library gets a real descriptor it can read and write.
Task<errors::Result<int>> DialForNode(std::shared_ptr<const Sink> s, std::string network, std::string address) {
  // The hook brings no context of its own, so the system dialer's connect timeout is the bound
  // that keeps a library thread from waiting on a stuck dial.
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), dialer::SystemDialer::kDefaultConnectTimeout);
  constant::DialResult r = co_await s->dialer->DialContext(ctx, network, address);
  cancel();
  if (r.err()) co_return r.err();
  net::ConnPtr conn = r.value();
  // A plain socket goes over as it is; anything else through a local pair.
  if (net::TcpConn* tcp = net::SocketBelow(conn.get())) {
    // The duplicate keeps the TCP connection open when conn is closed just below. The errno of
    // fcntl is saved first, as Close may overwrite it.
    int fd = ::fcntl(tcp->NativeHandle(), F_DUPFD_CLOEXEC, 0);
    int saved = errno;
    conn->Close();
    if (fd < 0) co_return Error::New(std::strerror(saved));
    co_return errors::Result<int>(fd, {});
  }
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
    int saved = errno;
    conn->Close();
    co_return Error::New(std::strerror(saved));
  }
  // sv[1] belongs to AdoptStream from here, also on failure, so the error path closes just sv[0].
  errors::Result<net::ConnPtr> local = co_await AdoptStream(sv[1], net::Addr(), net::Addr());
  if (local.err()) {
    ::close(sv[0]);
    conn->Close();
    co_return local.err();
  }
  auto ex = co_await asio::this_coro::executor;
  // The relay outlives this coroutine: it copies between conn and this side of the pair while the
  // library uses sv[0].
  rt::Spawn(ex, net::Relay(conn, local.value()), "tailscale system dial");
  co_return errors::Result<int>(sv[0], {});
}

// The node's dial over the host network, on a thread of the library's.
int OnDial(std::uint64_t sink, char* network, char* address, char** err) {
  auto s = FindSink(sink);
  if (!s) {
    *err = ::strdup("tailscale outbound closed");
    return -1;
  }
  log::Debugln("[Tailscale](%s) SystemDialer: start dial %s %s", s->name, network, address);
  // Blocks this library thread until the coroutine has finished; the dial's own timeout bounds the
  // wait.
  errors::Result<int> r = rt::RunAndWait(DialForNode(s, network, address));
  log::Debugln("[Tailscale](%s) SystemDialer: finish dial %s %s, err: %s", s->name, network, address,
               ErrText(r.err()));
  if (r.err()) {
    *err = ::strdup(r.err().Text().c_str());
    return -1;
  }
  return r.value();
}

errors::Result<asio::ip::tcp::endpoint> ParseEndpoint(const std::string& text) {
  auto hp = net::SplitHostPort(text);
  if (hp.err()) return hp.err();
  boost::asio::ip::address ip;
  std::uint16_t port = 0;
  if (!net::ParseIp(hp.value().host, ip) || !net::ParsePort(hp.value().port, port))
    return Errorf("tailscale: bad address %s", text);
  return {asio::ip::tcp::endpoint(ip, port), {}};
}

// Each datagram on the local pair starts with its peer: the family (4 or
// 6), sixteen address bytes and the port, big-endian.
constexpr std::size_t kHeader = 19;

void PutHeader(std::array<std::uint8_t, kHeader>& h, const boost::asio::ip::address& ip, std::uint16_t port) {
  auto a = constant::Unmap(ip);
  h[0] = a.is_v4() ? 4 : 6;
  auto b = a.is_v4() ? asio::ip::make_address_v6(asio::ip::v4_mapped, a.to_v4()).to_bytes() : a.to_v6().to_bytes();
  std::memcpy(h.data() + 1, b.data(), 16);
  h[17] = static_cast<std::uint8_t>(port >> 8);
  h[18] = static_cast<std::uint8_t>(port);
}

// The reverse of PutHeader: port bytes 1 and 187 give 443, and family 4 turns the mapped address
// back into plain IPv4. Another family byte gives nullopt, which makes the reader skip the
// datagram.
std::optional<net::Addr> ParseHeader(const std::array<std::uint8_t, kHeader>& h) {
  if (h[0] != 4 && h[0] != 6) return std::nullopt;
  asio::ip::address_v6::bytes_type b;
  std::memcpy(b.data(), h.data() + 1, 16);
  boost::asio::ip::address ip = asio::ip::address_v6(b);
  if (h[0] == 4) ip = constant::Unmap(ip);
  return net::Addr::Udp(ip, static_cast<std::uint16_t>(h[17] << 8 | h[18]));
}

// One direction's readiness wait of a bridge socket, with its deadline.
struct Ready {
  explicit Ready(const Executor& ex) : wait(ex) {}
  net::detail::ReadyWait wait;
};

// Waits until s is ready for type, the deadline of w passes or the socket
// closes; keep holds the connection while the timer may fire.
template <class Socket>
Task<Error> WaitReady(std::shared_ptr<void> keep, Socket& s, net::detail::ReadyWait& w,
                      asio::socket_base::wait_type type, const std::atomic<bool>& closed) {
  // Loops because a cancelled wait does not say why it ended: the deadline may have passed, have
  // been moved, or the socket may have closed. Each round checks these again before waiting.
  for (;;) {
    if (closed.load(std::memory_order_acquire)) co_return errors::NetClosed();
    if (w.Passed()) co_return errors::DeadlineExceeded();
    // Zero stands for no deadline, and then no timer is armed.
    std::int64_t d = w.deadline.load(std::memory_order_acquire);
    if (d != 0) {
      ostrel::Timer& timer = w.Timer();
      timer.expires_at(TimePoint{std::chrono::duration_cast<Duration>(std::chrono::nanoseconds(d))});
      timer.async_wait([keep, &w](const boost::system::error_code& ec) {
        if (!ec) w.cancel.emit(asio::cancellation_type::all);
      });
    }
    // Tells Poke that there is a wait to cancel. It is set and cleared around the await, so a
    // deadline change at another time does not emit a cancellation.
    w.waiting = true;
    auto [ec] = co_await s.async_wait(type, asio::bind_cancellation_slot(w.cancel.slot(), asio::as_tuple(asio::use_awaitable)));
    w.waiting = false;
    // Stops this round's timer, so that it does not cut short a later wait on the same socket.
    if (d != 0 && w.timer) w.timer->cancel();
    if (!ec) co_return Error();
    // An aborted wait goes round again; other errors are final.
    if (ec != asio::error::operation_aborted) co_return Error::FromCode(ec);
  }
}

// A wait in progress looks again at its deadline.
template <class Self>
void Poke(const std::shared_ptr<Self>& self, net::detail::ReadyWait& w) {
  // Runs on the connection's executor, where the wait itself runs, because waiting and the
  // cancellation signal have no lock. With no wait in progress nothing is needed: the next read or
  // write checks the deadline itself.
  asio::dispatch(self->GetExecutor(), [self, &w] {
    if (w.waiting) w.cancel.emit(asio::cancellation_type::all);
  });
}

// Errors after which the same call may be tried again once the socket is ready.
bool Again(int err) { return err == EAGAIN || err == EWOULDBLOCK || err == EINTR; }

using LocalStream = asio::local::stream_protocol::socket;
using LocalDatagram = asio::local::datagram_protocol::socket;

// A stream of the node's network, through the Unix stream socket the bridge
// relays it over.
class BridgeStreamConn final : public net::Conn, public net::HalfCloser {
 public:
  // Takes over an already assigned socket. The addresses are only remembered for the callers,
  // since a Unix socket has none of the tailnet's.
  BridgeStreamConn(LocalStream s, net::Addr local, net::Addr remote)
      : sock_(std::move(s)), rd_(sock_.get_executor()), wr_(sock_.get_executor()), local_(std::move(local)),
        remote_(std::move(remote)) {}
  ~BridgeStreamConn() override {
    boost::system::error_code ec;
    sock_.close(ec);
  }

  // Tries the socket first and waits only when it has nothing. MSG_DONTWAIT keeps recv from
  // blocking the io thread whatever mode the descriptor is in.
  Task<IoResult> Read(std::span<std::byte> p) override {
    for (;;) {
      if (closed_.load(std::memory_order_acquire)) co_return IoResult{0, errors::NetClosed()};
      if (rd_.Passed()) co_return IoResult{0, errors::DeadlineExceeded()};
      ssize_t n = ::recv(sock_.native_handle(), p.data(), p.size(), MSG_DONTWAIT);
      if (n > 0) co_return IoResult{static_cast<std::size_t>(n), {}};
      // Zero bytes mean the peer ended the stream, except for an empty buffer, where recv may
      // return 0 without any end.
      if (n == 0) co_return IoResult{0, p.empty() ? Error() : errors::EOF_()};
      // A failure caused by a concurrent Close is reported as a closed connection rather than as
      // the raw socket error.
      if (!Again(errno)) co_return IoResult{0, closed_ ? errors::NetClosed() : Error::New(std::strerror(errno))};
      if (Error e = co_await WaitReady(shared_from_this(), sock_, rd_, asio::socket_base::wait_read, closed_))
        co_return IoResult{0, e};
    }
  }

  // Writes the whole span unless an error, close or deadline stops it, and then returns the count
  // sent so far. If send takes 600 of 1000 bytes, total is 600 and the next round offers the
  // remaining 400.
  Task<IoResult> Write(std::span<const std::byte> p) override {
    std::size_t total = 0;
    while (total < p.size()) {
      if (closed_.load(std::memory_order_acquire)) co_return IoResult{total, errors::NetClosed()};
      if (wr_.Passed()) co_return IoResult{total, errors::DeadlineExceeded()};
      // MSG_NOSIGNAL turns a write to a closed peer into EPIPE; otherwise SIGPIPE could end the
      // process.
      ssize_t n = ::send(sock_.native_handle(), p.data() + total, p.size() - total, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n >= 0) {
        total += static_cast<std::size_t>(n);
        continue;
      }
      if (!Again(errno)) co_return IoResult{total, closed_ ? errors::NetClosed() : Error::New(std::strerror(errno))};
      if (Error e = co_await WaitReady(shared_from_this(), sock_, wr_, asio::socket_base::wait_write, closed_))
        co_return IoResult{total, e};
    }
    co_return IoResult{total, {}};
  }

  // Ends the sending half alone; reads go on until the peer ends its side.
  Error CloseWrite() override {
    if (::shutdown(sock_.native_handle(), SHUT_WR) != 0) return Error::New(std::strerror(errno));
    return {};
  }
  void Close() override {
    // The flag is raised before the socket is closed, so a reader or writer whose wait is aborted
    // by the close finds it set and returns the closed error. A second Close does nothing.
    if (closed_.exchange(true, std::memory_order_acq_rel)) return;
    auto self = std::static_pointer_cast<BridgeStreamConn>(shared_from_this());
    // The socket object is not thread-safe, so it is closed on its own executor; self keeps the
    // connection alive until then.
    asio::dispatch(sock_.get_executor(), [self] {
      boost::system::error_code ec;
      self->sock_.close(ec);
    });
  }
  net::Addr LocalAddr() const override { return local_; }
  net::Addr RemoteAddr() const override { return remote_; }
  Error SetReadDeadline(TimePoint t) override {
    // The new deadline is stored before Poke, so the woken wait reads it and not the old one.
    rd_.Set(t);
    Poke(std::static_pointer_cast<BridgeStreamConn>(shared_from_this()), rd_);
    return {};
  }
  Error SetWriteDeadline(TimePoint t) override {
    wr_.Set(t);
    Poke(std::static_pointer_cast<BridgeStreamConn>(shared_from_this()), wr_);
    return {};
  }
  Executor GetExecutor() const override { return sock_.get_executor(); }

 private:
  // Mutable because the const GetExecutor calls the socket's get_executor, which is not const.
  mutable LocalStream sock_;
  net::detail::ReadyWait rd_, wr_;
  std::atomic<bool> closed_{false};
  net::Addr local_, remote_;
};

// The node's datagram socket, through the Unix datagram socket the bridge
// relays; each datagram there starts with its peer's header.
class BridgePacketConn final : public net::PacketConn {
 public:
  BridgePacketConn(LocalDatagram s, net::Addr local)
      : sock_(std::move(s)), rd_(sock_.get_executor()), wr_(sock_.get_executor()), local_(std::move(local)) {}
  ~BridgePacketConn() override {
    boost::system::error_code ec;
    sock_.close(ec);
  }

  // Scatters each datagram into the header and the caller's buffer with one recvmsg, so the
  // payload needs no second copy. A datagram larger than both loses its tail.
  Task<net::PacketReadResult> ReadFrom(std::span<std::byte> p) override {
    std::array<std::uint8_t, kHeader> h{};
    for (;;) {
      if (closed_.load(std::memory_order_acquire)) co_return net::PacketReadResult{0, {}, errors::NetClosed()};
      if (rd_.Passed()) co_return net::PacketReadResult{0, {}, errors::DeadlineExceeded()};
      iovec iov[2] = {{h.data(), h.size()}, {p.data(), p.size()}};
      msghdr msg{};
      msg.msg_iov = iov;
      msg.msg_iovlen = 2;
      ssize_t n = ::recvmsg(sock_.native_handle(), &msg, MSG_DONTWAIT);
      if (n >= 0) {
        // A datagram shorter than the header or with an unknown family has no usable peer and is
        // skipped. Otherwise the header is taken off the count: 119 bytes received are reported as
        // 100.
        auto from = static_cast<std::size_t>(n) >= kHeader ? ParseHeader(h) : std::nullopt;
        if (!from) continue;
        co_return net::PacketReadResult{static_cast<std::size_t>(n) - kHeader, *from, {}};
      }
      if (!Again(errno))
        co_return net::PacketReadResult{0, {}, closed_ ? errors::NetClosed() : Error::New(std::strerror(errno))};
      if (Error e = co_await WaitReady(shared_from_this(), sock_, rd_, asio::socket_base::wait_read, closed_))
        co_return net::PacketReadResult{0, {}, e};
    }
  }

  // Sends header and payload as one datagram, so it is never partly written. The peer must already
  // be an IP, as names are not resolved here.
  Task<IoResult> WriteTo(std::span<const std::byte> p, const net::Addr& to) override {
    if (!to.IsIp()) co_return IoResult{0, Error::New("udp write to " + to.String() + ": address is not an IP")};
    std::array<std::uint8_t, kHeader> h{};
    PutHeader(h, to.IpAddr(), to.Port());
    for (;;) {
      if (closed_.load(std::memory_order_acquire)) co_return IoResult{0, errors::NetClosed()};
      if (wr_.Passed()) co_return IoResult{0, errors::DeadlineExceeded()};
      iovec iov[2] = {{h.data(), h.size()}, {const_cast<std::byte*>(p.data()), p.size()}};
      msghdr msg{};
      msg.msg_iov = iov;
      msg.msg_iovlen = 2;
      ssize_t n = ::sendmsg(sock_.native_handle(), &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
      // Reports the payload's size alone, since the caller does not know of the header. An empty
      // payload still goes out, as the 19 header bytes.
      if (n >= 0) co_return IoResult{p.size(), {}};
      if (!Again(errno)) co_return IoResult{0, closed_ ? errors::NetClosed() : Error::New(std::strerror(errno))};
      if (Error e = co_await WaitReady(shared_from_this(), sock_, wr_, asio::socket_base::wait_write, closed_))
        co_return IoResult{0, e};
    }
  }

  void Close() override {
    if (closed_.exchange(true, std::memory_order_acq_rel)) return;
    auto self = std::static_pointer_cast<BridgePacketConn>(shared_from_this());
    asio::dispatch(sock_.get_executor(), [self] {
      boost::system::error_code ec;
      self->sock_.close(ec);
    });
  }
  net::Addr LocalAddr() const override { return local_; }
  Error SetReadDeadline(TimePoint t) override {
    rd_.Set(t);
    Poke(std::static_pointer_cast<BridgePacketConn>(shared_from_this()), rd_);
    return {};
  }
  Error SetWriteDeadline(TimePoint t) override {
    wr_.Set(t);
    Poke(std::static_pointer_cast<BridgePacketConn>(shared_from_this()), wr_);
    return {};
  }
  Executor GetExecutor() const { return sock_.get_executor(); }

 private:
  mutable LocalDatagram sock_;
  net::detail::ReadyWait rd_, wr_;
  std::atomic<bool> closed_{false};
  net::Addr local_;
};

// The bridge library's calls, once it is open; typed by tsbridge.h.
struct Api {
  // The pointers stay null until OpenBridge binds them, and an Api is handed out only when none is
  // missing.
  decltype(&TsInit) init = nullptr;
  decltype(&TsNodeNew) nodeNew = nullptr;
  decltype(&TsNodeFree) nodeFree = nullptr;
  decltype(&TsCancel) cancel = nullptr;
  decltype(&TsLastControlError) lastControlError = nullptr;
  decltype(&TsStart) start = nullptr;
  decltype(&TsClose) close = nullptr;
  decltype(&TsEditPrefs) editPrefs = nullptr;
  decltype(&TsStatus) status = nullptr;
  decltype(&TsWatch) watch = nullptr;
  decltype(&TsDialTCP) dialTCP = nullptr;
  decltype(&TsListenUDP) listenUDP = nullptr;
  decltype(&TsQueryDNS) queryDNS = nullptr;
  int (*hostHooks)() = nullptr;
};

// The library beside the program first (where it is installed), else where
// this build made it.
std::vector<std::string> BridgeCandidates() {
  std::vector<std::string> out;
  char exe[4096];
  // readlink adds no terminating zero, hence the string is built from the returned length. For
  // "/opt/app/core" the last slash is at 8, so resize(9) leaves "/opt/app/".
  ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n > 0) {
    std::string dir(exe, static_cast<std::size_t>(n));
    dir.resize(dir.rfind('/') + 1);
    out.push_back(dir + "libtsbridge.so");
  }
  out.push_back(TALVANE_TSBRIDGE_BUILD_PATH);
  return out;
}

std::string HexDigest(const std::string& bytes) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), md);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char c : md) {
    hex.push_back(kHex[c >> 4]);
    hex.push_back(kHex[c & 15]);
  }
  return hex;
}

}  // namespace

// Returns the file's bytes only when their SHA-256 matches the digest set at build time. The
// caller must load these very bytes and not read the path again, or the check would not cover what
// is run.
errors::Result<std::string> ReadBridge(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Errorf("open %s: %s", path, std::strerror(errno));
  std::string bytes;
  in.seekg(0, std::ios::end);
  // tellg gives -1 on failure, which would become a huge size without the clamp to 0.
  bytes.resize(static_cast<std::size_t>(std::max<std::streamoff>(in.tellg(), 0)));
  in.seekg(0);
  if (!in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()))) return Errorf("read %s: short read", path);
  if (HexDigest(bytes) != TALVANE_TSBRIDGE_DIGEST) return Error::New(path + " is not the library this core was built with");
  return {std::move(bytes), {}};
}

namespace {

// Opens the library from a private copy whose digest is the one this build
// was made with, so no file changed after the check is ever run.
errors::Result<Api> OpenBridge() {
  // Holds the last candidate's failure for the final message; a path that does not exist leaves it
  // as it was.
  std::string why = "not found";
  for (const std::string& path : BridgeCandidates()) {
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) continue;
    auto read = ReadBridge(path);
    if (read.err()) {
      why = read.err().Text();
      continue;
    }
    const std::string& bytes = read.value();
    // An anonymous memory file has no name in the filesystem. From here a failure ends the search
    // and does not fall back to the next candidate.
    int fd = ::memfd_create("libtsbridge.so", MFD_CLOEXEC);
    if (fd < 0) return Errorf("tailscale: the Tailscale client library cannot be opened: %s", std::strerror(errno));
    std::size_t done = 0;
    while (done < bytes.size()) {
      ssize_t w = ::write(fd, bytes.data() + done, bytes.size() - done);
      // A write may take fewer bytes than offered, so the loop goes on from done. On an error it
      // stops, and the size comparison below then skips dlopen.
      if (w <= 0) break;
      done += static_cast<std::size_t>(w);
    }
    std::string self = "/proc/self/fd/" + std::to_string(fd);
    void* h = done == bytes.size() ? ::dlopen(self.c_str(), RTLD_NOW | RTLD_LOCAL) : nullptr;
    // Read before the close that follows, while it still describes dlopen's failure. The mapping
    // does not need the descriptor, so that can be closed after loading.
    const char* err = h ? nullptr : ::dlerror();
    ::close(fd);
    if (!h) return Errorf("tailscale: the Tailscale client library cannot be opened: %s", err ? err : "short write");
    Api api;
    bool all = true;
    // Converts each symbol to the type of its field and lets all turn false at the first missing
    // one, so a library without a needed call is refused here and not at a later call through
    // null.
    auto bind = [&](auto& fn, const char* name) {
      fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(::dlsym(h, name));
      all = all && fn != nullptr;
    };
    bind(api.init, "TsInit");
    bind(api.nodeNew, "TsNodeNew");
    bind(api.nodeFree, "TsNodeFree");
    bind(api.cancel, "TsCancel");
    bind(api.lastControlError, "TsLastControlError");
    bind(api.start, "TsStart");
    bind(api.close, "TsClose");
    bind(api.editPrefs, "TsEditPrefs");
    bind(api.status, "TsStatus");
    bind(api.watch, "TsWatch");
    bind(api.dialTCP, "TsDialTCP");
    bind(api.listenUDP, "TsListenUDP");
    bind(api.queryDNS, "TsQueryDNS");
    bind(api.hostHooks, "TsHostHooks");
    if (!all) return Error::New("tailscale: the Tailscale client library lacks a call this core needs");
    return {api, {}};
  }
  return Errorf("tailscale: the Tailscale client library cannot be opened: %s", why);
}

std::string ProcessVersion() { return std::string(constant::KernelName) + " " + std::string(constant::KernelVersion); }

// The library, opened and set up once per process.
const errors::Result<Api>& Bridge() {
  // The language runs this initialiser once even when threads arrive together; the others wait for
  // it. A failure is kept too, so later callers get the same error without another attempt to
  // load.
  static const errors::Result<Api> api = [] {
    errors::Result<Api> r = OpenBridge();
    if (!r.err()) {
      std::string v = ProcessVersion();
      ts_hooks hooks{&OnDone, &OnLog, &OnDial, &OnListen, &OnLookup};
      // The hooks are installed before Bridge returns, so no node can exist that the library could
      // not report back for.
      r.value().init(&hooks, v.data());
    }
    return r;
  }();
  return api;
}

}  // namespace

// Call this before other threads start, because setenv must not run while another thread reads the
// environment. The last argument, 1, replaces values inherited from the parent process.
void SetProcessEnvironment() {
  ::setenv("TS_NO_LOGS_NO_SUPPORT", "true", 1);
  // Named now, while no other thread reads the environment: the bridge sets
  // it to each node's state folder as the node starts, and replacing a
  // variable that exists leaves every earlier value readable.
  ::setenv("TS_LOGS_DIR", "", 1);
}

// The first call does the loading and hashing and may take a while; later ones return the stored
// outcome.
Error InitProcess() { return Bridge().err(); }

// The error is tested first because an unopened library has no hostHooks to call.
bool HostHooksIn() { return !Bridge().err() && Bridge().value().hostHooks() != 0; }

std::shared_ptr<const Sink> SinkOf(std::uint64_t id) { return FindSink(id); }

Task<errors::Result<net::PacketConnPtr>> AdoptFramedPackets(int fd, net::Addr local) {
  auto ex = co_await asio::this_coro::executor;
  LocalDatagram s(ex);
  boost::system::error_code ec;
  // A failed assign leaves fd with this function, which closes it to keep its promise of owning fd
  // on every path.
  s.assign(asio::local::datagram_protocol(), fd, ec);
  if (ec) {
    ::close(fd);
    co_return Error::FromCode(ec);
  }
  co_return errors::Result<net::PacketConnPtr>(std::make_shared<BridgePacketConn>(std::move(s), std::move(local)), {});
}

// The library is given the number sinkId_, not a pointer, so a callback that comes after the
// node's end misses in the map instead of touching freed memory.
Node::Node(Settings s, std::shared_ptr<const Sink> sink) : settings_(std::move(s)) {
  sinkId_ = ++sinkSeq;
  std::lock_guard lk(sinksMu);
  sinks[sinkId_] = std::move(sink);
}

Node::~Node() {
  // The node is freed first: it reaches its files through dirFd_ and its hooks through the sink,
  // so both must last until then. A positive id_ also proves that the library opened, which makes
  // value() valid.
  if (id_ > 0) Bridge().value().nodeFree(id_);
  if (dirFd_ >= 0) ::close(dirFd_);
  std::lock_guard lk(sinksMu);
  sinks.erase(sinkId_);
}

// Opens or creates the state folder and returns a descriptor the caller owns. Checks and later use
// go through that descriptor, so renaming or replacing the folder's path afterwards does not
// change which folder is meant.
errors::Result<int> OpenStateDir(const std::string& dir, const std::function<Error(const std::string& real)>& isSafe) {
  std::error_code ec;
  std::filesystem::path p(dir);
  // The error is not looked at here: if the parent is missing, mkdir fails and reports it.
  if (p.has_parent_path()) std::filesystem::create_directories(p.parent_path(), ec);
  // An existing entry is accepted for now; open below refuses it if it is not a directory. A new
  // folder is open to its owner only.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return Errorf("tailscale: state-dir %s: %s", dir, std::strerror(errno));
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    int saved = errno;
    struct stat st {};
    // O_NOFOLLOW makes open fail on a link, but with an errno that does not say so plainly; lstat
    // finds the cause for the message. It may change errno, hence saved.
    if (::lstat(dir.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return Errorf("tailscale: state-dir %s is a symbolic link", dir);
    return Errorf("tailscale: state-dir %s: %s", dir, std::strerror(saved));
  }
  if (Error e = isSafe("/proc/self/fd/" + std::to_string(fd))) {
    ::close(fd);
    return e;
  }
  return {fd, {}};
}

// Takes ownership of dirFd whatever the outcome; the destructor closes it. The node's id is set
// only when the library accepts the settings.
Task<Error> Node::Open(std::string roots, int dirFd) {
  if (dirFd_ >= 0) ::close(dirFd_);
  dirFd_ = dirFd;
  if (id_ > 0) co_return Error{};
  // The first open reads and checks the library: off the io threads.
  Error e = co_await rt::Offload(&InitProcess);
  if (e) co_return e;
  // The library opens its files by path: the opened folder's own path in
  // /proc keeps them there whatever becomes of the folder's name.
  std::string dir = "/proc/self/fd/" + std::to_string(dirFd_);
  // The zeroed record borrows pointers into settings_ and this coroutine's locals, which stay
  // alive through nodeNew.
  ts_node_config cfg{};
  cfg.dir = dir.data();
  cfg.hostname = settings_.hostname.data();
  cfg.auth_key = settings_.authKey.data();
  cfg.control_url = settings_.controlURL.data();
  cfg.ephemeral = settings_.ephemeral ? 1 : 0;
  cfg.sink = sinkId_;
  cfg.roots = reinterpret_cast<std::uint8_t*>(roots.data());
  cfg.roots_len = roots.size();
  char* err = nullptr;
  id_ = Bridge().value().nodeNew(&cfg, &err);
  if (id_ <= 0) {
    // The text is copied before its memory is freed; free accepts null when no reason was given.
    std::string why = err ? err : "tailscale: the node's settings were refused";
    std::free(err);
    id_ = 0;
    co_return Error::New(why);
  }
  co_return Error{};
}

// Streams state reports until ctx ends or the bridge sends its final one. OnDone then closes the
// channel, which is how the reader learns of the end.
std::shared_ptr<ReportChan> Node::Watch(const ContextPtr& ctx) {
  auto ch = std::make_shared<ReportChan>(16);
  auto* holder = new std::shared_ptr<ReportChan>(ch);
  std::int64_t op = Bridge().value().watch(id_, reinterpret_cast<std::uint64_t>(holder));
  ctx->AfterFunc([op] { Bridge().value().cancel(op); });
  return ch;
}

// The shared path of the one-report operations: begin starts one with the node's id and the
// holder, and the task sleeps until OnDone delivers. When ctx ends, the operation is cancelled but
// its report is still awaited, so a descriptor it may carry is not lost.
Task<Report> Node::Call(Begin begin, ContextPtr ctx) {
  auto ch = std::make_shared<ReportChan>(1);
  auto* holder = new std::shared_ptr<ReportChan>(ch);
  std::int64_t op = begin(id_, reinterpret_cast<std::uint64_t>(holder));
  Context::CallbackId cb = ctx->AfterFunc([op] { Bridge().value().cancel(op); });
  std::optional<Report> r = co_await ch->AsyncReceive();
  // The operation is over, so its cancellation is withdrawn from ctx, which may live much longer.
  ctx->Stop(cb);
  Report failed;
  if (!r) {
    failed.err = Error::New("tailscale: the bridge gave no report");
    co_return failed;
  }
  // A call cut short by ctx reports the context's own error, with what
  // the bridge added to it.
  constexpr std::string_view kCanceled = "context canceled";
  // The bridge knows only that it was cancelled, while ctx knows whether that was a timeout or a
  // cancel. With ctx's text T, "context canceled: dial" becomes "T: dial". Both conditions are
  // needed, so other errors pass unchanged.
  if (r->err && ctx->Err() && r->err.Text().rfind(kCanceled, 0) == 0) {
    // The report is replaced by failed, so a descriptor in it would have no owner.
    if (r->fd >= 0) ::close(r->fd);
    std::string rest = r->err.Text().substr(kCanceled.size());
    failed.err = rest.empty() ? ctx->Err() : Error::New(ctx->Err().Text() + rest);
    co_return failed;
  }
  co_return std::move(*r);
}

// The bridge's text is copied and then freed. Without a node, or with null from the bridge, the
// result is empty.
std::string Node::LastControlError() {
  if (id_ <= 0) return {};
  char* text = Bridge().value().lastControlError(id_);
  std::string out = text ? text : "";
  std::free(text);
  return out;
}

Task<Error> Node::Start(ContextPtr ctx) {
  Report r = co_await Call([](std::int64_t n, std::uint64_t a) { return Bridge().value().start(n, a); }, std::move(ctx));
  co_return r.err;
}

// Returns at once, leaving the wait to the caller, who may stop waiting without ending the close.
// The holder keeps the channel alive for the report.
std::shared_ptr<ReportChan> Node::BeginClose() {
  auto ch = std::make_shared<ReportChan>(1);
  auto* holder = new std::shared_ptr<ReportChan>(ch);
  // Not cancelled: the operation's id is not kept.
  Bridge().value().close(id_, reinterpret_cast<std::uint64_t>(holder));
  return ch;
}

Task<Error> Node::EditPrefs(std::string prefs, ContextPtr ctx) {
  // The lambda refers to prefs in this coroutine's frame, which lasts until Call has finished.
  Report r = co_await Call(
      [&prefs](std::int64_t n, std::uint64_t a) { return Bridge().value().editPrefs(n, prefs.data(), prefs.size(), a); },
      std::move(ctx));
  co_return r.err;
}

Task<errors::Result<std::string>> Node::Status(ContextPtr ctx) {
  Report r = co_await Call([](std::int64_t n, std::uint64_t a) { return Bridge().value().status(n, a); }, std::move(ctx));
  if (r.err) co_return r.err;
  // The bridge's data is passed on unparsed.
  co_return errors::Result<std::string>(std::move(r.data), {});
}

Task<errors::Result<std::string>> Node::QueryDNS(ContextPtr ctx, std::string name, std::string type) {
  Report r = co_await Call(
      [&name, &type](std::int64_t n, std::uint64_t a) { return Bridge().value().queryDNS(n, name.data(), type.data(), a); },
      std::move(ctx));
  if (r.err) co_return r.err;
  co_return errors::Result<std::string>(std::move(r.data), {});
}

// Wraps one end of a stream pair on the calling coroutine's executor. It owns fd from the call on
// and closes it if the socket cannot take it.
Task<errors::Result<net::ConnPtr>> AdoptStream(int fd, net::Addr local, net::Addr remote) {
  auto ex = co_await asio::this_coro::executor;
  LocalStream s(ex);
  boost::system::error_code ec;
  s.assign(asio::local::stream_protocol(), fd, ec);
  if (ec) {
    ::close(fd);
    co_return Error::FromCode(ec);
  }
  co_return errors::Result<net::ConnPtr>(std::make_shared<BridgeStreamConn>(std::move(s), std::move(local), std::move(remote)), {});
}

// An address that does not parse becomes an empty one: it only describes the stream, so the
// connection is still usable without it.
static net::Addr TcpAddrOf(const std::string& text) {
  auto ep = ParseEndpoint(text);
  return ep.err() ? net::Addr() : net::Addr::Tcp(ep.value().address(), ep.value().port());
}

Task<constant::DialResult> Node::DialTCP(ContextPtr ctx, std::string remote) {
  Report r = co_await Call(
      [&remote](std::int64_t n, std::uint64_t a) { return Bridge().value().dialTCP(n, remote.data(), a); }, std::move(ctx));
  if (r.err) co_return constant::DialResult(r.err);
  // The report's descriptor goes straight to AdoptStream, so no path here needs to close it.
  auto c = co_await AdoptStream(r.fd, TcpAddrOf(r.local), TcpAddrOf(r.remote));
  if (c.err()) co_return constant::DialResult(c.err());
  co_return constant::DialResult(c.value(), {});
}

Task<errors::Result<net::PacketConnPtr>> Node::ListenUDP(ContextPtr ctx, bool v6) {
  Report r = co_await Call([v6](std::int64_t n, std::uint64_t a) { return Bridge().value().listenUDP(n, v6 ? 1 : 0, a); },
                           std::move(ctx));
  if (r.err) co_return r.err;
  // A local address that cannot be read does not fail the listen; la below is then empty.
  auto l = ParseEndpoint(r.local);
  auto ex = co_await asio::this_coro::executor;
  LocalDatagram s(ex);
  boost::system::error_code ec;
  s.assign(asio::local::datagram_protocol(), r.fd, ec);
  if (ec) {
    ::close(r.fd);
    co_return Error::FromCode(ec);
  }
  net::Addr la = l.err() ? net::Addr() : net::Addr::Udp(l.value().address(), l.value().port());
  // The socket is moved into the connection, which from then on closes the descriptor.
  co_return errors::Result<net::PacketConnPtr>(std::make_shared<BridgePacketConn>(std::move(s), la), {});
}

}  // namespace ostrel::outbound::tsnode
