// Connections over OS sockets. Reads and writes try the socket first and wait
// for readiness only when it has nothing, so an idle connection holds no
// buffer; read and write deadlines interrupt the wait, never a transfer.
#pragma once

#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include <atomic>
#include <cstdint>
#include <optional>

#include "core/kernel/common/net/conn.hpp"

namespace ostrel::net {

// What a caller knows of a socket when it waits for readiness.
enum class Seen {
  // Nothing: the wait re-arms the socket's registration, which reports the
  // state the socket is in (one system call).
  kNothing,
  // Data may have come since the socket last would block: the wait ends at
  // once when an event came since then, else at the next one. A caller that
  // waits this way must wait with kWouldBlock after its next would-block, or
  // it would spin.
  kMaybeReady,
  // A call on this socket has just returned would-block: only a new event
  // ends the wait.
  kWouldBlock,
};

namespace detail {
// One direction's readiness wait with its deadline.
struct ReadyWait {
  explicit ReadyWait(const Executor& ex) : executor(ex) {}
  std::atomic<std::int64_t> deadline{0};  // kernel-clock nanoseconds, 0 = none
  // Made with the first deadline: most connections never get one.
  Executor executor;
  std::optional<ostrel::Timer> timer;
  ostrel::Timer& Timer() {
    if (!timer) timer.emplace(executor);
    return *timer;
  }
  asio::cancellation_signal cancel;
  bool waiting = false;  // touched on the owning executor only

  bool Passed() const noexcept;
  void Set(TimePoint t) noexcept;
};

boost::asio::ip::address Unmap(const boost::asio::ip::address& a);

// For a descriptor this process just made non-blocking and close-on-exec
// (accept4, socket): tells asio both, so it switches the mode with no call
// of its own, and that the descriptor is no duplicate, so its close drops
// the epoll registration without a separate call.
void AdoptFresh(asio::ip::tcp::socket& s) noexcept;
}  // namespace detail

// A TCP socket on ex, non-blocking and close-on-exec from the start.
boost::system::error_code OpenTcpSocket(asio::ip::tcp::socket& s, const asio::ip::tcp& protocol);
// The same with a Multipath TCP socket; the system's error when it has none.
boost::system::error_code OpenMptcpSocket(asio::ip::tcp::socket& s, const asio::ip::tcp& protocol);

class TcpConn final : public Conn, public HalfCloser, public ReadWaiter, public SyscallConn {
 public:
  // The socket's executor must be the executor the connection is driven on.
  // A socket just connected to a known remote need not ask for its address,
  // nor one accepted where the local address is known; one accepted from a
  // listener with TCP_NODELAY has it already.
  explicit TcpConn(asio::ip::tcp::socket socket, std::optional<asio::ip::tcp::endpoint> remote = std::nullopt,
                   std::optional<asio::ip::tcp::endpoint> local = std::nullopt, bool noDelaySet = false);
  ~TcpConn() override;

  Task<IoResult> Read(std::span<std::byte> p) override;
  Task<IoResult> Write(std::span<const std::byte> p) override;
  Task<Error> ReadBuffer(buf::Buffer& b) override;
  void Close() override;
  Addr LocalAddr() const override { return local_; }
  Addr RemoteAddr() const override { return remote_; }
  Error SetReadDeadline(TimePoint t) override;
  Error SetWriteDeadline(TimePoint t) override;

  Executor GetExecutor() const override { return socket_.get_executor(); }

  Error CloseWrite() override;
  bool InitializeReadWaiter(const ReadWaitOptions& opts) override;
  Task<BufferReadResult> WaitReadBuffer() override;

  // Wait until the socket is readable (writable), honouring the deadline and
  // a close; for callers that move data with their own system calls.
  Task<Error> WaitReadable(Seen seen = Seen::kNothing);
  Task<Error> WaitWritable(Seen seen = Seen::kNothing);

  Error Control(const std::function<void(int fd)>& fn) override;
  asio::ip::tcp::socket& Socket() noexcept { return socket_; }
  int NativeHandle() noexcept { return socket_.native_handle(); }
  bool Closed() const noexcept { return closed_.load(std::memory_order_acquire); }

  // This side connected the socket and nothing has been read from it yet:
  // the peer most likely waits for a request, so a read would find nothing.
  void MarkDialed() noexcept { unheard_ = true; }
  bool Unheard() const noexcept { return unheard_; }

  // Counted in `live` (by one) until the connection is destroyed.
  void CountIn(std::shared_ptr<std::atomic<int>> live) noexcept;

 private:
  Task<Error> WaitReady(detail::ReadyWait& w, asio::socket_base::wait_type type, Seen seen);
  void Poke(detail::ReadyWait& w);

  mutable asio::ip::tcp::socket socket_;  // mutable: get_executor() is not const
  detail::ReadyWait rd_, wr_;
  std::atomic<bool> closed_{false};
  Addr local_, remote_;
  ReadWaitOptions waitOpts_;
  bool lastFull_ = false;  // the last read filled its buffer: more is likely waiting
  bool drained_ = false;   // the last read came up short: the socket was emptied
  bool unheard_ = false;
  std::shared_ptr<std::atomic<int>> live_;
};

class TcpListener final : public Listener,
                          public ShardedListener,
                          public std::enable_shared_from_this<TcpListener> {
 public:
  explicit TcpListener(asio::ip::tcp::acceptor acceptor);
  // Shards: acceptor i (bound to the same address with SO_REUSEPORT) is
  // driven on contexts[i]. Its connections stay on contexts[i] unless that
  // shard holds kShardSlack live connections more than another, or one more
  // once it holds kShardBusy: then the connection goes to the least loaded
  // shard's context, so that long transfers the system happened to hash to
  // one shard do not share one thread while the others idle.
  TcpListener(std::vector<asio::ip::tcp::acceptor> acceptors, std::vector<asio::io_context*> contexts);
  // Each accepted connection gets a strand of its own on the runtime's pool.
  Task<AcceptResult> Accept() override;
  // The accepted connection is bound to ex instead.
  Task<AcceptResult> AcceptOn(Executor ex);
  void Close() override;
  Addr LocalAddr() const override { return local_; }

  // One shard for a listener made from one acceptor; its connections get
  // strands on the runtime's pool as with Accept.
  std::size_t Shards() const override { return acceptors_.size(); }
  Executor ShardExecutor(std::size_t i) const override;
  Task<AcceptResult> AcceptShard(std::size_t i) override;

  static constexpr int kShardSlack = 2, kShardBusy = 4;

 private:
  Task<AcceptResult> AcceptWith(asio::ip::tcp::acceptor& acceptor, Executor ex, std::size_t shard = 0);
  // The shard a connection accepted on shard i goes to.
  std::size_t PlaceShard(std::size_t i) const noexcept;
  void Prepare();

  std::vector<asio::ip::tcp::acceptor> acceptors_;
  std::vector<asio::io_context*> contexts_;  // empty for one unsharded acceptor
  // Live connections per shard; shared with the connections, which may
  // outlive the listener.
  std::shared_ptr<std::atomic<int>[]> live_;
  std::atomic<bool> closed_{false};
  Addr local_;
  // The local address of every accepted connection, when the listening
  // address alone fixes it; none for a wildcard or transparent listener.
  std::optional<asio::ip::tcp::endpoint> acceptedLocal_;
  asio::ip::tcp protocol_ = asio::ip::tcp::v4();
  bool noDelay_ = false;  // set on the listening sockets, so accepted ones inherit it
};

class UdpConn final : public PacketConn, public SyscallConn {
 public:
  explicit UdpConn(asio::ip::udp::socket socket);
  ~UdpConn() override;

  Task<PacketReadResult> ReadFrom(std::span<std::byte> p) override;
  Task<IoResult> WriteTo(std::span<const std::byte> p, const Addr& to) override;
  void Close() override;
  Addr LocalAddr() const override { return local_; }
  Error SetReadDeadline(TimePoint t) override;
  Error SetWriteDeadline(TimePoint t) override;

  Executor GetExecutor() const { return socket_.get_executor(); }
  // Waits until a datagram can be read (honouring the read deadline).
  Task<Error> WaitReadable(Seen seen = Seen::kNothing);
  Error Control(const std::function<void(int fd)>& fn) override;
  asio::ip::udp::socket& Socket() noexcept { return socket_; }
  int NativeHandle() noexcept { return socket_.native_handle(); }

 private:
  Task<Error> WaitReady(detail::ReadyWait& w, asio::socket_base::wait_type type, Seen seen);
  void Poke(detail::ReadyWait& w);

  mutable asio::ip::udp::socket socket_;
  detail::ReadyWait rd_, wr_;
  std::atomic<bool> closed_{false};
  Addr local_;
};

// The plain socket below c (c itself, or under wrappers whose reader is
// replaceable and which hold no bytes of their own), so that reading the
// socket directly gives exactly what reading c would; null when there is
// none.
TcpConn* SocketBelow(Conn* c);

using DialResult = errors::Result<ConnPtr>;

// Connects to an IP endpoint; the connection is bound to the calling
// coroutine's executor.
Task<DialResult> DialTcp(const asio::ip::tcp::endpoint& to);
// Opens a listening socket (address reuse on) bound to ep.
errors::Result<ListenerPtr> ListenTcp(const asio::ip::tcp::endpoint& ep, int backlog = 1024);
// Whether a UDP socket of this process bound to port is being closed: its
// descriptor goes on its own executor, a moment after Close().
bool UdpPortClosing(std::uint16_t port);
// Opens a UDP socket bound to ep, on the given executor.
errors::Result<std::shared_ptr<UdpConn>> ListenUdp(const Executor& ex, const asio::ip::udp::endpoint& ep);

// Socket buffers of `bytes` each way (beyond the system's maximum where the
// process may), for a socket whose bursts would overflow the defaults; a
// connection without a socket beneath it is left alone.
void GrowSocketBuffers(NetObject* o, int bytes = 4 << 20);

}  // namespace ostrel::net
