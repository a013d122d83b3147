/*
 * Opens, configures and connects TCP and UDP sockets through Asio and direct Linux socket calls. A
 * dial parses a literal address, opens the socket, applies keep-alive and the control function,
 * binds the local address and then connects; that order matters, since the options must be in
 * place before the first packet. A TCP connect is first tried within its own call, and only an
 * unfinished one moves into a shared ConnectState, where a timer and a context callback can cancel
 * it. Fast Open also sends the first data before it reports a connection, and ListenConfig opens
 * unconnected datagram sockets.
 */
#include "core/kernel/component/dialer/system_dialer.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include <cerrno>
#include <cstdio>
#include <mutex>
#include <optional>

#include "core/kernel/common/errors/format.hpp"
#include "core/kernel/common/net/addr.hpp"
#include "core/kernel/common/net/packet/bind.hpp"
#include "core/kernel/common/net/socket.hpp"
#include "core/kernel/component/dialer/errno_error.hpp"
#include "core/kernel/log/log.hpp"

#ifndef TCP_FASTOPEN_CONNECT
// For system headers that lack the name; 30 is the Linux number of the option. A running kernel
// that does not know it makes the setsockopt in DialTcpFastOpen fail.
#define TCP_FASTOPEN_CONNECT 30
#endif

namespace ostrel::dialer {

namespace {

using asio::ip::tcp;
using asio::ip::udp;

using detail::Errno;

// Rounds up, because the keep-alive options take whole seconds: 1500 ms is cut to 1 s, which is
// less than the input, so the result is 2.
int Seconds(Duration d) {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(d);
  if (s < d) s += std::chrono::seconds(1);
  return static_cast<int>(s.count());
}

// The name given to control functions carries the real family of the socket, even when the dial
// asked for plain "tcp" or "udp".
std::string SocketNetwork(bool tcpSocket, bool v4) {
  return std::string(tcpSocket ? "tcp" : "udp") + (v4 ? "4" : "6");
}

bool NetworkFamilyOk(const std::string& network, const IPAddr& ip) {
  // Only the four-character names fix a family; "tcp" and "udp" accept either.
  if (network.size() == 4 && network.back() == '4') return ip.is_v4();
  if (network.size() == 4 && network.back() == '6') return ip.is_v6();
  return true;
}

// The probe count a new TCP socket starts with; -1 when it cannot be read.
int SystemProbeCount() {
  // Read once per process and then kept. The -1 of a failed read cannot equal a count clamped to
  // at least 1, so ApplyKeepAlive then sets its count explicitly.
  static const int count = [] {
    int v = -1;
    if (std::FILE* f = std::fopen("/proc/sys/net/ipv4/tcp_keepalive_probes", "re")) {
      if (std::fscanf(f, "%d", &v) != 1) v = -1;
      std::fclose(f);
    }
    return v;
  }();
  return count;
}

// Everything a socket gets before it connects.
Error Prepare(int fd, bool tcpSocket, bool v4, const std::string& address, const std::optional<KeepAliveConfig>& ka,
              const ControlFunc& control) {
  // Keep-alive goes first, so a control function can still override it. On an error the descriptor
  // stays open here; the caller's socket object closes it.
  if (tcpSocket && ka) {
    if (Error e = ApplyKeepAlive(fd, *ka)) return e;
  }
  if (control) return control(SocketNetwork(tcpSocket, v4), address, fd);
  return {};
}

// The kernel has no Multipath TCP (not built in, or switched off for this
// network namespace), as against an error any socket would get.
bool MultipathRefused(const boost::system::error_code& ec) {
  // Other errors, such as running out of descriptors, would hit a plain TCP socket too, so
  // OpenStream returns them without a second try.
  const int e = ec.value();
  return e == EPROTONOSUPPORT || e == ENOPROTOOPT || e == EINVAL || e == EAFNOSUPPORT || e == EOPNOTSUPP;
}

std::once_flag multipathFallbackLogged;

// A new stream socket: Multipath TCP when asked for and the kernel has it,
// else TCP; the first fall-back of the process is logged.
boost::system::error_code OpenStream(tcp::socket& s, const tcp& protocol, bool multipath) {
  if (multipath) {
    boost::system::error_code ec = net::OpenMptcpSocket(s, protocol);
    if (!ec || !MultipathRefused(ec)) return ec;
    std::call_once(multipathFallbackLogged, [&] {
      log::Warnln("[Dialer] Multipath TCP is not available (%s), connections asking for it use TCP", ec.message());
    });
  }
  return net::OpenTcpSocket(s, protocol);
}

// A connect on its way (or a Fast Open send) and the timer that bounds it.
struct ConnectState {
  // The timer takes its executor from the member sock, since s has been moved from by then. So
  // sock has to stay declared before timer.
  explicit ConnectState(tcp::socket s) : sock(std::move(s)), timer(sock.get_executor()) {}
  tcp::socket sock;
  Timer timer;
  // Set once the wait is over. A timer or context handler that is already queued sees it and
  // leaves the socket alone.
  bool done = false;
  bool timedOut = false;
};

// Cancelling the socket ends the pending wait with operation_aborted, which the waiting coroutine
// turns into a context or deadline error. A non-zero ec means the timer itself was cancelled
// because the wait had ended.
struct CancelOnTimer {
  std::shared_ptr<ConnectState> st;
  void operator()(const boost::system::error_code& ec) const {
    if (ec || st->done) return;
    st->timedOut = true;
    boost::system::error_code ignored;
    st->sock.cancel(ignored);
  }
};

struct CancelOnContext {
  std::shared_ptr<ConnectState> st;
  Executor ex;
  void operator()() const {
    // Asio sockets must not be used from two threads at once, so the cancel runs on the connect's
    // executor and not wherever the context ends. The lambda holds its own reference to the state,
    // and done is tested only when it runs, as the connect may end in between.
    asio::post(ex, [st = st] {
      if (st->done) return;
      boost::system::error_code ignored;
      st->sock.cancel(ignored);
    });
  }
};

// The earlier of the dialer's limit and the context's deadline: with a limit of 5 s and 2 s left
// in the context, the result is 2 s from now. A zero or negative limit means the default and not
// "no limit".
TimePoint ConnectDeadline(const ContextPtr& ctx, Duration limit) {
  if (limit <= Duration::zero()) limit = SystemDialer::kDefaultConnectTimeout;
  TimePoint at = Clock::now() + limit;
  if (auto d = ctx->Deadline(); d && *d < at) at = *d;
  return at;
}

// Where a connect in progress stands: up, failed, or still on its way
// (nothing). The connection's state alone tells, where asio would ask poll()
// first.
std::optional<boost::system::error_code> ConnectOutcome(int fd) {
  tcp_info info{};
  socklen_t len = sizeof info;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) == 0) {
    if (info.tcpi_state == TCP_SYN_SENT || info.tcpi_state == TCP_SYN_RECV) return std::nullopt;
    // Past the handshake every state but closed counts as connected, also one where the peer has
    // already begun to close. A closed socket falls through to SO_ERROR for the reason.
    if (info.tcpi_state != TCP_CLOSE) return boost::system::error_code();
  }
  int soErr = 0;
  // Reading SO_ERROR also clears it, so the value has to be kept from this one call.
  len = sizeof soErr;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soErr, &len) != 0) soErr = errno;
  // A closed socket with no recorded error is reported as ENOTCONN, since a zero code here would
  // read as success.
  return boost::system::error_code(soErr ? soErr : ENOTCONN, boost::system::system_category());
}

// The connect of a non-blocking socket as far as its call takes it: its
// outcome, or nothing while it is still on its way.
std::optional<boost::system::error_code> StartConnect(int fd, const tcp::endpoint& ep) {
  // Interrupted, a non-blocking connect goes on by itself, as one in progress.
  if (::connect(fd, ep.data(), static_cast<socklen_t>(ep.size())) == 0) return boost::system::error_code();
  // Any other errno, such as an unreachable network, is final and needs no wait.
  if (errno != EINPROGRESS && errno != EINTR) return boost::system::error_code(errno, boost::system::system_category());
  // A local peer has usually answered within the call itself: then no wait.
  return ConnectOutcome(fd);
}

Error ConnectError(const boost::system::error_code& ec, const ContextPtr& ctx) {
  if (!ec) return Error();
  // An aborted wait comes from one of the two cancel handlers. The context is asked first; if it
  // has no error, the timer did it and the deadline has passed.
  if (ec == asio::error::operation_aborted) {
    if (Error e = ctx->Err()) return e;
    return errors::DeadlineExceeded();
  }
  return Error::FromCode(ec);
}

// Waits for a connect on its way until it ends, or the context or the
// deadline does.
Task<Error> AwaitConnect(std::shared_ptr<ConnectState> st, ContextPtr ctx, TimePoint deadline) {
  auto ex = co_await asio::this_coro::executor;
  // Timer and context callback are both in place before the first wait, so the wait cannot outlast
  // either of them.
  st->timer.expires_at(deadline);
  st->timer.async_wait(CancelOnTimer{st});
  auto id = ctx->AfterFunc(CancelOnContext{st, ex});
  std::optional<boost::system::error_code> done;
  while (!done) {
    auto [ec] = co_await st->sock.async_wait(tcp::socket::wait_write, asio::as_tuple(asio::use_awaitable));
    // A wake-up that came early leaves the connect on its way.
    done = ec ? std::optional(ec) : ConnectOutcome(st->sock.native_handle());
  }
  // Set before the timer is cancelled: a handler that has already expired and is queued cannot be
  // called back, and without the flag it would still cancel the socket.
  st->done = true;
  st->timer.cancel();
  // Takes the callback back from the context, which may live far longer than this connect and
  // would otherwise keep the state with it.
  ctx->Stop(id);
  co_return ConnectError(*done, ctx);
}

// A connect that ends with the context, its deadline or the dialer's own
// limit. The timer and the context's callback are set only for a connect
// its call did not finish, which to a local peer it usually does; that one
// takes no frame of its own.
std::optional<Error> ConnectAtOnce(tcp::socket& s, const tcp::endpoint& ep, const ContextPtr& ctx) {
  // Three answers: an empty Error means connected, a filled one means failed, and nullopt means
  // the connect is on its way and the caller must go on with AwaitStartedConnect. A context that
  // is already done stops the dial before a packet leaves.
  if (Error e = ctx->Err()) return e;
  if (auto done = StartConnect(s.native_handle(), ep)) return ConnectError(*done, ctx);
  return std::nullopt;
}

Task<Error> AwaitStartedConnect(tcp::socket& s, ContextPtr ctx, TimePoint deadline) {
  // The socket moves into shared state because the handlers may run after this coroutine has
  // ended. It is moved back on success and failure alike; s refers to the awaiting caller's frame,
  // which therefore has to stay alive.
  auto st = std::make_shared<ConnectState>(std::move(s));
  Error e = co_await AwaitConnect(st, std::move(ctx), deadline);
  s = std::move(st->sock);
  co_return e;
}

// Wraps a function as a NetDialer. It is not a SystemDialer, so dialContext calls it without
// applying the per-address socket settings.
struct FuncDialer final : NetDialer {
  explicit FuncDialer(NetDialerFn f) : fn(std::move(f)) {}
  Task<DialResult> DialContext(ContextPtr ctx, std::string network, std::string address) override {
    return fn(std::move(ctx), std::move(network), std::move(address));
  }
  NetDialerFn fn;
};

// Takes the dialer by value: the coroutine may still run after the object it was started from is
// gone.
Task<DialResult> DialTcpSocket(SystemDialer d, ContextPtr ctx, std::string network, std::string address) {
  auto [target, terr] = detail::ParseIpPort(network, address);
  // Returned as it is, without fail, because ParseIpPort has already wrapped it as a dial error.
  if (terr) co_return DialResult{nullptr, terr};
  const IPAddr ip = target.ip;
  const std::uint16_t port = target.port;
  auto fail = [&](const Error& e) { return DialResult{nullptr, errors::OpError("dial", network + " " + address, e)}; };
  auto ex = co_await asio::this_coro::executor;
  tcp::socket s(ex);
  // Non-blocking from the start: the connect then needs no switch of its
  // own, and the connection none afterwards.
  boost::system::error_code ec = OpenStream(s, ip.is_v4() ? tcp::v4() : tcp::v6(), d.MultipathTCP);
  if (ec) co_return fail(Error::FromCode(ec));
  // Has to come before bind and connect: the very first SYN must already carry the mark and leave
  // by the chosen interface.
  if (Error e = Prepare(s.native_handle(), true, ip.is_v4(), address, d.KeepAlive, d.Control)) co_return fail(e);
  if (d.LocalAddr) {
    s.bind(tcp::endpoint(d.LocalAddr->ip, d.LocalAddr->port), ec);
    if (ec) co_return fail(Error::FromCode(ec));
  }
  Error err;
  // A present value means the connect is settled, with an empty error for success; only an absent
  // one needs the timer and the wait.
  if (auto now = ConnectAtOnce(s, tcp::endpoint(ip, port), ctx)) err = std::move(*now);
  else err = co_await AwaitStartedConnect(s, ctx, ConnectDeadline(ctx, d.Timeout));
  if (err) co_return fail(err);
  auto conn = std::make_shared<net::TcpConn>(std::move(s), tcp::endpoint(ip, port));
  conn->MarkDialed();
  co_return DialResult{std::move(conn), {}};
}

// Works like DialTcpSocket but without a deadline: connecting a datagram socket only records the
// peer and sends nothing, so there is no handshake to wait for.
Task<DialResult> DialUdpSocket(SystemDialer d, ContextPtr ctx, std::string network, std::string address) {
  auto [target, terr] = detail::ParseIpPort(network, address);
  if (terr) co_return DialResult{nullptr, terr};
  const IPAddr ip = target.ip;
  const std::uint16_t port = target.port;
  auto fail = [&](const Error& e) { return DialResult{nullptr, errors::OpError("dial", network + " " + address, e)}; };
  if (Error e = ctx->Err()) co_return fail(e);
  auto ex = co_await asio::this_coro::executor;
  udp::socket s(ex);
  boost::system::error_code ec;
  s.open(ip.is_v4() ? udp::v4() : udp::v6(), ec);
  if (ec) co_return fail(Error::FromCode(ec));
  if (Error e = Prepare(s.native_handle(), false, ip.is_v4(), address, std::nullopt, d.Control)) co_return fail(e);
  if (d.LocalAddr) s.bind(udp::endpoint(d.LocalAddr->ip, d.LocalAddr->port), ec);
  // Skipped after a failed bind, so that ec still holds the bind's error for the test below.
  if (!ec) s.connect(udp::endpoint(ip, port), ec);
  if (ec) co_return fail(Error::FromCode(ec));
  auto uc = std::make_shared<net::UdpConn>(std::move(s));
  co_return DialResult{net::NewBindPacketConn(uc, net::Addr::Udp(ip, port)), {}};
}

// Sends all of data on a fresh Fast Open socket and waits until the
// handshake has finished.
Task<Error> SendInitial(std::shared_ptr<ConnectState> st, std::span<const std::byte> data, TimePoint deadline,
                        ContextPtr ctx) {
  // Counts the bytes the kernel has taken. A partial send goes round the loop for the rest, with
  // the context checked again before each try.
  std::size_t sent = 0;
  for (;;) {
    if (Error e = ctx->Err()) co_return e;
    if (sent < data.size()) {
      // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error; without it SIGPIPE
      // would by default end the process.
      ssize_t n = ::send(st->sock.native_handle(), data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
      if (n >= 0) {
        sent += static_cast<std::size_t>(n);
        continue;
      }
      if (errno == EINTR) continue;
      // These three mean "not yet": the buffer is full, or the send has started a handshake that
      // is still running. The code below then waits for the socket to become writable.
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINPROGRESS) co_return Errno(errno);
    } else {
      int soErr = 0;
      socklen_t len = sizeof soErr;
      ::getsockopt(st->sock.native_handle(), SOL_SOCKET, SO_ERROR, &soErr, &len);
      if (soErr != 0) co_return Errno(soErr);
      boost::system::error_code ec;
      // All data is handed over, but that does not prove the handshake is through. The peer's
      // address can only be read once it is, so a failure here means another wait.
      st->sock.remote_endpoint(ec);
      if (!ec) co_return Error();
    }
    // Writable once the handshake is through or there is room again.
    st->done = false;
    st->timedOut = false;
    // The deadline is a fixed point in time, so further rounds of the loop do not extend it.
    st->timer.expires_at(deadline);
    st->timer.async_wait(CancelOnTimer{st});
    auto ex = co_await asio::this_coro::executor;
    auto id = ctx->AfterFunc(CancelOnContext{st, ex});
    auto [ec] = co_await st->sock.async_wait(tcp::socket::wait_write, asio::as_tuple(asio::use_awaitable));
    st->done = true;
    st->timer.cancel();
    ctx->Stop(id);
    if (ec == asio::error::operation_aborted) {
      if (Error e = ctx->Err()) co_return e;
      co_return errors::DeadlineExceeded();
    }
    if (ec) co_return Error::FromCode(ec);
  }
}

// data is a view and not a copy, so the caller must keep the bytes alive until the task has
// finished.
Task<DialResult> DialTcpFastOpen(SystemDialer d, ContextPtr ctx, std::string network, std::string address,
                                 std::span<const std::byte> data) {
  auto [target, terr] = detail::ParseIpPort(network, address);
  if (terr) co_return DialResult{nullptr, terr};
  const IPAddr ip = target.ip;
  const std::uint16_t port = target.port;
  auto fail = [&](const Error& e) { return DialResult{nullptr, errors::OpError("dial", network + " " + address, e)}; };
  auto ex = co_await asio::this_coro::executor;
  tcp::socket s(ex);
  boost::system::error_code ec;
  if (d.MultipathTCP) ec = OpenStream(s, ip.is_v4() ? tcp::v4() : tcp::v6(), true);
  else s.open(ip.is_v4() ? tcp::v4() : tcp::v6(), ec);
  if (ec) co_return fail(Error::FromCode(ec));
  int one = 1;
  // Must be set before connect(), because it changes what that call does.
  if (::setsockopt(s.native_handle(), IPPROTO_TCP, TCP_FASTOPEN_CONNECT, &one, sizeof one) != 0)
    co_return fail(Errno(errno));
  if (Error e = Prepare(s.native_handle(), true, ip.is_v4(), address, d.KeepAlive, d.Control)) co_return fail(e);
  if (d.LocalAddr) {
    s.bind(tcp::endpoint(d.LocalAddr->ip, d.LocalAddr->port), ec);
    if (ec) co_return fail(Error::FromCode(ec));
  }
  // StartConnect calls connect() directly, which on a blocking descriptor would hold up the whole
  // executor thread.
  s.non_blocking(true, ec);
  TimePoint deadline = ConnectDeadline(ctx, d.Timeout);
  // With a cached cookie the connect is deferred to the first send, which
  // then carries the data in the SYN.
  Error err;
  // Success here may only mean that the connect was deferred and the peer has not answered yet.
  // That is why SendInitial checks the handshake before the connection is returned.
  if (auto now = ConnectAtOnce(s, tcp::endpoint(ip, port), ctx)) err = std::move(*now);
  else err = co_await AwaitStartedConnect(s, ctx, deadline);
  if (err) co_return fail(err);
  // AwaitStartedConnect has given the socket back or was not needed, so the waits of SendInitial
  // get a state of their own.
  auto st = std::make_shared<ConnectState>(std::move(s));
  if (Error e = co_await SendInitial(st, data, deadline, ctx)) co_return fail(e);
  co_return DialResult{std::make_shared<net::TcpConn>(std::move(st->sock)), {}};
}

}  // namespace

// Runs second only if first succeeded, and returns the first error. With one side empty the other
// comes back unwrapped; with both empty the result is empty too, which callers test before they
// call it.
ControlFunc ChainControl(ControlFunc first, ControlFunc second) {
  if (!first) return second;
  if (!second) return first;
  return [first = std::move(first), second = std::move(second)](const std::string& network,
                                                                   const std::string& address, int fd) -> Error {
    if (Error e = first(network, address, fd)) return e;
    return second(network, address, fd);
  };
}

// Sets the options one by one and stops at the first refusal. A negative Idle, Interval or Count
// leaves the system's value in place, while zero is raised to 1: an Idle of 0 becomes 1 s and one
// of 1500 ms becomes 2 s.
Error ApplyKeepAlive(int fd, const KeepAliveConfig& ka) {
  int on = ka.Enable ? 1 : 0;
  if (::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) != 0) return Errno(errno);
  if (!ka.Enable) return {};
  if (ka.Idle >= Duration::zero()) {
    int v = std::max(1, Seconds(ka.Idle));
    if (::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &v, sizeof v) != 0) return Errno(errno);
  }
  if (ka.Interval >= Duration::zero()) {
    int v = std::max(1, Seconds(ka.Interval));
    if (::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &v, sizeof v) != 0) return Errno(errno);
  }
  // Saves a system call when the wanted count is what a new socket has anyway: with a system value
  // of 9, a Count of 9 sets nothing. This holds only for a socket whose count has not been changed
  // before.
  if (ka.Count >= 0 && std::max(1, ka.Count) != SystemProbeCount()) {
    int v = std::max(1, ka.Count);
    if (::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &v, sizeof v) != 0) return Errno(errno);
  }
  return {};
}

NetDialerPtr NetDialerFunc(NetDialerFn fn) { return std::make_shared<FuncDialer>(std::move(fn)); }

Task<DialResult> SystemDialer::DialContext(ContextPtr ctx, std::string network, std::string address) {
  // Any name other than these three goes to the datagram path, so callers have to check the name
  // first, as dialWithOption does. Both paths copy this dialer into the coroutine.
  if (network == "tcp" || network == "tcp4" || network == "tcp6")
    return DialTcpSocket(*this, std::move(ctx), std::move(network), std::move(address));
  return DialUdpSocket(*this, std::move(ctx), std::move(network), std::move(address));
}

Task<DialResult> SystemDialer::DialFastOpen(ContextPtr ctx, std::string network, std::string address,
                                            std::span<const std::byte> data) const {
  return DialTcpFastOpen(*this, std::move(ctx), std::move(network), std::move(address), data);
}

// Runs to its end within the call. It resolves no names: the host must be a literal address or
// empty.
errors::Result<std::shared_ptr<net::UdpConn>> ListenConfig::ListenPacket(const Executor& ex,
                                                                           const std::string& network,
                                                                           const std::string& address) const {
  auto fail = [&](const Error& e) {
    return errors::Result<std::shared_ptr<net::UdpConn>>{nullptr,
                                                           errors::OpError("listen", network + " " + address, e)};
  };
  if (network != "udp" && network != "udp4" && network != "udp6") return fail(Error::New("unknown network"));
  // An empty address keeps these defaults: any local address, and port 0, for which the kernel
  // picks a free port.
  std::string host, portText = "0";
  if (!address.empty()) {
    auto [hp, splitErr] = net::SplitHostPort(address);
    if (splitErr) return fail(Errorf("address %s: missing port in address", address));
    host = std::move(hp.host);
    portText = std::move(hp.port);
  }
  std::uint16_t port = 0;
  if (!net::ParsePort(portText, port)) return fail(Errorf("unknown port %s", portText));
  IPAddr ip;
  bool wildcard = host.empty();
  if (!wildcard && !net::ParseIp(host, ip)) return fail(Errorf("address %s: not an IP address", host));
  bool v4;
  // Without a host, "udp" starts with IPv6, so that one socket can serve both families; only
  // "udp4" starts with IPv4.
  if (wildcard) v4 = network == "udp4";
  else v4 = ip.is_v4();
  // A literal address must belong to the family the name asks for; "udp" takes either.
  if ((network == "udp4" && !v4) || (network == "udp6" && v4)) return fail(Error::New("no suitable address"));

  // Makes one complete try with a socket of its own, so a failed try closes its socket and leaves
  // nothing behind for the next.
  auto open = [&](bool useV4) -> errors::Result<std::shared_ptr<net::UdpConn>> {
    udp::socket s(ex);
    boost::system::error_code ec;
    s.open(useV4 ? udp::v4() : udp::v6(), ec);
    if (ec) return fail(Error::FromCode(ec));
    // Off for "udp", which lets the IPv6 wildcard socket take IPv4 traffic as well; on for "udp6",
    // which keeps it to IPv6.
    if (!useV4) s.set_option(asio::ip::v6_only(network == "udp6"), ec);
    IPAddr local = wildcard ? (useV4 ? IPAddr(asio::ip::address_v4::any()) : IPAddr(asio::ip::address_v6::any())) : ip;
    std::string localText = net::JoinHostPort(local.to_string(), port);
    // Runs before the bind, because options such as address reuse have an effect only if they are
    // set by then. It is given the actual local address, also when the caller named none.
    if (Control) {
      if (Error e = Control(SocketNetwork(false, useV4), localText, s.native_handle())) return fail(e);
    }
    s.bind(udp::endpoint(local, port), ec);
    if (ec) return fail(Error::FromCode(ec));
    return {std::make_shared<net::UdpConn>(std::move(s)), {}};
  };
  auto r = open(v4);
  // A machine without IPv6 still gets a wildcard "udp" socket.
  if (r.err() && wildcard && network == "udp") return open(true);
  return r;
}

namespace detail {
// Accepts literal addresses only; resolving is done before a dial gets here. Its errors are
// complete dial errors, so callers pass them on unchanged.
errors::Result<IpPort> ParseIpPort(const std::string& network, const std::string& address) {
  auto [hp, splitErr] = net::SplitHostPort(address);
  IpPort out;
  IPAddr& ip = out.ip;
  if (splitErr) return errors::OpError("dial", network, Errorf("address %s: missing port in address", address));
  const std::string& host = hp.host;
  if (!net::ParsePort(hp.port, out.port)) return errors::OpError("dial", network, Errorf("address %s: invalid port", address));
  if (!net::ParseIp(host, ip)) return errors::OpError("dial", network, Errorf("address %s: not an IP address", address));
  if (ip.is_v6() && ip.to_v6().is_v4_mapped()) ip = asio::ip::make_address_v4(asio::ip::v4_mapped, ip.to_v6());
  if (!NetworkFamilyOk(network, ip)) return errors::OpError("dial", network, Errorf("address %s: no suitable address", address));
  return {out, {}};
}
}  // namespace detail

}  // namespace ostrel::dialer
