// Our QUIC over the kernel's packet connections: a connection handle whose
// streams are kernel connections, a single-use client transport, and a
// listener that demultiplexes many connections on one socket by connection ID.
#pragma once


#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/kernel/common/net/conn.hpp"
#include "core/kernel/transport/quic/batch_send.hpp"
#include "core/kernel/transport/quic/connection.hpp"

namespace ostrel::transport::quic {

class QuicListener;
class QuicStream;

// A live QUIC connection. Every method may be called from any thread; the
// work runs on the connection's strand.
class QuicConn : public std::enable_shared_from_this<QuicConn> {
 public:
  ~QuicConn();

  // Opens a bidirectional stream, waiting while the peer's limit is reached.
  Task<errors::Result<std::shared_ptr<QuicStream>>> OpenStream();
  // The same, waiting at most until `by`: then StreamLimitReached. A time
  // already passed does not wait at all.
  Task<errors::Result<std::shared_ptr<QuicStream>>> OpenStreamBy(TimePoint by);
  Task<errors::Result<std::shared_ptr<QuicStream>>> OpenUniStream();
  // The next stream the peer opened.
  Task<errors::Result<std::shared_ptr<QuicStream>>> AcceptStream();
  Task<errors::Result<std::shared_ptr<QuicStream>>> AcceptUniStream();
  // Unreliable datagrams. A datagram that does not fit fails with an error
  // naming the largest payload accepted (DatagramTooLarge).
  Task<Error> SendDatagram(std::vector<std::uint8_t> data);
  Task<errors::Result<std::vector<std::uint8_t>>> ReceiveDatagram();
  // The same for many at once, in one trip to the strand (a packet tunnel
  // would otherwise pay that trip for every packet). Datagrams that do not
  // fit are left out; the result is the largest payload accepted, so the
  // caller can tell which they were.
  Task<errors::Result<std::size_t>> SendDatagrams(std::vector<std::vector<std::uint8_t>> batch);
  // Every datagram that has arrived, waiting while there is none.
  Task<errors::Result<std::vector<std::vector<std::uint8_t>>>> ReceiveDatagrams();
  // Waits for the end of the handshake (for an early connection).
  Task<Error> HandshakeComplete();
  // Waits for the handshake, then exports keying material of its TLS session.
  Task<errors::Result<std::vector<std::uint8_t>>> ExportKeyingMaterial(std::vector<std::uint8_t> label,
                                                                       std::vector<std::uint8_t> context,
                                                                       std::size_t n);

  // Closes with an application error code and a reason.
  Error CloseWithError(std::uint64_t code, std::string reason);
  // Swaps the congestion controller; it sees only packets sent from now on.
  void SetCongestionController(congestion::ControllerPtr cc);
  // The initial packet size P of this connection's configuration.
  std::size_t InitialPacketSize() const { return cfg_.initialPacketSize; }
  // Latest, minimum and smoothed RTT in nanoseconds (0 before a sample).
  congestion::RttStats RttStats() const;
  std::string Alpn() const;
  // Server: the name the client asked for (the inner one under ECH).
  std::string ServerName() const;
  bool EarlyDataAccepted() const;
  net::Addr LocalAddr() const { return local_; }
  net::Addr RemoteAddr() const { return remote_; }
  // Ends when the connection has closed, with its error.
  Task<Error> Done();
  Error CloseReason() const;
  Connection::Stats Stats() const;
  Strand& strand() { return strand_; }
  // Starts a key update (tests).
  Task<bool> UpdateKey();
  // Client: moves the connection onto another socket of ours. The old one
  // is closed once the server answered on the new path. rebinding: keep the
  // connection ID, as a NAT would (tests).
  Task<Error> Migrate(net::PacketConnPtr socket, bool rebinding = false);

  // --- for the transport machinery ---
  struct Options {
    Config cfg;
    net::Addr remote, local;
    net::PacketConnPtr socket;  // client: owned and closed with the connection
    // server: the listener, which a connection may outlive
    std::weak_ptr<QuicListener> listener;
  };
  static std::shared_ptr<QuicConn> Make(Strand strand, std::unique_ptr<Connection> c, Options o);
  void Start();
  void Deliver(std::span<std::uint8_t> datagram, const net::Addr& from, std::uint8_t ecn = 0);  // on the strand
  // Deliver in two steps for a run of datagrams: Take each, then Settle once.
  void Take(std::span<std::uint8_t> datagram, const net::Addr& from, std::uint8_t ecn, Time now);
  void Settle();
  void Kick();  // after any change of the connection, on the strand
  Connection& core() { return *c_; }
  // On the strand: completes at the connection's next change.
  Task<void> Changed() { return WaitChange(); }
  bool Finished() const { return finished_; }

 private:
  friend class QuicStream;
  friend class QuicListener;
  QuicConn(Strand strand);
  Task<void> RecvLoop(net::PacketConnPtr socket, std::uint64_t path);
  // The socket (client) and address a datagram for `path` goes by.
  net::PacketConnPtr SocketFor(std::uint64_t path) const;
  net::Addr AddrFor(std::uint64_t path) const;
  std::uint64_t PathOf(const net::Addr& from);
  // After a validated move: the new addresses, and the old sockets closed.
  void FollowPath();
  Task<void> SendLoop();
  // Sends the datagrams held; true when the socket is gone.
  Task<bool> FlushSends();
  Task<void> TimerLoop();
  Task<void> WaitChange();
  void Notify();
  void Finish();
  Task<errors::Result<std::shared_ptr<QuicStream>>> Open(bool bidi, TimePoint by);
  Task<errors::Result<std::shared_ptr<QuicStream>>> Accept(bool bidi);
  Time Now() const;

  Strand strand_;
  std::unique_ptr<Connection> c_;
  Config cfg_;
  net::Addr remote_, local_;
  net::PacketConnPtr socket_;
  std::weak_ptr<QuicListener> listener_;
  Timer wake_, timer_, sendWake_;
  Time timerAt_ = 0;  // when timer_ is armed to fire (0: not armed)
  bool sending_ = false, finished_ = false, started_ = false;
  Error finalError_;
  // Datagrams built in one pass of the send loop, sent together.
  BatchSender tx_{1500};
  // Paths by the connection's number: client sockets, or server-side peer
  // addresses (the first is path 0).
  std::vector<std::pair<std::uint64_t, net::PacketConnPtr>> sockets_;
  std::vector<std::pair<std::uint64_t, net::Addr>> peers_;
  std::uint64_t nextPath_ = 1;
};
using QuicConnPtr = std::shared_ptr<QuicConn>;

// A stream of a QuicConn as a kernel connection. Close ends both directions;
// CloseWrite sends the FIN only.
class QuicStream final : public net::Conn, public net::HalfCloser {
 public:
  QuicStream(QuicConnPtr conn, std::uint64_t id);
  ~QuicStream() override;
  std::uint64_t StreamId() const { return id_; }

  Task<IoResult> Read(std::span<std::byte> p) override;
  Task<IoResult> Write(std::span<const std::byte> p) override;
  void Close() override;
  Error CloseWrite() override;
  // Abandons the directions with a code (RESET_STREAM / STOP_SENDING).
  void CancelWrite(std::uint64_t code);
  void CancelRead(std::uint64_t code);
  net::Addr LocalAddr() const override { return conn_->LocalAddr(); }
  net::Addr RemoteAddr() const override { return conn_->RemoteAddr(); }
  Error SetReadDeadline(TimePoint t) override;
  Error SetWriteDeadline(TimePoint t) override;
  Executor GetExecutor() const override { return conn_->strand_; }
  QuicConn& Connection() { return *conn_; }

 private:
  void ArmDeadline(Timer& t, TimePoint at, bool& expired);
  QuicConnPtr conn_;
  std::uint64_t id_;
  Timer readTimer_, writeTimer_;
  TimePoint readDeadline_{}, writeDeadline_{};
  bool readExpired_ = false, writeExpired_ = false;
  bool closed_ = false;
};

// Errors of the stream layer.
Error StreamResetError(std::uint64_t code, bool remote);
Error DatagramTooLarge(std::size_t maxPayload);
// "too many open streams": the peer's stream limit is reached. A temporary
// error: the connection is fine, a later open may succeed.
const Error& StreamLimitReached();
// The largest payload a DatagramTooLarge error carries, or nothing.
std::optional<std::size_t> DatagramTooLargeLimit(const Error& e);

// Dials over a packet connection the caller made; the connection owns it
// and closes it when it ends. early: hand back the connection before the
// handshake completes, for 0-RTT.
Task<errors::Result<QuicConnPtr>> Dial(net::PacketConnPtr socket, const net::Addr& remote, const TlsClientConfig& tls,
                                       const Config& cfg, bool early);

struct ListenerOptions {
  Config cfg;
  TlsServerConfig tls;
  // Address validation by Retry before any handshake state is kept.
  bool retry = false;
  // At most this many connections still in their handshake, in all and
  // from one address.
  std::size_t maxHandshakes = 256;
  std::size_t maxHandshakesPerAddress = 16;
};

class QuicListener : public std::enable_shared_from_this<QuicListener> {
 public:
  static errors::Result<std::shared_ptr<QuicListener>> Listen(net::PacketConnPtr socket, ListenerOptions opts);
  ~QuicListener();
  Task<errors::Result<QuicConnPtr>> Accept();
  void Close();
  net::Addr LocalAddr() const { return socket_->LocalAddr(); }
  std::size_t Connections() const;
  std::size_t Handshaking() const;
  // Datagrams read from the socket and dealt with so far (tests).
  std::uint64_t DatagramsHandled() const { return handled_.load(std::memory_order_acquire); }

 private:
  friend class QuicConn;
  QuicListener(Strand s);
  Task<void> RecvLoop();
  void CloseConnections();
  void OnUnknown(std::span<std::uint8_t> d, const Header& h, const net::Addr& from, std::uint8_t ecn);
  void Unregister(QuicConn* c);
  // Routes the connection IDs c issued and drops those its peer retired.
  void SyncCids(QuicConn* c);
  void Established(QuicConn* c);
  std::array<std::uint8_t, 16> ResetToken(const ConnectionId& cid) const;
  std::vector<std::uint8_t> MakeToken(const net::Addr& from, const ConnectionId& odcid) const;
  std::optional<ConnectionId> CheckToken(Bytes token, const net::Addr& from) const;
  Task<void> SendRaw(std::vector<std::uint8_t> d, net::Addr to);

  Strand strand_;
  net::PacketConnPtr socket_;
  ListenerOptions opts_;
  std::shared_ptr<TlsServerContext> tls_;
  std::unordered_map<ConnectionId, QuicConnPtr, ConnectionIdHash> conns_;
  std::vector<QuicConnPtr> handshaking_;
  std::vector<QuicConnPtr> settle_;  // reached by the batch being delivered
  std::deque<QuicConnPtr> accepted_;
  Timer wake_;
  std::array<std::uint8_t, 32> secret_{};
  bool closed_ = false, socketClosed_ = false;
  Error err_;
  std::atomic<std::uint64_t> handled_{0};
};

}  // namespace ostrel::transport::quic
