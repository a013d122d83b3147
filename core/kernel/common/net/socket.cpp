#include "core/kernel/common/net/socket.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/version.hpp>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <set>

#include "core/kernel/common/runtime/runtime.hpp"

namespace ostrel::net {
namespace detail {

static std::int64_t ToNs(TimePoint t) noexcept {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

bool ReadyWait::Passed() const noexcept {
  std::int64_t d = deadline.load(std::memory_order_acquire);
  return d != 0 && ToNs(Clock::now()) >= d;
}

void ReadyWait::Set(TimePoint t) noexcept {
  std::int64_t ns = t == TimePoint() ? 0 : ToNs(t);
  if (ns == 0 && t != TimePoint()) ns = 1;
  deadline.store(ns, std::memory_order_release);
}

boost::asio::ip::address Unmap(const boost::asio::ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped())
    return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, a.to_v6());
  return a;
}

namespace {
// The socket's asio state lives in a protected member; a member pointer
// taken through a derived class reaches it on any socket.
struct SocketState : asio::ip::tcp::socket {
  static auto& Of(asio::ip::tcp::socket& s) noexcept {
    return (s.*(&SocketState::impl_)).get_implementation().state_;
  }
};
}  // namespace

// Asio's epoll reactor keeps, per descriptor and direction, whether an event
// came since an operation last found the socket empty; a wait it may start
// "speculatively" ends at once when one did, and otherwise queues without
// touching the registration. Its own async_wait never does that: it re-arms
// the registration with an epoll_ctl on every wait, and the re-armed edge
// wakes the reactor once more for a socket that is merely writable. Copiers
// that move bytes with their own calls know when the socket was empty, so
// they wait the speculative way and tell the reactor what they saw.
//
// That flag is written by the reactor on the thread that runs the context,
// so it is touched only there; any other caller waits the usual way. The
// layout is Boost 1.81's; another version waits the usual way too.
#if BOOST_VERSION == 108100 && defined(BOOST_ASIO_HAS_EPOLL) && !defined(BOOST_ASIO_HAS_IO_URING_AS_DEFAULT)
#define OSTREL_SPECULATIVE_WAIT 1
namespace {
namespace ad = asio::detail;
using DescriptorState = ad::epoll_reactor::descriptor_state;

// Private members named through explicit instantiation, which skips access
// checks by rule.
struct TrySpeculativeTag {
  using type = bool (DescriptorState::*)[ad::epoll_reactor::max_ops];
};
struct AcceptorImplTag {
  using type = ad::io_object_impl<ad::reactive_socket_service<asio::ip::tcp>, asio::any_io_executor>
      asio::ip::tcp::acceptor::*;
};
TrySpeculativeTag::type Member(TrySpeculativeTag);
AcceptorImplTag::type Member(AcceptorImplTag);
template <class Tag, typename Tag::type M>
struct Expose {
  friend typename Tag::type Member(Tag) { return M; }
};
template struct Expose<TrySpeculativeTag, &DescriptorState::try_speculative_>;
template struct Expose<AcceptorImplTag, &asio::ip::tcp::acceptor::impl_>;

// The service's protected start and its per-operation cancellation.
struct ServiceAccess : ad::reactive_socket_service_base {
  using Cancellation = reactor_op_cancellation;
  static void StartSpeculative(ad::reactive_socket_service_base& svc, base_implementation_type& impl, int type,
                               ad::reactor_op* op, bool continuation) {
    (svc.*(&ServiceAccess::start_op))(impl, type, op, continuation, true, false);
  }
};

template <class Socket>
auto& IoImpl(Socket& s) noexcept {
  if constexpr (std::is_same_v<Socket, asio::ip::tcp::acceptor>) {
    return s.*Member(AcceptorImplTag{});
  } else {
    struct Access : Socket {
      static auto& Of(Socket& x) noexcept { return x.*(&Access::impl_); }
    };
    return Access::Of(s);
  }
}

ad::epoll_reactor& ReactorHere(asio::execution_context& ctx) {
  // One context per io thread, so one reactor.
  thread_local ad::epoll_reactor* reactor = nullptr;
  if (!reactor) reactor = &asio::use_service<ad::epoll_reactor>(ctx);
  return *reactor;
}

int OpType(asio::socket_base::wait_type type) {
  return type == asio::socket_base::wait_write ? ad::epoll_reactor::write_op : ad::epoll_reactor::read_op;
}

template <class Socket>
bool SpeculativeHere(Socket& s) noexcept {
  return rt::RunsHere(IoImpl(s).get_service().context());
}

template <class Socket>
void MarkEmpty(Socket& s, int opType) noexcept {
  if (DescriptorState* d = IoImpl(s).get_implementation().reactor_data_) (d->*Member(TrySpeculativeTag{}))[opType] = false;
}
}  // namespace
#endif

template <class Socket, class Token>
auto AsyncWaitSeen(Socket& s, asio::socket_base::wait_type type, Seen seen, Token&& token) {
  return asio::async_initiate<Token, void(boost::system::error_code)>(
      [&s, type, seen](auto handler) {
#ifdef OSTREL_SPECULATIVE_WAIT
        if (seen != Seen::kNothing && type != asio::socket_base::wait_error && SpeculativeHere(s)) {
          using Handler = decltype(handler);
          using Op = ad::reactive_wait_op<Handler, typename Socket::executor_type>;
          auto& io = IoImpl(s);
          auto& impl = io.get_implementation();
          const int opType = OpType(type);
          const bool continuation = boost_asio_handler_cont_helpers::is_continuation(handler);
          auto slot = asio::get_associated_cancellation_slot(handler);
          typename Op::ptr p = {std::addressof(handler), Op::ptr::allocate(handler), nullptr};
          p.p = new (p.v) Op(boost::system::error_code(), handler, io.get_executor());
          if (slot.is_connected())
            p.p->cancellation_key_ = &slot.template emplace<ServiceAccess::Cancellation>(
                &ReactorHere(io.get_service().context()), &impl.reactor_data_, impl.socket_, opType);
          if (seen == Seen::kWouldBlock) MarkEmpty(s, opType);
          ServiceAccess::StartSpeculative(io.get_service(), impl, opType, p.p, continuation);
          p.v = p.p = nullptr;
          return;
        }
#endif
        s.async_wait(type, std::move(handler));
      },
      token);
}

void AdoptFresh(asio::ip::tcp::socket& s) noexcept {
  namespace ops = asio::detail::socket_ops;
  auto& state = SocketState::Of(s);
  state = static_cast<ops::state_type>((state | ops::non_blocking) & ~ops::possible_dup);
#ifdef OSTREL_SPECULATIVE_WAIT
  // Bytes already there when the socket was registered come as an event of
  // their own, so until one comes there is nothing to read.
  if (SpeculativeHere(s)) MarkEmpty(s, ad::epoll_reactor::read_op);
#endif
}

// The shared wait loop: wait for readiness until the deadline; a deadline
// change or a close pokes the wait, which then looks again.
// Arms the wait's deadline timer, if it has a deadline; false when that
// deadline has passed already.
static bool ArmDeadline(const std::shared_ptr<void>& keep, ReadyWait& w, std::int64_t d) {
  if (d == 0) return true;
  TimePoint at{std::chrono::duration_cast<Duration>(std::chrono::nanoseconds(d))};
  if (Clock::now() >= at) return false;
  ostrel::Timer& timer = w.Timer();
  timer.expires_at(at);
  timer.async_wait([keep, &w](const boost::system::error_code& ec) {
    if (!ec) w.cancel.emit(asio::cancellation_type::all);
  });
  return true;
}

template <class Socket>
Task<Error> Wait(std::shared_ptr<void> keep, Socket& s, ReadyWait& w, asio::socket_base::wait_type type,
                 const std::atomic<bool>& closed, Seen seen) {
  for (;;) {
    if (closed.load(std::memory_order_acquire)) co_return errors::NetClosed();
    std::int64_t d = w.deadline.load(std::memory_order_acquire);
    if (!ArmDeadline(keep, w, d)) co_return errors::DeadlineExceeded();
    w.waiting = true;
    auto [ec] = co_await AsyncWaitSeen(
        s, type, seen, asio::bind_cancellation_slot(w.cancel.slot(), asio::as_tuple(asio::use_awaitable)));
    w.waiting = false;
    if (d != 0 && w.timer) w.timer->cancel();
    if (!ec) co_return Error();
    if (ec != asio::error::operation_aborted) co_return Error::FromCode(ec);
    // An event may have come after the wait was cancelled.
    if (seen == Seen::kWouldBlock) seen = Seen::kMaybeReady;
  }
}

}  // namespace detail

namespace {
Addr TcpAddr(const asio::ip::tcp::endpoint& ep) { return Addr::Tcp(detail::Unmap(ep.address()), ep.port()); }
Addr UdpAddr(const asio::ip::udp::endpoint& ep) { return Addr::Udp(detail::Unmap(ep.address()), ep.port()); }

bool WouldBlock(const boost::system::error_code& ec) {
  return ec == asio::error::would_block || ec == asio::error::try_again;
}
}  // namespace

// --- TcpConn --------------------------------------------------------------

TcpConn::TcpConn(asio::ip::tcp::socket socket, std::optional<asio::ip::tcp::endpoint> remote,
                 std::optional<asio::ip::tcp::endpoint> local, bool noDelaySet)
    : socket_(std::move(socket)), rd_(socket_.get_executor()), wr_(socket_.get_executor()) {
  boost::system::error_code ec;
  if (!socket_.non_blocking()) socket_.non_blocking(true, ec);
  if (!noDelaySet) socket_.set_option(asio::ip::tcp::no_delay(true), ec);
  if (!local) {
    local = socket_.local_endpoint(ec);
    if (ec) local.reset();
  }
  if (local) local_ = TcpAddr(*local);
  if (!remote) {
    remote = socket_.remote_endpoint(ec);
    if (ec) remote.reset();
  }
  if (remote) remote_ = TcpAddr(*remote);
}

TcpConn::~TcpConn() {
  boost::system::error_code ec;
  socket_.close(ec);
  if (live_) live_->fetch_sub(1, std::memory_order_relaxed);
}

void TcpConn::CountIn(std::shared_ptr<std::atomic<int>> live) noexcept {
  if (live_) live_->fetch_sub(1, std::memory_order_relaxed);
  live_ = std::move(live);
  if (live_) live_->fetch_add(1, std::memory_order_relaxed);
}

Task<Error> TcpConn::WaitReady(detail::ReadyWait& w, asio::socket_base::wait_type type, Seen seen) {
  return detail::Wait(shared_from_this(), socket_, w, type, closed_, seen);
}

void TcpConn::Poke(detail::ReadyWait& w) {
  asio::dispatch(socket_.get_executor(), [self = shared_from_this(), &w] {
    if (w.waiting) w.cancel.emit(asio::cancellation_type::all);
  });
}

Task<IoResult> TcpConn::Read(std::span<std::byte> p) {
  unheard_ = false;
  for (;;) {
    if (closed_.load(std::memory_order_acquire)) co_return IoResult{0, errors::NetClosed()};
    if (rd_.Passed()) co_return IoResult{0, errors::DeadlineExceeded()};
    // After a short read the peer has usually not answered yet: the read
    // below tries the socket itself where asio expects data, and a read
    // tried here first would only fail before it.
    if (!drained_) {
      boost::system::error_code ec;
      std::size_t n = socket_.read_some(asio::buffer(p.data(), p.size()), ec);
      if (!ec) {
        lastFull_ = n == p.size();
        drained_ = !lastFull_;
        co_return IoResult{n, {}};
      }
      if (!WouldBlock(ec)) co_return IoResult{0, closed_ ? errors::NetClosed() : Error::FromCode(ec)};
    }
    // Nothing there yet: let the reactor do the read when data comes. An
    // async_wait would re-arm epoll with an epoll_ctl on every wait; a read
    // waits on the registration the socket has.
    std::int64_t d = rd_.deadline.load(std::memory_order_acquire);
    if (!detail::ArmDeadline(shared_from_this(), rd_, d)) co_return IoResult{0, errors::DeadlineExceeded()};
    rd_.waiting = true;
    auto [aec, an] = co_await socket_.async_read_some(
        asio::buffer(p.data(), p.size()),
        asio::bind_cancellation_slot(rd_.cancel.slot(), asio::as_tuple(asio::use_awaitable)));
    rd_.waiting = false;
    if (d != 0 && rd_.timer) rd_.timer->cancel();
    if (!aec) {
      lastFull_ = an == p.size();
      drained_ = !lastFull_;
      co_return IoResult{an, {}};
    }
    // Cancelled (a deadline change, its timer or a close): look again.
    if (aec != asio::error::operation_aborted) {
      // The reactor took the end or the failure with it: a later read asks
      // the socket itself rather than wait for an event that will not come.
      drained_ = false;
      co_return IoResult{0, closed_ ? errors::NetClosed() : Error::FromCode(aec)};
    }
  }
}

Task<Error> TcpConn::ReadBuffer(buf::Buffer& b) {
  IoResult r = co_await Read(b.FreeBytes());
  b.Extend(r.value());
  co_return r.err();
}

Task<IoResult> TcpConn::Write(std::span<const std::byte> p) {
  std::size_t total = 0;
  while (total < p.size()) {
    if (closed_.load(std::memory_order_acquire)) co_return IoResult{total, errors::NetClosed()};
    if (wr_.Passed()) co_return IoResult{total, errors::DeadlineExceeded()};
    boost::system::error_code ec;
    std::size_t n = socket_.write_some(asio::buffer(p.data() + total, p.size() - total), ec);
    total += n;
    if (!ec) continue;
    if (!WouldBlock(ec)) co_return IoResult{total, closed_ ? errors::NetClosed() : Error::FromCode(ec)};
    if (Error e = co_await WaitReady(wr_, asio::socket_base::wait_write, Seen::kWouldBlock))
      co_return IoResult{total, e};
  }
  co_return IoResult{total, {}};
}

bool TcpConn::InitializeReadWaiter(const ReadWaitOptions& opts) {
  waitOpts_ = opts;
  return false;
}

Task<BufferReadResult> TcpConn::WaitReadBuffer() {
  unheard_ = false;
  // Take a buffer only when data is likely there: right after a full read,
  // or once the socket reports readable.
  bool ready = lastFull_;
  Seen seen = Seen::kMaybeReady;
  for (;;) {
    if (closed_.load(std::memory_order_acquire)) co_return BufferReadResult{{}, errors::NetClosed()};
    if (rd_.Passed()) co_return BufferReadResult{{}, errors::DeadlineExceeded()};
    if (!ready) {
      if (Error e = co_await WaitReady(rd_, asio::socket_base::wait_read, seen)) co_return BufferReadResult{{}, e};
    }
    buf::Buffer b = waitOpts_.NewBuffer(buf::kStreamChunk);
    boost::system::error_code ec;
    std::size_t n = socket_.read_some(asio::buffer(b.FreeBytes().data(), b.FreeLen()), ec);
    if (!ec) {
      lastFull_ = n == b.FreeLen();
      drained_ = !lastFull_;
      b.Extend(n);
      waitOpts_.PostReturn(b);
      co_return BufferReadResult{std::move(b), {}};
    }
    if (!WouldBlock(ec)) co_return BufferReadResult{{}, closed_ ? errors::NetClosed() : Error::FromCode(ec)};
    ready = false;
    seen = Seen::kWouldBlock;
  }
}

Task<Error> TcpConn::WaitReadable(Seen seen) {
  unheard_ = false;
  if (rd_.Passed()) co_return errors::DeadlineExceeded();
  Error e = co_await WaitReady(rd_, asio::socket_base::wait_read, seen);
  if (!e) drained_ = false;
  co_return e;
}

Task<Error> TcpConn::WaitWritable(Seen seen) {
  if (wr_.Passed()) co_return errors::DeadlineExceeded();
  co_return co_await WaitReady(wr_, asio::socket_base::wait_write, seen);
}

void TcpConn::Close() {
  if (closed_.exchange(true, std::memory_order_acq_rel)) return;
  asio::dispatch(socket_.get_executor(), [self = std::static_pointer_cast<TcpConn>(shared_from_this())] {
    boost::system::error_code ec;
    self->socket_.close(ec);
  });
}

Error TcpConn::CloseWrite() {
  if (closed_.load(std::memory_order_acquire)) return errors::NetClosed();
  asio::dispatch(socket_.get_executor(), [self = std::static_pointer_cast<TcpConn>(shared_from_this())] {
    boost::system::error_code ec;
    self->socket_.shutdown(asio::socket_base::shutdown_send, ec);
  });
  return Error();
}

Error TcpConn::SetReadDeadline(TimePoint t) {
  if (closed_.load(std::memory_order_acquire)) return errors::NetClosed();
  rd_.Set(t);
  Poke(rd_);
  return Error();
}

Error TcpConn::SetWriteDeadline(TimePoint t) {
  if (closed_.load(std::memory_order_acquire)) return errors::NetClosed();
  wr_.Set(t);
  Poke(wr_);
  return Error();
}

Error TcpConn::Control(const std::function<void(int fd)>& fn) {
  if (closed_.load(std::memory_order_acquire)) return errors::NetClosed();
  fn(socket_.native_handle());
  return Error();
}

TcpConn* SocketBelow(Conn* c) {
  for (NetObject* o = c; o; o = o->Upstream()) {
    if (auto* s = utils::CachedCast<TcpConn>(o)) return s;
    if (utils::CachedCast<CachedReader>(o) || !o->ReaderReplaceable()) return nullptr;
  }
  return nullptr;
}

// --- TcpListener ----------------------------------------------------------

namespace {
// A transparent socket accepts connections to any address, each with its
// own local address.
bool Transparent(int fd) {
  int on = 0;
  socklen_t len = sizeof on;
  if (::getsockopt(fd, SOL_IP, IP_TRANSPARENT, &on, &len) == 0 && on) return true;
  on = 0;
  len = sizeof on;
  return ::getsockopt(fd, SOL_IPV6, IPV6_TRANSPARENT, &on, &len) == 0 && on;
}
}  // namespace

TcpListener::TcpListener(asio::ip::tcp::acceptor acceptor) {
  acceptors_.push_back(std::move(acceptor));
  Prepare();
}

TcpListener::TcpListener(std::vector<asio::ip::tcp::acceptor> acceptors, std::vector<asio::io_context*> contexts)
    : acceptors_(std::move(acceptors)), contexts_(std::move(contexts)) {
  if (contexts_.size() > 1) live_ = std::shared_ptr<std::atomic<int>[]>(new std::atomic<int>[contexts_.size()]());
  Prepare();
}

void TcpListener::Prepare() {
  boost::system::error_code ec;
  auto ep = acceptors_.front().local_endpoint(ec);
  if (ec) return;
  local_ = TcpAddr(ep);
  protocol_ = ep.protocol();
  // Accepts are tried before any wait.
  for (auto& a : acceptors_) a.non_blocking(true, ec);
  if (!ep.address().is_unspecified() && !Transparent(acceptors_.front().native_handle())) acceptedLocal_ = ep;
  // Accepted TCP sockets inherit TCP_NODELAY from the listening one, which
  // spares each connection the call; other protocols (MPTCP) set it each.
  int proto = 0;
  socklen_t len = sizeof proto;
  if (::getsockopt(acceptors_.front().native_handle(), SOL_SOCKET, SO_PROTOCOL, &proto, &len) != 0 ||
      proto != IPPROTO_TCP)
    return;
  int one = 1;
  for (auto& a : acceptors_)
    if (::setsockopt(a.native_handle(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0) return;
  noDelay_ = true;
}

Task<AcceptResult> TcpListener::Accept() { return AcceptShard(0); }

Task<AcceptResult> TcpListener::AcceptOn(Executor ex) { return AcceptWith(acceptors_.front(), std::move(ex)); }

// A shard's io_context is run by one thread only, which serialises its
// connections as a strand would; without the strand every completion is
// handed straight to the connection instead of through the strand's queue.
Executor TcpListener::ShardExecutor(std::size_t i) const {
  if (contexts_.empty()) return rt::NewStrand();
  return contexts_[i]->get_executor();
}

Task<AcceptResult> TcpListener::AcceptShard(std::size_t i) {
  if (contexts_.empty()) return AcceptWith(acceptors_.front(), rt::NewStrand());
  return AcceptWith(acceptors_[i], contexts_[i]->get_executor(), i);
}

std::size_t TcpListener::PlaceShard(std::size_t i) const noexcept {
  if (!live_) return i;
  std::size_t least = i;
  int leastLive = live_[i].load(std::memory_order_relaxed);
  const int own = leastLive;
  for (std::size_t k = 0; k < contexts_.size(); ++k) {
    int n = live_[k].load(std::memory_order_relaxed);
    if (n < leastLive) least = k, leastLive = n;
  }
  // A small difference between few connections is left alone: moving costs
  // a wake-up of the other thread, and short connections even out by
  // themselves. Among many, one more is already a thread that finishes last.
  const int more = own - leastLive;
  return more >= kShardSlack || (more >= 1 && own >= kShardBusy) ? least : i;
}

Task<AcceptResult> TcpListener::AcceptWith(asio::ip::tcp::acceptor& acceptor, Executor ex, std::size_t shard) {
  for (;;) {
    if (closed_.load(std::memory_order_acquire)) co_return AcceptResult{nullptr, errors::NetClosed()};
    // accept4 makes the socket non-blocking and close-on-exec itself and
    // brings the peer's address; the wait comes once the queue is empty.
    asio::ip::tcp::endpoint peer;
    socklen_t len = static_cast<socklen_t>(peer.capacity());
    int fd = ::accept4(acceptor.native_handle(), peer.data(), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      int err = errno;
      // A peer that gave up before we took it is not the listener's failure.
      if (err == EINTR || err == ECONNABORTED || err == ECONNRESET) continue;
      if (err != EAGAIN && err != EWOULDBLOCK) {
        if (closed_.load(std::memory_order_acquire)) co_return AcceptResult{nullptr, errors::NetClosed()};
        co_return AcceptResult{nullptr, Error::FromCode(boost::system::error_code(err, boost::system::system_category()))};
      }
      auto [ec] = co_await detail::AsyncWaitSeen(acceptor, asio::socket_base::wait_read, Seen::kWouldBlock,
                                                 asio::as_tuple(asio::use_awaitable));
      if (ec && ec != asio::error::operation_aborted && !closed_.load(std::memory_order_acquire))
        co_return AcceptResult{nullptr, Error::FromCode(ec)};
      continue;
    }
    peer.resize(len);
    const std::size_t place = PlaceShard(shard);
    asio::ip::tcp::socket sock(place == shard ? ex : Executor(contexts_[place]->get_executor()));
    boost::system::error_code ec;
    sock.assign(protocol_, fd, ec);
    if (ec) {
      ::close(fd);
      co_return AcceptResult{nullptr, Error::FromCode(ec)};
    }
    detail::AdoptFresh(sock);
    auto conn = std::make_shared<TcpConn>(std::move(sock), peer, acceptedLocal_, noDelay_);
    if (live_) conn->CountIn(std::shared_ptr<std::atomic<int>>(live_, &live_[place]));
    co_return AcceptResult{std::move(conn), {}};
  }
}

void TcpListener::Close() {
  if (closed_.exchange(true)) return;
  // Each close runs on its acceptor's executor; it keeps the listener alive
  // so the destructor cannot close the same descriptor at the same time.
  for (std::size_t i = 0; i < acceptors_.size(); ++i) {
    asio::dispatch(acceptors_[i].get_executor(), [self = shared_from_this(), i] {
      boost::system::error_code ec;
      self->acceptors_[i].close(ec);
    });
  }
}

// --- UdpConn --------------------------------------------------------------

UdpConn::UdpConn(asio::ip::udp::socket socket)
    : socket_(std::move(socket)), rd_(socket_.get_executor()), wr_(socket_.get_executor()) {
  boost::system::error_code ec;
  socket_.non_blocking(true, ec);
  auto l = socket_.local_endpoint(ec);
  if (!ec) local_ = UdpAddr(l);
}

UdpConn::~UdpConn() {
  boost::system::error_code ec;
  socket_.close(ec);
}

Task<Error> UdpConn::WaitReady(detail::ReadyWait& w, asio::socket_base::wait_type type, Seen seen) {
  return detail::Wait(shared_from_this(), socket_, w, type, closed_, seen);
}

void UdpConn::Poke(detail::ReadyWait& w) {
  asio::dispatch(socket_.get_executor(), [self = shared_from_this(), &w] {
    if (w.waiting) w.cancel.emit(asio::cancellation_type::all);
  });
}

Task<Error> UdpConn::WaitReadable(Seen seen) {
  if (rd_.Passed()) co_return errors::DeadlineExceeded();
  co_return co_await WaitReady(rd_, asio::socket_base::wait_read, seen);
}

Task<PacketReadResult> UdpConn::ReadFrom(std::span<std::byte> p) {
  for (;;) {
    if (closed_.load(std::memory_order_acquire)) co_return PacketReadResult{0, {}, errors::NetClosed()};
    if (rd_.Passed()) co_return PacketReadResult{0, {}, errors::DeadlineExceeded()};
    boost::system::error_code ec;
    asio::ip::udp::endpoint from;
    std::size_t n = socket_.receive_from(asio::buffer(p.data(), p.size()), from, 0, ec);
    if (!ec) co_return PacketReadResult{n, UdpAddr(from), {}};
    if (!WouldBlock(ec)) co_return PacketReadResult{0, {}, closed_ ? errors::NetClosed() : Error::FromCode(ec)};
    if (Error e = co_await WaitReady(rd_, asio::socket_base::wait_read, Seen::kWouldBlock))
      co_return PacketReadResult{0, {}, e};
  }
}

Task<IoResult> UdpConn::WriteTo(std::span<const std::byte> p, const Addr& to) {
  if (!to.IsIp()) co_return IoResult{0, Error::New("udp write to " + to.String() + ": address is not an IP")};
  auto ip = to.IpAddr();
  // A v6 socket reaches v4 peers through mapped addresses. The family is the
  // one the socket had when it was made: no address query per datagram.
  if (ip.is_v4() && (local_.IsIp() ? local_.IpAddr().is_v6() : socket_.local_endpoint().address().is_v6()))
    ip = asio::ip::make_address_v6(asio::ip::v4_mapped, ip.to_v4());
  asio::ip::udp::endpoint ep(ip, to.Port());
  for (;;) {
    if (closed_.load(std::memory_order_acquire)) co_return IoResult{0, errors::NetClosed()};
    if (wr_.Passed()) co_return IoResult{0, errors::DeadlineExceeded()};
    boost::system::error_code ec;
    std::size_t n = socket_.send_to(asio::buffer(p.data(), p.size()), ep, 0, ec);
    if (!ec) co_return IoResult{n, {}};
    if (!WouldBlock(ec)) co_return IoResult{0, closed_ ? errors::NetClosed() : Error::FromCode(ec)};
    if (Error e = co_await WaitReady(wr_, asio::socket_base::wait_write, Seen::kWouldBlock)) co_return IoResult{0, e};
  }
}

namespace {

std::mutex closingMu;
std::multiset<std::uint16_t> closingPorts;

}  // namespace

bool UdpPortClosing(std::uint16_t port) {
  std::lock_guard g(closingMu);
  return closingPorts.count(port) != 0;
}

void UdpConn::Close() {
  if (closed_.exchange(true, std::memory_order_acq_rel)) return;
  const std::uint16_t port = local_.Port();
  if (port) {
    std::lock_guard g(closingMu);
    closingPorts.insert(port);
  }
  asio::dispatch(socket_.get_executor(), [self = std::static_pointer_cast<UdpConn>(shared_from_this()), port] {
    boost::system::error_code ec;
    self->socket_.close(ec);
    if (port) {
      std::lock_guard g(closingMu);
      closingPorts.erase(closingPorts.find(port));
    }
  });
}

Error UdpConn::SetReadDeadline(TimePoint t) {
  if (closed_.load(std::memory_order_acquire)) return errors::NetClosed();
  rd_.Set(t);
  Poke(rd_);
  return Error();
}

Error UdpConn::SetWriteDeadline(TimePoint t) {
  if (closed_.load(std::memory_order_acquire)) return errors::NetClosed();
  wr_.Set(t);
  Poke(wr_);
  return Error();
}

Error UdpConn::Control(const std::function<void(int fd)>& fn) {
  if (closed_.load(std::memory_order_acquire)) return errors::NetClosed();
  fn(socket_.native_handle());
  return Error();
}

// --- dial and listen ------------------------------------------------------

namespace {

#ifndef IPPROTO_MPTCP
#define IPPROTO_MPTCP 262
#endif

boost::system::error_code OpenStreamSocket(asio::ip::tcp::socket& s, const asio::ip::tcp& protocol, int ipproto) {
  int fd = ::socket(protocol.family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, ipproto);
  if (fd < 0) return {errno, boost::system::system_category()};
  boost::system::error_code ec;
  s.assign(protocol, fd, ec);
  if (ec) {
    ::close(fd);
    return ec;
  }
  detail::AdoptFresh(s);
  return {};
}

}  // namespace

boost::system::error_code OpenTcpSocket(asio::ip::tcp::socket& s, const asio::ip::tcp& protocol) {
  return OpenStreamSocket(s, protocol, IPPROTO_TCP);
}

boost::system::error_code OpenMptcpSocket(asio::ip::tcp::socket& s, const asio::ip::tcp& protocol) {
  return OpenStreamSocket(s, protocol, IPPROTO_MPTCP);
}

Task<DialResult> DialTcp(const asio::ip::tcp::endpoint& to) {
  auto ex = co_await asio::this_coro::executor;
  asio::ip::tcp::socket s(ex);
  if (auto ec = OpenTcpSocket(s, to.protocol())) co_return DialResult{nullptr, Error::FromCode(ec)};
  auto [ec] = co_await s.async_connect(to, asio::as_tuple(asio::use_awaitable));
  if (ec) co_return DialResult{nullptr, Error::FromCode(ec)};
  auto c = std::make_shared<TcpConn>(std::move(s), to);
  c->MarkDialed();
  co_return DialResult{std::move(c), {}};
}

errors::Result<ListenerPtr> ListenTcp(const asio::ip::tcp::endpoint& ep, int backlog) {
  asio::ip::tcp::acceptor a(rt::NewStrand());
  boost::system::error_code ec;
  a.open(ep.protocol(), ec);
  if (!ec) a.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) a.bind(ep, ec);
  if (!ec) a.listen(backlog, ec);
  if (ec) return {nullptr, Error::FromCode(ec)};
  return {std::make_shared<TcpListener>(std::move(a)), {}};
}

errors::Result<std::shared_ptr<UdpConn>> ListenUdp(const Executor& ex, const asio::ip::udp::endpoint& ep) {
  asio::ip::udp::socket s(ex);
  boost::system::error_code ec;
  s.open(ep.protocol(), ec);
  if (!ec) s.bind(ep, ec);
  if (ec) return {nullptr, Error::FromCode(ec)};
  return {std::make_shared<UdpConn>(std::move(s)), {}};
}

void GrowSocketBuffers(NetObject* o, int bytes) {
  auto* sc = FindCapability<SyscallConn>(o);
  if (!sc) return;
  (void)sc->Control([bytes](int fd) {
    for (int opt : {SO_RCVBUF, SO_SNDBUF}) ::setsockopt(fd, SOL_SOCKET, opt, &bytes, sizeof bytes);
    // Past net.core.[rw]mem_max where the process has the right.
    for (int opt : {SO_RCVBUFFORCE, SO_SNDBUFFORCE}) ::setsockopt(fd, SOL_SOCKET, opt, &bytes, sizeof bytes);
  });
}

}  // namespace ostrel::net

#undef OSTREL_SPECULATIVE_WAIT
