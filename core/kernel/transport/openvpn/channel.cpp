/*
 * Carries OpenVPN control traffic between a network connection and the byte stream a TLS client
 * reads and writes. Two transports turn a datagram or stream connection into whole packets, and
 * the mux's Run loop sorts incoming ones by their first byte into a control queue and a data
 * queue. ControlChannel numbers outgoing messages, keeps them until acknowledged and hands
 * received ones up in order; ControlConn moves their payloads to and from TLS. Channel state sits
 * behind one mutex, which is released before any suspension. Nothing here resends by itself: a
 * caller has to invoke RetransmitPending, and BeginKey before using a new key.
 */
#include "core/kernel/transport/openvpn/channel.hpp"

#include <algorithm>
#include <cstring>
#include <memory>

#include <sys/socket.h>

#include "core/kernel/common/errors/format.hpp"
#include "core/kernel/common/net/socket.hpp"
#include "core/kernel/common/pool/pool.hpp"
#include "core/kernel/common/queue/async_semaphore.hpp"

namespace ostrel::transport::openvpn {

namespace {

// A deadline error while the caller's context has ended is the context's.
Error contextIOError(const ContextPtr& ctx, const Error& err) {
  // Errors other than timeouts, such as an end of stream, pass through unchanged even when the
  // context has ended.
  if (err && errors::IsTimeout(err) && ctx && ctx->Done()) return ctx->Err();
  return err;
}

// The base of both transports: keeps the connection's deadlines in step with
// each call's context, setting them only when they change.
class ConnPacketIO : public PacketIO {
 public:
  explicit ConnPacketIO(net::ConnPtr conn) : conn_(std::move(conn)) {}
  // Dropping the last reference to the transport closes the connection as well.
  ~ConnPacketIO() override { conn_->Close(); }
  void Close() override { conn_->Close(); }
  net::Addr LocalAddr() const override { return conn_->LocalAddr(); }
  net::Addr RemoteAddr() const override { return conn_->RemoteAddr(); }
  Executor GetExecutor() const override { return conn_->GetExecutor(); }

 protected:
  Error setReadDeadlineFromContext(const ContextPtr& ctx) { return setFrom(ctx, readDeadline_, true); }
  Error setWriteDeadlineFromContext(const ContextPtr& ctx) { return setFrom(ctx, writeDeadline_, false); }

  net::ConnPtr conn_;

 private:
  Error setFrom(const ContextPtr& ctx, TimePoint& last, bool read) {
    // A missing context or one without a deadline leaves the zero time, which is also the initial
    // cached value. After a call with a deadline, a call without one therefore differs from the
    // cache and passes zero on to the connection.
    TimePoint t{};
    if (ctx)
      if (auto d = ctx->Deadline()) t = *d;
    // Held across both the comparison and the setter, so concurrent writers cannot leave the
    // cached value different from what the connection was last given.
    std::lock_guard lk(deadlineMu_);
    if (t == last) return {};
    if (Error e = read ? conn_->SetReadDeadline(t) : conn_->SetWriteDeadline(t)) return e;
    // Recorded after success alone, so a failed setter is tried again by the next call.
    last = t;
    return {};
  }
  std::mutex deadlineMu_;
  TimePoint readDeadline_{}, writeDeadline_{};
};

class DatagramPacketIO final : public ConnPacketIO {
 public:
  explicit DatagramPacketIO(net::ConnPtr conn) : ConnPacketIO(std::move(conn)) {
    // A burst from the server must not overflow the socket while the
    // demultiplexer hands packets on; the system's default holds ~140.
    net::GrowSocketBuffers(conn_.get());
  }
  // One reader at a time (the demultiplexer): the scratch buffer is its own.
  Task<PacketResult> ReadPacket(ContextPtr ctx) override {
    if (Error e = setReadDeadlineFromContext(ctx)) co_return e;
    // Allocated on the first read and then reused. At 64 KiB it exceeds the largest UDP payload,
    // so a datagram is not cut short.
    if (!scratch_) scratch_ = std::make_unique_for_overwrite<std::uint8_t[]>(kScratch);
    auto r = co_await conn_->Read(std::as_writable_bytes(std::span(scratch_.get(), kScratch)));
    if (!r.ok()) co_return contextIOError(ctx, r.err());
    // The bytes are copied out because the next read overwrites the scratch buffer.
    co_return PacketResult{Bytes(scratch_.get(), scratch_.get() + r.value()), {}};
  }
  Task<Error> WritePacket(ContextPtr ctx, ByteView packet) override {
    if (Error e = setWriteDeadlineFromContext(ctx)) co_return e;
    auto r = co_await conn_->Write(std::as_bytes(packet));
    co_return contextIOError(ctx, r.err());
  }

 private:
  static constexpr std::size_t kScratch = 65536;
  std::unique_ptr<std::uint8_t[]> scratch_;
};

class StreamPacketIO final : public ConnPacketIO {
 public:
  using ConnPacketIO::ConnPacketIO;
  Task<PacketResult> ReadPacket(ContextPtr ctx) override {
    if (Error e = setReadDeadlineFromContext(ctx)) co_return e;
    std::uint8_t len[2];
    if (Error e = co_await ReadFull(std::span<std::uint8_t>(len, 2))) co_return contextIOError(ctx, e);
    // The length prefix is big-endian: bytes 0x01 0x2C give 1 * 256 + 44 = 300.
    const std::size_t n = std::size_t{len[0]} << 8 | len[1];
    if (n == 0) co_return Error::New("empty openvpn tcp packet");
    Bytes b(n);
    if (Error e = co_await ReadFull(b)) co_return contextIOError(ctx, e);
    co_return PacketResult{std::move(b), {}};
  }
  Task<Error> WritePacket(ContextPtr ctx, ByteView packet) override {
    // The prefix holds 16 bits. Without this check the casts below would drop the high bits, and a
    // packet of 65536 bytes would be announced as length 0.
    if (packet.size() > 65535) co_return Errorf("openvpn tcp packet too large: %d", packet.size());
    if (Error e = setWriteDeadlineFromContext(ctx)) co_return e;
    // A write may stop half way while the socket is full: frames from the
    // control and the data path must not interleave.
    co_await writeLock_.Acquire();
    queue::AsyncSemaphore::Permit permit(&writeLock_);
    // Prefix and packet share one buffer so that a single Write covers the frame.
    auto frame = pool::Get(static_cast<std::ptrdiff_t>(packet.size() + 2));
    frame.data()[0] = static_cast<std::byte>(packet.size() >> 8);
    frame.data()[1] = static_cast<std::byte>(packet.size());
    std::memcpy(frame.data() + 2, packet.data(), packet.size());
    auto r = co_await conn_->Write(std::span<const std::byte>(frame.data(), packet.size() + 2));
    (void)pool::Put(std::move(frame));
    co_return contextIOError(ctx, r.err());
  }

 private:
  queue::AsyncSemaphore writeLock_{1};

  // Loops because a stream read may return fewer bytes than asked for. If one byte of the two-byte
  // length arrives and the stream then ends, the caller gets UnexpectedEOF instead of a plain EOF.
  Task<Error> ReadFull(std::span<std::uint8_t> p) {
    std::size_t got = 0;
    while (got < p.size()) {
      auto r = co_await conn_->Read(std::as_writable_bytes(p.subspan(got)));
      if (!r.ok()) co_return got > 0 && r.err().Is(errors::EOF_()) ? errors::UnexpectedEOF() : r.err();
      got += r.value();
    }
    co_return Error{};
  }
};

}  // namespace

PacketIOPtr NewDatagramPacketIO(net::ConnPtr conn) { return std::make_shared<DatagramPacketIO>(std::move(conn)); }
PacketIOPtr NewTCPPacketIO(net::ConnPtr conn) { return std::make_shared<StreamPacketIO>(std::move(conn)); }

// --- PacketMux -------------------------------------------------------------

Task<void> PacketMux::Run(ContextPtr ctx) {
  // Keeps the mux alive while this coroutine is suspended, which requires that the mux be owned by
  // a shared_ptr.
  auto self = shared_from_this();
  while (!ctx->Done()) {
    auto r = co_await io_->ReadPacket(ctx);
    if (!r.ok()) break;
    Bytes p = std::move(r).value();
    // An empty packet has no first byte to classify.
    if (p.empty()) continue;
    const bool control = IsControlByte(p[0]);
    // Push waits while the chosen queue is full, and nothing is read from the transport meanwhile.
    // Both queues therefore need a consumer: a full data queue holds up control packets too.
    if (!co_await (control ? control_ : data_).Push(ctx, std::move(p))) break;
  }
  // Wakes readers blocked on either queue. Packets queued before the close can still be popped;
  // after them Pop returns NetClosed.
  Close();
}

void PacketMux::Close() {
  // Run, the destructor and outside callers can all get here, so the teardown is limited to one
  // execution.
  std::call_once(once_, [this] {
    control_.Close();
    data_.Close();
    io_->Close();
  });
}

// --- ControlChannel --------------------------------------------------------

ControlChannel::ControlChannel(std::shared_ptr<PacketIO> io, std::optional<TLSCrypt> crypt, ClockFn clock,
                               SessionID local)
    : io_(std::move(io)), crypt_(std::move(crypt)), clock_(std::move(clock)), local_(local) {}

SessionID ControlChannel::RemoteSessionID() const {
  std::lock_guard lk(mu_);
  return remote_;
}

// Takes effect at the next packet read or write, since each copies its deadline on starting. The
// zero time means no deadline.
void ControlChannel::SetDeadline(TimePoint t) {
  std::lock_guard lk(mu_);
  readDeadline_ = writeDeadline_ = t;
}
void ControlChannel::SetReadDeadline(TimePoint t) {
  std::lock_guard lk(mu_);
  readDeadline_ = t;
}
void ControlChannel::SetWriteDeadline(TimePoint t) {
  std::lock_guard lk(mu_);
  writeDeadline_ = t;
}

// Unacknowledged messages of the previous key are forgotten and will not be resent. The packet id
// counter and the replay window are left alone, so packet ids keep rising across keys while
// message ids restart at 0.
void ControlChannel::BeginKey(std::uint8_t keyID, std::optional<std::uint32_t> peerReset) {
  std::lock_guard lk(mu_);
  // Keeps the low three bits, so 9 becomes 1.
  keyID_ = keyID & 7;
  sendMessage_ = 0;
  recvMessage_ = 0;
  pending_.clear();
  recvPending_.clear();
  ackPending_.clear();
  // The peer's reset counts as already received: with id 0, an acknowledgement of 0 is queued and
  // message 1 is expected next.
  if (peerReset) {
    ackPending_.push_back(*peerReset);
    recvMessage_ = *peerReset + 1;
  }
}

std::uint8_t ControlChannel::KeyID() const {
  std::lock_guard lk(mu_);
  return keyID_;
}

std::size_t ControlChannel::PendingCount() const {
  std::lock_guard lk(mu_);
  return pending_.size();
}

// Takes the next message id and carries the queued acknowledgements along. If the write fails, the
// message remains in pending_ and RetransmitPending can send it again.
Task<errors::Result<std::uint32_t>> ControlChannel::Send(ContextPtr ctx, Opcode op, ByteView payload) {
  if (!HasMessageID(op)) co_return Errorf("opcode %s cannot carry a reliable message", OpcodeName{op});
  ControlPacket p;
  {
    std::lock_guard lk(mu_);
    p.opcode = op;
    p.keyID = keyID_;
    p.localSession = local_;
    p.ackIDs = ackPending_;
    p.ackRemoteSession = remote_;
    p.messageID = sendMessage_++;
    p.payload.assign(payload.begin(), payload.end());
    // If the packet carrying these acknowledgements is lost, the peer's resend makes Read queue
    // them again.
    ackPending_.clear();
    // Stored before the write, because the acknowledgement may be processed while the write is
    // still suspended.
    pending_[p.messageID] = p;
  }
  const std::uint32_t id = p.messageID;
  if (Error e = co_await writeControlPacket(std::move(ctx), std::move(p))) co_return e;
  co_return errors::Result<std::uint32_t>{id, {}};
}

Task<Error> ControlChannel::SendReset(ContextPtr ctx) {
  auto r = co_await Send(std::move(ctx), Opcode::ControlHardResetClientV2, {});
  co_return r.err();
}

Task<Error> ControlChannel::SendAck(ContextPtr ctx) {
  ControlPacket p;
  {
    std::lock_guard lk(mu_);
    if (ackPending_.empty()) co_return Error{};
    // An acknowledgement packet takes no message id and is not stored in pending_, so it is not
    // itself retransmitted.
    p.opcode = Opcode::AckV1;
    p.keyID = keyID_;
    p.localSession = local_;
    p.ackIDs = std::move(ackPending_);
    p.ackRemoteSession = remote_;
    ackPending_.clear();
  }
  co_return co_await writeControlPacket(std::move(ctx), std::move(p));
}

Task<Error> ControlChannel::RetransmitPending(ContextPtr ctx) {
  std::vector<ControlPacket> copies;
  {
    std::lock_guard lk(mu_);
    for (const auto& [id, p] : pending_) {
      // The copy keeps its message id and payload but carries the current acknowledgements and
      // remote session. Writing from copies lets the lock go before I/O, during which Read may
      // erase entries from pending_.
      ControlPacket c = p;
      c.ackIDs = ackPending_;
      c.ackRemoteSession = remote_;
      copies.push_back(std::move(c));
    }
    ackPending_.clear();
  }
  for (auto& c : copies)
    if (Error e = co_await writeControlPacket(ctx, std::move(c))) co_return e;
  co_return Error{};
}

Task<Error> ControlChannel::writeControlPacket(ContextPtr ctx, ControlPacket p) {
  std::uint32_t packetID = 0, now = 0;
  TimePoint deadline{};
  {
    std::lock_guard lk(mu_);
    // Each transmission takes a fresh packet id, starting at 1, even when the message id repeats.
    // A resend of message 3 might go out as packet 9, so a peer's replay check does not mistake it
    // for a copy.
    packetID = ++sendPacketID_;
    now = clock_();
    deadline = writeDeadline_;
  }
  CancelFunc cancel;
  if (deadline != TimePoint{}) std::tie(ctx, cancel) = Context::WithDeadline(ctx, deadline);
  auto wire = Encode(p, crypt_ ? &*crypt_ : nullptr, packetID, now);
  Error err = wire.err();
  if (!err) err = co_await io_->WritePacket(ctx, wire.value());
  if (cancel) cancel();
  co_return err;
}

Task<errors::Result<ControlPacket>> ControlChannel::readControlPacket(ContextPtr ctx) {
  TimePoint deadline{};
  {
    std::lock_guard lk(mu_);
    deadline = readDeadline_;
  }
  CancelFunc cancel;
  // Derived once, outside the loop, so dropped replays do not extend the wait.
  if (deadline != TimePoint{}) std::tie(ctx, cancel) = Context::WithDeadline(ctx, deadline);
  errors::Result<ControlPacket> out;
  for (;;) {
    auto r = co_await io_->ReadPacket(ctx);
    if (!r.ok()) {
      out = r.err();
      break;
    }
    auto d = DecodeControlPacket(crypt_ ? &*crypt_ : nullptr, r.value());
    if (!d.ok()) {
      out = d.err();
      break;
    }
    // A wrapped packet whose id was seen is a copy an attacker replays; the
    // peer's own resends carry new ids.
    if (d.value().packetID) {
      std::lock_guard lk(mu_);
      if (!recvReplay_.CheckAndAccept(*d.value().packetID)) {
        ++replays_;
        continue;
      }
    }
    out = errors::Result<ControlPacket>{std::move(d.value().packet), {}};
    break;
  }
  if (cancel) cancel();
  co_return out;
}

// Suppose message 2 is expected and 3 arrives: 3 is held in recvPending_ and acknowledged, and the
// loop goes on. When 2 arrives it is returned, and the next call finds 3 here without reading the
// transport. The acknowledgement of a message delivered straight from the transport stays queued
// until the caller's next SendAck or Send.
Task<errors::Result<ControlPacket>> ControlChannel::Read(ContextPtr ctx) {
  for (;;) {
    {
      std::lock_guard lk(mu_);
      auto it = recvPending_.find(recvMessage_);
      if (it != recvPending_.end()) {
        ControlPacket p = std::move(it->second);
        recvPending_.erase(it);
        ++recvMessage_;
        co_return errors::Result<ControlPacket>{std::move(p), {}};
      }
    }
    auto r = co_await readControlPacket(ctx);
    if (!r.ok()) co_return r.err();
    ControlPacket p = std::move(r).value();
    bool deliver = false, ackDue = false;
    {
      std::lock_guard lk(mu_);
      // The first session id that differs from the local one is adopted as the peer's; later
      // packets do not replace it.
      if (remote_ == SessionID{} && p.localSession != local_) remote_ = p.localSession;
      // Each key numbers its messages from 0: another key's acks say nothing.
      if (p.keyID == keyID_)
        for (auto id : p.ackIDs) pending_.erase(id);
      if (HasMessageID(p.opcode) && p.keyID != keyID_) {
        // Another key's messages are numbered on their own (a renegotiation
        // the server starts): handed on as they come, for the caller to act on.
        deliver = true;
      } else if (HasMessageID(p.opcode)) {
        // A message received twice before an acknowledgement goes out is listed once.
        if (std::find(ackPending_.begin(), ackPending_.end(), p.messageID) == ackPending_.end())
          ackPending_.push_back(p.messageID);
        // Already delivered, so the peer probably missed the earlier acknowledgement; it is
        // repeated and the message is not delivered again.
        if (p.messageID < recvMessage_) {
          ackDue = true;
        } else if (p.messageID > recvMessage_) {
          // Held back; a bound keeps a flood of far-ahead ids from growing it.
          if (recvPending_.size() < 64 || recvPending_.count(p.messageID)) recvPending_.try_emplace(p.messageID, p);
          ackDue = true;
        } else {
          ++recvMessage_;
          deliver = true;
        }
      }
    }
    if (deliver) co_return errors::Result<ControlPacket>{std::move(p), {}};
    // Packets that set neither flag, such as pure acknowledgements, have done their work above and
    // the loop reads on.
    if (ackDue)
      if (Error e = co_await SendAck(ctx)) co_return e;
  }
}

// --- ControlConn -----------------------------------------------------------

Task<IoResult> ControlConn::Read(std::span<std::byte> p) {
  {
    std::lock_guard lk(mu_);
    if (closed_) co_return errors::NetClosed();
    // Bytes left from an earlier message go out before another is read, which keeps the stream in
    // order.
    if (!readBuf_.empty()) {
      const std::size_t n = std::min(p.size(), readBuf_.size());
      std::memcpy(p.data(), readBuf_.data(), n);
      readBuf_.erase(readBuf_.begin(), readBuf_.begin() + static_cast<std::ptrdiff_t>(n));
      co_return IoResult{n, {}};
    }
  }
  for (;;) {
    auto r = co_await ch_->Read(Context::Background());
    if (!r.ok()) co_return r.err();
    // Sent at once, since TLS may have nothing to write that could carry the acknowledgement.
    if (Error e = co_await ch_->SendAck(Context::Background())) co_return e;
    auto& pkt = r.value();
    // Late messages of an earlier key belong to an earlier TLS session.
    if (pkt.opcode != Opcode::ControlV1 || pkt.payload.empty() || pkt.keyID != ch_->KeyID()) continue;
    const std::size_t n = std::min(p.size(), pkt.payload.size());
    std::memcpy(p.data(), pkt.payload.data(), n);
    std::lock_guard lk(mu_);
    // What does not fit is kept: a 1100-byte payload read into 500 bytes returns 500 and leaves
    // 600 for later calls.
    readBuf_.insert(readBuf_.end(), pkt.payload.begin() + static_cast<std::ptrdiff_t>(n), pkt.payload.end());
    co_return IoResult{n, {}};
  }
}

Task<IoResult> ControlConn::Write(std::span<const std::byte> p) {
  {
    std::lock_guard lk(mu_);
    if (closed_) co_return errors::NetClosed();
  }
  // Servers take control packets of about one link MTU; TLS is a byte
  // stream, so a long write goes out as several messages.
  const ByteView all(reinterpret_cast<const std::uint8_t*>(p.data()), p.size());
  // A write of 2500 bytes becomes messages of 1100, 1100 and 300. If one fails, the error is
  // returned without a byte count, though earlier pieces may already have been sent.
  for (std::size_t off = 0; off < all.size(); off += kMaxControlPayload) {
    auto r = co_await ch_->Send(Context::Background(), Opcode::ControlV1,
                                all.subspan(off, std::min(kMaxControlPayload, all.size() - off)));
    if (!r.ok()) co_return r.err();
  }
  co_return IoResult{p.size(), {}};
}

void ControlConn::Close() {
  {
    std::lock_guard lk(mu_);
    if (closed_) return;
    closed_ = true;
  }
  // Closes the underlying packet transport, not just this stream. When that is a PacketMux, its
  // data queue closes too.
  ch_->IO().Close();
}

}  // namespace ostrel::transport::openvpn
