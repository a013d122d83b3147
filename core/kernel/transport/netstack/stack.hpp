// Our user-space TCP/IP stack. Packets come in through Input and go out
// through the output function; every new TCP flow, whatever its
// destination, becomes a connection handed to the handler, and UDP
// datagrams and ICMP echo requests are handed over one by one.
//
// The stack can also be the client end of a tunnel: DialTcp opens
// connections and ListenUdp binds UDP sockets, whose datagrams bypass the
// handler. A stack without a handler refuses every connection it did not
// open and drops datagrams for ports nobody bound.
//
// Threading: one lock per stack guards every flow; Input, the connections'
// calls and the timers may run on any thread. Wake-ups and handler calls
// are collected under the lock and run after it is released; packets queue
// in the order they were made and one thread at a time hands them to the
// output, so a flow's segments leave in order.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>


#include "core/kernel/common/buf/buffer.hpp"
#include "core/kernel/common/net/conn.hpp"
#include "core/kernel/common/net/copy.hpp"
#include "core/kernel/common/runtime/context.hpp"
#include "core/kernel/transport/netstack/ip.hpp"

namespace ostrel::transport::netstack {

class Stack;
class TcpConn;
class UdpSocket;

struct UdpDatagram {
  Endpoint src, dst;
  // The payload; its front headroom holds the received headers, so a reply
  // written into the same buffer needs no copy.
  buf::Buffer payload;
};

// Receives what the stack cannot answer by itself. Called without the
// stack's lock, from whichever thread fed the packet.
class Handler {
 public:
  virtual ~Handler() = default;
  // An established connection; the handler owns it from here on.
  virtual void NewTcp(std::shared_ptr<TcpConn> conn) = 0;
  virtual void NewUdp(UdpDatagram d) = 0;
  // An echo request (the ICMP message) from src to dst: true lets the stack
  // answer it itself; false drops it (the handler may forward it and answer
  // with WriteIcmp).
  virtual bool EchoRequest(const IpAddr& src, const IpAddr& dst, std::span<const std::uint8_t> message) {
    (void)src, (void)dst, (void)message;
    return true;
  }
};

struct Options {
  std::size_t mtu = 1500;
  // Per connection: bytes received but not read, bytes written but not acked.
  std::size_t recvBuffer = 4 << 20;
  std::size_t sendBuffer = 4 << 20;
  // What those two may grow to (0: no growth). The receive buffer doubles
  // when the reader, after falling a whole window behind, catches up with
  // the sender (the window, not the reader, held the transfer back); the
  // send buffer doubles when it, and neither the peer's window nor the
  // congestion window, held back what was in flight. Neither grows for a
  // slow or stopped reader at either end.
  std::size_t recvBufferMax = 0;
  std::size_t sendBufferMax = 0;
  // A connection that moved no data this long gives back its send
  // buffer's storage, and the send buffer starts again from its first size.
  std::chrono::milliseconds bufferIdle{1000};
  std::chrono::milliseconds minRto{200};
  std::chrono::milliseconds maxRto{60000};
  int maxRetries = 12;
  std::chrono::milliseconds keepAliveIdle{60000};
  std::chrono::milliseconds keepAliveInterval{15000};
  int keepAliveProbes = 4;
  std::chrono::milliseconds timeWait{2000};
  std::chrono::milliseconds finWait2{60000};
  std::chrono::milliseconds delayedAck{5};
  std::size_t maxTcpFlows = 1 << 16;
  // Datagrams a UDP socket holds unread before it drops new ones.
  std::size_t udpQueue = 512;
};

// Counters, read without the lock.
struct Stats {
  std::atomic<std::uint64_t> packetsIn{0}, packetsOut{0}, malformed{0}, fragments{0};
  std::atomic<std::uint64_t> tcpAccepted{0}, tcpRetransmits{0}, tcpTimeouts{0}, tcpResetsSent{0};
  std::atomic<std::uint64_t> udpIn{0}, udpDropped{0}, echoAnswered{0};
};

using Output = std::function<void(buf::Buffer packet)>;
// An output that splits TCP segments itself and completes their checksums
// (segmentation offload, as a TUN device's): a packet with a non-zero `mss`
// is a TCP segment whose checksum holds only the pseudo-header sum and
// which, longer than mss bytes of data, is cut into segments of mss bytes.
// Other packets (mss 0) are complete.
using OffloadOutput = std::function<void(buf::Buffer packet, std::uint16_t mss)>;
// The same for a packet in parts (headers, then the data where it lies),
// valid during the call only: an output that gathers them (writev) spares
// the stack its copy of the data.
using OffloadPartsOutput = std::function<void(std::span<const std::span<const std::byte>> parts, std::uint16_t mss)>;
// The data a segment for an offload output carries at most: what fits an
// IP length field with the largest headers.
inline constexpr std::size_t kOffloadData = 65535 - kIpv6Header - 60;

enum class TcpState : std::uint8_t {
  SynSent, SynRcvd, Established, FinWait1, FinWait2, CloseWait, Closing, LastAck, TimeWait, Closed
};

// Work gathered under the stack's lock and done after it is released.
// (Packets are not part of it: they queue on the stack in the order they
// were made.)
struct Batch {
  std::vector<std::function<void()>> calls;
  // Input of several packets: connections whose ACK for in-order data
  // waits for the end of the batch, so one ACK covers all of its segments.
  bool deferAcks = false;
  std::vector<TcpConn*> acks;
  // Connections that must outlive the lock (one that closed may be the last
  // reference).
  std::vector<std::shared_ptr<void>> keep;
};

// Bytes written but not yet acknowledged, in a ring that grows on demand
// up to its capacity, so an idle connection holds no buffer. Its storage is
// shared: a packet that points into it keeps it alive past a Grow.
class ByteRing {
 public:
  explicit ByteRing(std::size_t cap) : cap_(cap) {}
  std::size_t Size() const noexcept { return size_; }
  std::size_t Free() const noexcept { return cap_ > size_ ? cap_ - size_ : 0; }
  std::size_t Cap() const noexcept { return cap_; }
  // Storage held, whatever the bytes in it.
  std::size_t Allocated() const noexcept { return alloc_; }
  // A new capacity; a smaller one than the bytes held takes effect as they
  // are consumed.
  void SetCap(std::size_t cap) noexcept { cap_ = cap; }
  // Gives the storage back while empty and not reserved.
  void Release() noexcept;
  std::size_t Append(std::span<const std::byte> p);
  void CopyOut(std::size_t off, std::uint8_t* to, std::size_t n) const noexcept;
  // The n bytes from off where they lie: one span, or two across the end.
  std::size_t Views(std::size_t off, std::size_t n, std::span<const std::byte> out[2]) const noexcept;
  const std::shared_ptr<std::byte[]>& Storage() const noexcept { return data_; }
  void Consume(std::size_t n) noexcept;
  // Free room after the bytes held, in one piece of at most n bytes, for
  // a read that Commit then adds; Append is not called in between.
  std::span<std::byte> Reserve(std::size_t n);
  void Commit(std::size_t n) noexcept;

 private:
  void Grow(std::size_t need);
  std::size_t cap_;
  std::shared_ptr<std::byte[]> data_;
  std::size_t alloc_ = 0;
  std::size_t head_ = 0, size_ = 0;
  bool reserved_ = false;
};

// What a connection's buffers hold and may hold, in bytes.
struct TcpBuffers {
  std::size_t recvCap = 0, recvQueued = 0;
  std::size_t sendCap = 0, sendQueued = 0, sendAllocated = 0;
};

class TcpConn final : public net::Conn,
                      public net::HalfCloser,
                      public net::ReadWaiter,
                      public net::ReaderFrom,
                      public net::WriterTo {
 public:
  TcpConn(std::shared_ptr<Stack> stack, const FlowKey& key);
  ~TcpConn() override;

  Task<IoResult> Read(std::span<std::byte> p) override;
  Task<IoResult> Write(std::span<const std::byte> p) override;
  // Reads src straight into the send buffer, until src ends.
  Task<IoResult> ReadFrom(net::Conn& src, const net::CopyProgress& progress) override;
  void Close() override;
  Error CloseWrite() override;
  // Writes what arrives to dst until the peer ends; into a plain socket,
  // the segments queued by then leave together in one gathered write.
  Task<IoResult> WriteTo(net::Conn& dst, const net::CopyProgress& progress) override;
  // Hands on each received segment's own buffer, without a copy.
  bool InitializeReadWaiter(const net::ReadWaitOptions& opts) override;
  Task<net::BufferReadResult> WaitReadBuffer() override;
  // The address the application connected to.
  net::Addr LocalAddr() const override;
  // The application's own address.
  net::Addr RemoteAddr() const override;
  Error SetReadDeadline(TimePoint t) override;
  Error SetWriteDeadline(TimePoint t) override;

  const FlowKey& Key() const noexcept { return key_; }
  TcpState State() const;
  TcpBuffers Buffers() const;

 private:
  friend class Stack;
  using Waiter = std::function<void(int)>;
  struct Segment {
    std::uint32_t seq, ack;
    std::uint8_t flags;
    std::uint32_t wnd;  // as sent, unscaled
    std::uint16_t mss = 0;
    int wscale = -1;
    bool sackOk = false;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> sacks;
  };

  // Why reading has ended (nil while it has not); with the lock held.
  Error ReadEnd() const;
  // Why writing cannot go on (nil while it can); with the lock held.
  Error WriteEnd() const;
  // Until the send buffer has room, or writing has ended.
  Task<void> WaitWritable();
  // Until data, the end or an error is there.
  Task<void> WaitReadable();
  // Moves up to max buffers (and about `bytes` bytes) of received data
  // into out; their count, or 0 with why reading has ended (nil: nothing
  // there yet).
  std::size_t TakeReceived(buf::Buffer* out, std::size_t max, std::size_t bytes, Error& end);
  // All below run with the stack's lock held.
  void OnSegment(Batch& b, const Segment& s, buf::Buffer payload);
  void OnSynSent(Batch& b, const Segment& s);
  void OnAck(Batch& b, const Segment& s, std::size_t payloadLen);
  void OnData(Batch& b, std::uint32_t seq, buf::Buffer payload);
  void OnFin(Batch& b);
  // ICMP said a segment from seq on did not fit a link of mtu bytes.
  void OnTooBig(Batch& b, std::size_t mtu, std::uint32_t seq);
  void DeliverInOrder();
  void Transmit(Batch& b);
  void SendSegment(Batch& b, std::uint32_t seq, std::size_t len, std::uint8_t flags);
  void SendAck(Batch& b) { SendSegment(b, sndNxt_, 0, 0x10); }
  void SendRst(Batch& b);
  void Retransmit(Batch& b);
  // Data bytes one segment of ours may carry at most.
  std::uint32_t SegmentLimit() const noexcept;
  // Resends one segment of the first gap the peer's SACK blocks show.
  void RetransmitHole(Batch& b, bool first);
  void OnTimer(Batch& b, TimePoint now);
  void ArmTimer();
  void ArmRto(TimePoint now);
  void Terminate(Batch& b, const Error& err);
  void WakeReader(Batch& b, int v = 0);
  void WakeWriter(Batch& b, int v = 0);
  std::uint32_t RecvWindow() const noexcept;
  void MaybeWindowUpdate(Batch& b);
  // After the application read: the receive buffer's growth.
  void TuneRecv();
  // After an ACK freed send buffer: its growth, and the idle time's start.
  void TuneSend(std::uint32_t flight);
  // Data moved either way at now.
  void Active(TimePoint now);
  // ACK the data received now, or at the end of the batch.
  void AckData(Batch& b);
  void UpdateRtt(Duration sample);
  std::uint32_t DataEnd() const noexcept { return sndUna_ + static_cast<std::uint32_t>(send_.Size()); }
  void StartKeepAlive(TimePoint now);

  std::shared_ptr<Stack> stack_;
  FlowKey key_;
  TcpState state_ = TcpState::Closed;
  bool appClosed_ = false;
  bool handedOver_ = false;
  Error err_;

  // Sending.
  std::uint32_t iss_ = 0, sndUna_ = 0, sndNxt_ = 0, sndMax_ = 0;
  std::uint32_t sndWnd_ = 0, sndWl1_ = 0, sndWl2_ = 0;
  std::uint8_t sndWscale_ = 0, rcvWscale_ = 0;
  bool sackOk_ = false, peerWs_ = false;
  std::uint16_t mss_ = 536, ourMss_ = 1460;
  ByteRing send_;
  std::size_t sendMax_;
  // A writer waited for room since the last ACK.
  bool sendBlocked_ = false;
  bool finQueued_ = false, finAcked_ = false;
  std::uint32_t cwnd_ = 0, ssthresh_ = 0xffffffff;
  int dupAcks_ = 0;
  bool inRecovery_ = false;
  std::uint32_t recover_ = 0, rexmitNxt_ = 0;
  // The first hole's last resend in recovery, and what had been sent by then.
  std::uint32_t holeSeq_ = 0, holeMark_ = 0;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> sacked_;  // ranges above sndUna, ordered
  Duration srtt_{}, rttvar_{}, rto_{std::chrono::seconds(1)};
  Duration minRtt_{};
  bool rttTiming_ = false;
  std::uint32_t rttSeq_ = 0;
  TimePoint rttStart_{};
  int retries_ = 0;

  // Receiving.
  std::uint32_t irs_ = 0, rcvNxt_ = 0, rcvAdvEdge_ = 0;
  std::size_t recvCap_, recvMax_;
  // The reader fell a whole window behind (the window closed on unread
  // data) and has not caught up since.
  bool recvFull_ = false;
  std::deque<buf::Buffer> queue_;
  std::size_t queued_ = 0;
  std::uint64_t rcvAbs_ = 0;  // rcvNxt_ as a count that never wraps
  std::map<std::uint64_t, buf::Buffer> ooo_;  // out-of-order data, keyed on that count
  std::size_t oooBytes_ = 0;
  bool finRcvd_ = false;
  bool finPending_ = false;  // a FIN seen beyond a gap
  std::uint32_t finSeq_ = 0;
  int unacked_ = 0;
  // The ACK owed is for something other than in-order data (a gap, a
  // duplicate, a FIN) and leaves at once.
  bool ackNow_ = false;

  // Timers: one system timer serves the nearest of these (zero: unarmed).
  TimePoint rtoAt_{}, delackAt_{}, keepAliveAt_{}, closeAt_{}, readAt_{}, writeAt_{}, idleAt_{};
  TimePoint lastActive_{};
  int keepAliveSent_ = 0;
  Timer timer_;
  TimePoint timerAt_{};

  Waiter reader_, writer_, connector_;
};

// A UDP socket bound in the stack: it receives the datagrams addressed to its
// local endpoint and sends from it.
class UdpSocket final : public net::PacketConn {
 public:
  UdpSocket(std::shared_ptr<Stack> stack, const Endpoint& local);
  ~UdpSocket() override;

  Task<net::PacketReadResult> ReadFrom(std::span<std::byte> p) override;
  // `to` must be an IP address of the socket's family; writes never wait.
  Task<IoResult> WriteTo(std::span<const std::byte> p, const net::Addr& to) override;
  void Close() override;
  net::Addr LocalAddr() const override;
  Error SetReadDeadline(TimePoint t) override;
  Error SetWriteDeadline(TimePoint t) override;

  const Endpoint& Local() const noexcept { return local_; }

 private:
  friend class Stack;
  // With the stack's lock held.
  void Deliver(Batch& b, UdpDatagram d);
  void Shut(Batch& b);
  void WakeReader(Batch& b);

  std::shared_ptr<Stack> stack_;
  Endpoint local_;
  // Guarded by the stack's lock.
  std::deque<UdpDatagram> queue_;
  bool closed_ = false;
  TimePoint readAt_{}, writeAt_{};
  std::function<void(int)> reader_;
  Timer timer_;
};

class Stack : public std::enable_shared_from_this<Stack> {
 public:
  Stack(Options opts, std::shared_ptr<Handler> handler, Output out);
  Stack(Options opts, std::shared_ptr<Handler> handler, OffloadOutput out);
  static std::shared_ptr<Stack> New(Options opts, std::shared_ptr<Handler> handler, Output out) {
    return std::make_shared<Stack>(std::move(opts), std::move(handler), std::move(out));
  }
  // With an output that splits segments itself: TCP leaves in segments of
  // up to 64 KiB with partial checksums.
  static std::shared_ptr<Stack> NewOffload(Options opts, std::shared_ptr<Handler> handler, OffloadOutput out) {
    return std::make_shared<Stack>(std::move(opts), std::move(handler), std::move(out));
  }
  ~Stack();

  // Feeds one IP packet read from the device. A packet from this host's
  // own system whose transport checksum was left to the receiver is
  // `unchecked`: its sum is not verified.
  void Input(buf::Buffer packet, bool unchecked = false);
  // Feeds packets read together, under one lock and with one round of
  // wake-ups; unchecked[i] is packet i's flag (absent: checked).
  void Input(std::span<buf::Buffer> packets, std::span<const bool> unchecked = {});
  // Sends a UDP datagram from `from` to `to`. A payload with kHeadroom bytes
  // of front headroom goes out in its own buffer.
  Error WriteUdp(const Endpoint& from, const Endpoint& to, buf::Buffer payload);
  // Sends an ICMP (ICMPv6) message; its checksum is filled in.
  Error WriteIcmp(const IpAddr& from, const IpAddr& to, std::span<const std::uint8_t> message);
  // Opens a TCP connection from local to remote through the output; local
  // port 0 picks a free ephemeral port. A connection not established by
  // `deadline` (when given) fails with errors::DeadlineExceeded().
  Task<errors::Result<std::shared_ptr<TcpConn>>> DialTcp(Endpoint local, Endpoint remote, TimePoint deadline = {});
  // The same under ctx: its end (cancelled or past its deadline) gives the
  // dial up with ctx's error.
  Task<errors::Result<std::shared_ptr<TcpConn>>> DialTcp(Endpoint local, Endpoint remote, ContextPtr ctx);
  // Binds a UDP socket to local; port 0 picks a free ephemeral port.
  errors::Result<std::shared_ptr<UdpSocket>> ListenUdp(Endpoint local);
  // Resets every connection; later input is dropped.
  void Close();

  // With an offload output: TCP data leaves through out in parts. Set
  // before the first packet.
  void SetPartsOutput(OffloadPartsOutput out) { partsOut_ = std::move(out); }
  // Data segments leave from a thread of the stack's own, so a copy from a
  // source goes on reading, and the device's reader on reading ACKs, while
  // the device takes the segments (a device write also delivers them,
  // which costs about as much as the read). Everything else is still sent
  // by the thread that made it, unless the output thread is at it. Call
  // before the first packet; Close ends the thread.
  void StartOutputThread();
  const Options& Opts() const noexcept { return opts_; }
  Stats& Counters() noexcept { return stats_; }
  std::size_t TcpFlows() const;

 private:
  friend class TcpConn;
  friend class UdpSocket;
  void Flush(Batch& b);
  // Flush for what the application sent: with an output thread, that
  // thread sends the packets.
  void FlushSent(Batch& b);
  // Flush after input: data segments (those an ACK let go) are left to
  // the output thread too, so the reader goes back to the device; the
  // rest (ACKs above all) leaves at once.
  void FlushInput(Batch& b);
  void OutputLoop();
  void StopOutputThread();
  // Queues a packet made with the lock held; mss as the offload output
  // takes it; data: it carries TCP data.
  void Emit(buf::Buffer packet, std::uint16_t mss = 0, bool data = false);
  // Queues headers whose data lies in a send buffer's storage.
  void EmitParts(buf::Buffer headers, std::uint16_t mss, std::shared_ptr<std::byte[]> storage,
                 std::span<const std::byte> data[2], std::size_t parts);
  // Hands a complete packet to the output.
  void Out(buf::Buffer packet);
  // Sends what is queued, unless another thread is already at it (which
  // then sends ours too).
  void SendQueued();
  Task<errors::Result<std::shared_ptr<TcpConn>>> Dial(Endpoint local, Endpoint remote, TimePoint deadline,
                                                      ContextPtr ctx);
  // A random free port of the dynamic range for a flow of proto, or 0; with
  // the lock held.
  std::uint16_t EphemeralPort(std::uint8_t proto, const Endpoint& local, const Endpoint& remote) const;
  void TcpInput(Batch& b, const IpPacket& ip, buf::Buffer& pkt, bool unchecked);
  void UdpInput(Batch& b, const IpPacket& ip, buf::Buffer& pkt, bool unchecked);
  void IcmpInput(Batch& b, const IpPacket& ip, buf::Buffer& pkt);
  // "Fragmentation needed" or "packet too big" about a segment we sent.
  void TooBigInput(Batch& b, bool v6, std::span<const std::uint8_t> message);
  // A reset for a segment that belongs to no connection.
  void SendBareReset(Batch& b, const FlowKey& k, std::uint32_t seq, std::uint32_t ack, std::uint8_t flags);
  void Remove(const FlowKey& k);

  Options opts_;
  std::shared_ptr<Handler> handler_;
  Output out_;
  OffloadOutput offloadOut_;  // set instead of out_ for an offload output
  OffloadPartsOutput partsOut_;
  Stats stats_;
  mutable std::mutex mu_;
  bool closed_ = false;
  std::unordered_map<FlowKey, std::shared_ptr<TcpConn>, FlowKeyHash> flows_;
  // Bound UDP sockets by local endpoint (the remote half of the key stays
  // empty); the count lets input skip the lock while there are none.
  std::unordered_map<FlowKey, UdpSocket*, FlowKeyHash> udp_;
  std::atomic<std::size_t> udpBound_{0};
  // Packets of every batch in the order they were made: flushed by
  // batch, two threads could otherwise put one flow's segments out of
  // order (which the peer reads as loss).
  struct Outgoing {
    buf::Buffer packet;
    std::uint16_t mss;
    // Data after the packet's headers, within storage. Bytes acknowledged
    // meanwhile may be overwritten by new ones before this leaves: only a
    // resent copy can hold them, whose receiver drops what it has acked.
    std::shared_ptr<std::byte[]> storage = {};
    std::span<const std::byte> data[2] = {};
    std::size_t parts = 0;
  };
  std::mutex outMu_;
  std::vector<Outgoing> outq_;
  bool sending_ = false;
  // The output thread: asked to send by `kicked_`; `idle_` while it
  // waits, so that a kick costs a wake-up only then. Guarded by outMu_.
  std::thread outThread_;
  std::condition_variable outCv_;
  bool outStarted_ = false, kicked_ = false, idle_ = false, outStop_ = false;
  bool dataQueued_ = false;  // outq_ holds a data segment
};

}  // namespace ostrel::transport::netstack
