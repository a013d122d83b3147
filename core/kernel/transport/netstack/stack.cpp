/*
 * Turns raw IP packets into TCP connections, UDP datagrams and ICMP answers, and sends the packets
 * that result. Input parses a run, passes it on by protocol and gathers follow-up work in a Batch,
 * while replies wait in outq_ until a flush hands them to the output. mu_ guards flows and
 * sockets, outMu_ the output queue; outMu_ may be taken inside mu_, not the other way round.
 * Callbacks in a Batch run after mu_ is released, because a woken reader or dialer can lock it
 * again. WriteUdp and WriteIcmp skip the queue and call the output directly.
 */
#include "core/kernel/transport/netstack/stack.hpp"

#include <stdlib.h>

#include <algorithm>

#include "core/kernel/common/net/suspend.hpp"

namespace ostrel::transport::netstack {
namespace {

using tcpflag::kAck;
using tcpflag::kFin;
using tcpflag::kRst;
using tcpflag::kSyn;

bool IsMulticast(const IpAddr& a) noexcept {
  return a.v6 ? a.b[0] == 0xff : (a.b[0] & 0xf0) == 0xe0 || (a.b[0] == 255 && a.b[1] == 255 && a.b[2] == 255 && a.b[3] == 255);
}

}  // namespace

Stack::Stack(Options opts, std::shared_ptr<Handler> handler, Output out)
    : opts_(std::move(opts)), handler_(std::move(handler)), out_(std::move(out)) {}

// Setting offloadOut_ instead of out_ is what selects the offload path in Out and SendQueued.
Stack::Stack(Options opts, std::shared_ptr<Handler> handler, OffloadOutput out)
    : opts_(std::move(opts)), handler_(std::move(handler)), offloadOut_(std::move(out)) {}

Stack::~Stack() { StopOutputThread(); }

// The output thread holds no reference to the stack, so it never runs the
// last release: whoever stops it can wait for it.
void Stack::StopOutputThread() {
  {
    // Set under outMu_ so that OutputLoop cannot miss it between testing its condition and going
    // to sleep.
    std::lock_guard lk(outMu_);
    outStop_ = true;
  }
  outCv_.notify_one();
  // The join happens without outMu_, which the thread needs to finish. A second call, as from the
  // destructor after Close, finds nothing joinable.
  if (outThread_.joinable()) outThread_.join();
}

void Stack::StartOutputThread() {
  std::lock_guard lk(outMu_);
  // Runs at most one thread per stack, and none once a stop was asked for, so no new thread
  // appears behind StopOutputThread's join.
  if (outStarted_ || outStop_) return;
  outStarted_ = true;
  outThread_ = std::thread([this] { OutputLoop(); });
}

void Stack::OutputLoop() {
  std::unique_lock lk(outMu_);
  for (;;) {
    while (!kicked_ && !outStop_) {
      // idle_ tells FlushSent that a notify is needed; while the thread is busy, setting kicked_
      // is enough.
      idle_ = true;
      outCv_.wait(lk);
    }
    idle_ = false;
    // What is left when it stops goes out with Close's own flush.
    if (outStop_) return;
    // Cleared before sending, so a kick that arrives during SendQueued causes another round
    // instead of being lost.
    kicked_ = false;
    lk.unlock();
    SendQueued();
    lk.lock();
  }
}

// Hands the sending to the output thread when the queue holds TCP data and that thread runs.
// Otherwise the queue, bare ACKs for example, is sent right here without a thread switch.
void Stack::FlushInput(Batch& b) {
  bool data = false;
  {
    std::lock_guard lk(outMu_);
    data = dataQueued_ && outStarted_;
  }
  if (data) FlushSent(b);
  else Flush(b);
}

// Leaves the queue to the output thread if it is running, but still runs the batch's callbacks on
// the calling thread. Like Flush, it must be called without mu_.
void Stack::FlushSent(Batch& b) {
  bool inline_ = true, wake = false;
  {
    std::lock_guard lk(outMu_);
    if (outStarted_ && !outStop_) {
      inline_ = false;
      kicked_ = true;
      wake = idle_;
      // Clearing idle_ here keeps a second caller from notifying again before the thread has
      // woken.
      idle_ = false;
    }
  }
  if (wake) outCv_.notify_one();
  if (inline_) return Flush(b);
  for (auto& c : b.calls) c();
  b.calls.clear();
  b.keep.clear();
}

// Counts table entries, so connections still in their handshake or closing are included.
std::size_t Stack::TcpFlows() const {
  std::lock_guard lk(mu_);
  return flows_.size();
}

// Only queues the packet, so it may be called under mu_; a later flush does the sending.
// dataQueued_ stays set until SendQueued takes the queue.
void Stack::Emit(buf::Buffer packet, std::uint16_t mss, bool data) {
  std::lock_guard lk(outMu_);
  outq_.push_back({std::move(packet), mss});
  dataQueued_ |= data;
}

// Queues headers and payload as separate pieces to avoid joining them. The entry holds storage
// until it has been sent. data[1] is read only when parts is 2. SendQueued gives a plain output
// the headers alone, so this needs an offload output with partsOut_ set.
void Stack::EmitParts(buf::Buffer headers, std::uint16_t mss, std::shared_ptr<std::byte[]> storage,
                      std::span<const std::byte> data[2], std::size_t parts) {
  std::lock_guard lk(outMu_);
  outq_.push_back({std::move(headers), mss, std::move(storage), {data[0], parts > 1 ? data[1] : std::span<const std::byte>{}},
                   parts});
  dataQueued_ = true;
}

// Sends at once on the caller's thread, beside whatever SendQueued is sending, so the output has
// to accept calls from several threads.
void Stack::Out(buf::Buffer packet) {
  if (offloadOut_) offloadOut_(std::move(packet), 0);
  else out_(std::move(packet));
}

// Drains outq_ with one sender at a time, which keeps packets in queue order. A caller that finds
// sending_ set can leave, as the active sender looks at the queue again before it stops.
void Stack::SendQueued() {
  std::vector<Outgoing> take;
  {
    std::lock_guard lk(outMu_);
    if (sending_ || outq_.empty()) return;
    sending_ = true;
  }
  for (;;) {
    {
      std::lock_guard lk(outMu_);
      // The swap keeps outMu_ from being held during output calls, and hands the emptied vector's
      // capacity back to the queue.
      take.swap(outq_);
      dataQueued_ = false;
      if (take.empty()) {
        // Testing for empty and clearing sending_ under one lock matters: a packet queued just
        // after is seen either by this loop or by its own caller's SendQueued.
        sending_ = false;
        return;
      }
    }
    if (offloadOut_) {
      for (auto& o : take) {
        if (o.parts == 0) {
          offloadOut_(std::move(o.packet), o.mss);
          continue;
        }
        // The header piece comes first, so an entry with one data part passes two spans and one
        // with two parts passes three.
        const std::span<const std::byte> parts[3] = {o.packet.Bytes(), o.data[0], o.data[1]};
        partsOut_(std::span(parts, 1 + o.parts), o.mss);
      }
    } else {
      for (auto& o : take) out_(std::move(o.packet));
    }
    take.clear();
  }
}

// Packets go out before the callbacks run. keep is cleared last, so connections the callbacks
// refer to live until then.
void Stack::Flush(Batch& b) {
  SendQueued();
  for (auto& c : b.calls) c();
  b.calls.clear();
  b.keep.clear();
}

void Stack::Remove(const FlowKey& k) { flows_.erase(k); }

void Stack::Input(buf::Buffer pkt, bool unchecked) {
  const bool flag[] = {unchecked};
  Input(std::span<buf::Buffer>(&pkt, 1), flag);
}

// Handles a run of packets under one Batch and consumes the buffers. A packet without an entry in
// unchecked has its checksum verified. With more than one packet, ACKs are deferred and settled
// once at the end.
void Stack::Input(std::span<buf::Buffer> packets, std::span<const bool> unchecked) {
  Batch b;
  b.deferAcks = packets.size() > 1;
  // TCP runs under the lock, which a run of TCP packets takes once; UDP
  // and ICMP take it themselves where they need it.
  std::unique_lock lk(mu_, std::defer_lock);
  for (std::size_t i = 0; i < packets.size(); ++i) {
    buf::Buffer& pkt = packets[i];
    stats_.packetsIn.fetch_add(1, std::memory_order_relaxed);
    auto [ip, err] = ParseIp(pkt.Bytes());
    // A bad packet is counted and skipped; the rest of the run goes on.
    if (err) {
      (err == ErrFragment() ? stats_.fragments : stats_.malformed).fetch_add(1, std::memory_order_relaxed);
      continue;
    }
    const bool unch = i < unchecked.size() && unchecked[i];
    if (ip.proto == kProtoTcp) {
      if (!lk.owns_lock()) lk.lock();
      if (!closed_) TcpInput(b, ip, pkt, unch);
      continue;
    }
    if (lk.owns_lock()) lk.unlock();
    if (ip.proto == kProtoUdp) UdpInput(b, ip, pkt, unch);
    else if (ip.proto == kProtoIcmp || ip.proto == kProtoIcmp6) IcmpInput(b, ip, pkt);
  }
  if (!b.acks.empty()) {
    // One ACK per connection for the in-order data of the whole batch (the
    // batch's connections are kept alive by it).
    if (!lk.owns_lock()) lk.lock();
    // A connection may have closed later in the run, so its state is tested again. A count below 2
    // gets no ACK here.
    for (TcpConn* c : b.acks)
      if (c->state_ != TcpState::Closed && c->unacked_ >= 2) c->SendAck(b);
    b.acks.clear();
  }
  if (lk.owns_lock()) lk.unlock();
  FlushInput(b);
}

// Answers a segment that no flow takes. k is seen from the stack, so k.local, the address the peer
// wrote to, becomes the source.
void Stack::SendBareReset(Batch&, const FlowKey& k, std::uint32_t seq, std::uint32_t ack, std::uint8_t flags) {
  const std::size_t iph = IpHeaderLen(k.local.ip.v6);
  buf::Buffer pkt = buf::NewSize(iph + 20);
  pkt.Extend(iph + 20);
  auto* o = reinterpret_cast<std::uint8_t*>(pkt.Bytes().data());
  WriteIpHeader(o, k.local.ip, k.remote.ip, kProtoTcp, 20);
  std::uint8_t* t = o + iph;
  Put16(t, k.local.port);
  Put16(t + 2, k.remote.port);
  Put32(t + 4, seq);
  Put32(t + 8, ack);
  // Five 4-byte words, a TCP header without options.
  t[12] = 5 << 4;
  t[13] = flags;
  Put16(t + 14, 0);
  // Zeroes the checksum and the urgent pointer together; the checksum must be zero before the sum
  // below.
  Put32(t + 16, 0);
  std::uint32_t sum = PseudoSum(k.local.ip, k.remote.ip, kProtoTcp, 20) + Sum(t, 20);
  Put16(t + 16, static_cast<std::uint16_t>(~Fold(sum)));
  Emit(std::move(pkt));
  stats_.tcpResetsSent.fetch_add(1, std::memory_order_relaxed);
}

// Needs mu_ held. Checks the segment, reads its options, then gives it to its flow, opens a new
// one for a SYN, or answers with a reset.
void Stack::TcpInput(Batch& b, const IpPacket& ip, buf::Buffer& pkt, bool unchecked) {
  const auto* base = reinterpret_cast<const std::uint8_t*>(pkt.Bytes().data());
  const std::uint8_t* p = base + ip.transport;
  const std::size_t n = ip.end - ip.transport;
  if (n < 20) return (void)stats_.malformed.fetch_add(1, std::memory_order_relaxed);
  // The nibble counts 4-byte words: 5 is a bare 20-byte header, 15 the maximum of 60.
  const std::size_t off = std::size_t(p[12] >> 4) * 4;
  if (off < 20 || off > n) return (void)stats_.malformed.fetch_add(1, std::memory_order_relaxed);
  if (!unchecked && Fold(PseudoSum(ip.src, ip.dst, kProtoTcp, n) + Sum(p, n)) != 0xffff)
    return (void)stats_.malformed.fetch_add(1, std::memory_order_relaxed);
  TcpConn::Segment s;
  s.seq = Get32(p + 4);
  s.ack = Get32(p + 8);
  s.flags = p[13];
  s.wnd = Get16(p + 14);
  for (std::size_t i = 20; i < off;) {
    std::uint8_t kind = p[i];
    if (kind == 0) break;
    if (kind == 1) {
      ++i;
      continue;
    }
    if (i + 1 >= off) break;
    std::size_t len = p[i + 1];
    // A length below 2 could leave i standing still and loop for ever. Bad options end the scan,
    // but the segment itself is still processed.
    if (len < 2 || i + len > off) break;
    if (kind == 2 && len == 4) s.mss = Get16(p + i + 2);
    else if (kind == 3 && len == 3) s.wscale = p[i + 2];
    else if (kind == 4 && len == 2) s.sackOk = true;
    else if (kind == 5 && (len - 2) % 8 == 0)
      for (std::size_t j = i + 2; j + 8 <= i + len; j += 8) s.sacks.emplace_back(Get32(p + j), Get32(p + j + 4));
    i += len;
  }
  // Destination and source change places: what the peer addressed is local to the stack.
  const FlowKey key{{ip.dst, Get16(p + 2)}, {ip.src, Get16(p)}};
  const std::size_t dataLen = n - off;
  auto it = flows_.find(key);
  if (it != flows_.end() && (s.flags & kSyn) && !(s.flags & (kAck | kRst))) {
    // A new connection on the ports of one that is closing: the old one
    // gives way, as the system's TCP does in TIME-WAIT.
    TcpConn& old = *it->second;
    // A SYN with the same sequence number is a repeat of the one that opened the flow, so it goes
    // to the existing connection instead.
    if (s.seq != old.irs_ && (old.state_ == TcpState::TimeWait || old.state_ == TcpState::FinWait2 ||
                              old.state_ == TcpState::LastAck || old.state_ == TcpState::Closing)) {
      auto c = it->second;
      b.keep.push_back(c);
      c->Terminate(b, {});
      // The iterator is not used after Terminate. The key has to be free by the emplace further
      // down, which would otherwise insert nothing.
      it = flows_.end();
    }
  }
  if (it != flows_.end()) {
    std::shared_ptr<TcpConn> c = it->second;
    b.keep.push_back(c);
    // Narrows the buffer to the payload, dropping the headers in front and link padding behind.
    // The fields needed later were already copied into s.
    pkt.Resize(pkt.Start() + ip.transport + off, pkt.Start() + ip.end);
    c->OnSegment(b, s, std::move(pkt));
    return;
  }
  if (s.flags & kRst) return;
  if ((s.flags & kSyn) && !(s.flags & kAck) && handler_ && !closed_ && flows_.size() < opts_.maxTcpFlows &&
      !IsMulticast(ip.dst)) {
    auto c = std::make_shared<TcpConn>(shared_from_this(), key);
    c->state_ = TcpState::SynRcvd;
    c->irs_ = s.seq;
    // A SYN takes up one sequence number, so the first data byte expected is s.seq + 1.
    c->rcvNxt_ = s.seq + 1;
    c->rcvAdvEdge_ = c->rcvNxt_;
    // 536 is TCP's default for IPv4 when the peer names no segment size; a stated size is still
    // capped by our own.
    c->mss_ = std::min<std::uint16_t>(s.mss ? s.mss : 536, c->ourMss_);
    c->peerWs_ = s.wscale >= 0;
    // Window scaling applies only if both ends offer it. A shift above 14 is treated as 14, the
    // protocol's limit; without an offer our own shift is dropped too.
    if (c->peerWs_) c->sndWscale_ = static_cast<std::uint8_t>(std::min(s.wscale, 14));
    else c->rcvWscale_ = 0;
    c->sackOk_ = s.sackOk;
    // Taken unscaled, because the window in a SYN is not subject to scaling.
    c->sndWnd_ = s.wnd;
    // Ten segments to start with: an mss_ of 1460 gives 14600 bytes.
    c->cwnd_ = 10u * c->mss_;
    c->iss_ = arc4random();
    c->sndUna_ = c->iss_;
    c->SendSegment(b, c->iss_, 0, kSyn | kAck);
    // Our SYN also uses one number. handler_ is not told of the connection at this point.
    c->sndNxt_ = c->sndMax_ = c->iss_ + 1;
    c->ArmRto(Clock::now());
    c->ArmTimer();
    flows_.emplace(key, std::move(c));
    return;
  }
  // SYN and FIN count as one each. A lone SYN with sequence 1000 is refused with acknowledgement
  // 1001, which lets its sender match the reset. A segment carrying an ACK gets a reset at the
  // number it acknowledged.
  const std::uint32_t segLen = static_cast<std::uint32_t>(dataLen) + ((s.flags & kSyn) ? 1 : 0) + ((s.flags & kFin) ? 1 : 0);
  if (s.flags & kAck) SendBareReset(b, key, s.ack, 0, kRst);
  else SendBareReset(b, key, 0, s.seq + segLen, kRst | kAck);
}

// Runs without mu_, taking it only to look for a bound socket. The handler is called with the lock
// free.
void Stack::UdpInput(Batch& b, const IpPacket& ip, buf::Buffer& pkt, bool unchecked) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(pkt.Bytes().data()) + ip.transport;
  const std::size_t n = ip.end - ip.transport;
  if (n < 8) return (void)stats_.malformed.fetch_add(1, std::memory_order_relaxed);
  const std::size_t ulen = Get16(p + 4);
  // The UDP length may be shorter than the IP payload; the bytes beyond it are cut off below.
  if (ulen < 8 || ulen > n) return (void)stats_.malformed.fetch_add(1, std::memory_order_relaxed);
  const std::uint16_t csum = Get16(p + 6);
  // A zero checksum means none was computed. IPv4 permits that, while for IPv6 it makes the
  // datagram malformed.
  if (!unchecked && (csum == 0 ? ip.src.v6 : Fold(PseudoSum(ip.src, ip.dst, kProtoUdp, ulen) + Sum(p, ulen)) != 0xffff))
    return (void)stats_.malformed.fetch_add(1, std::memory_order_relaxed);
  stats_.udpIn.fetch_add(1, std::memory_order_relaxed);
  UdpDatagram d;
  d.src = {ip.src, Get16(p)};
  d.dst = {ip.dst, Get16(p + 2)};
  pkt.Resize(pkt.Start() + ip.transport + 8, pkt.Start() + ip.transport + ulen);
  d.payload = std::move(pkt);
  // Skips the lock while no socket is bound. The acquire pairs with the release stores in
  // ListenUdp and Close.
  if (udpBound_.load(std::memory_order_acquire) > 0) {
    std::lock_guard lk(mu_);
    // Sockets are stored under their local endpoint with an empty remote. The raw pointer found
    // stays valid under mu_, as a socket takes itself out under the same lock.
    auto it = udp_.find(FlowKey{d.dst, {}});
    if (it != udp_.end()) return it->second->Deliver(b, std::move(d));
  }
  if (handler_) handler_->NewUdp(std::move(d));
  else stats_.udpDropped.fetch_add(1, std::memory_order_relaxed);
}

// Needs mu_ held, since it reads flows_ and udp_. Returns 0 when 256 random picks were taken,
// which callers report as an error.
std::uint16_t Stack::EphemeralPort(std::uint8_t proto, const Endpoint& local, const Endpoint& remote) const {
  // The dynamic range, tried at random so that ports are not guessable.
  for (int i = 0; i < 256; ++i) {
    Endpoint l = local;
    // Gives 49152 to 65535. A TCP port may serve several remotes at once; a UDP port is taken for
    // its local address as a whole.
    l.port = static_cast<std::uint16_t>(49152 + arc4random_uniform(16384));
    bool used = proto == kProtoTcp ? flows_.count(FlowKey{l, remote}) > 0 : udp_.count(FlowKey{l, {}}) > 0;
    if (!used) return l.port;
  }
  return 0;
}

// Answers echo requests and passes on too-big reports; other messages are ignored. It has no
// unchecked flag, so the checksum is verified whatever the reader said.
void Stack::IcmpInput(Batch& b, const IpPacket& ip, buf::Buffer& pkt) {
  auto* base = reinterpret_cast<std::uint8_t*>(pkt.Bytes().data());
  std::uint8_t* p = base + ip.transport;
  const std::size_t n = ip.end - ip.transport;
  if (n < 8 || IsMulticast(ip.dst)) return;
  const bool v6 = ip.proto == kProtoIcmp6;
  // Drops ICMP carried in the wrong IP version, as the pseudo-header and reply would not fit it.
  if (v6 != ip.src.v6) return;
  const bool tooBig = v6 ? p[0] == kIcmp6TooBig : (p[0] == kIcmpUnreachable && p[1] == kIcmpFragNeeded);
  if (!tooBig && ((v6 ? p[0] != 128 : p[0] != 8) || p[1] != 0)) return;
  std::uint32_t pseudo = v6 ? PseudoSum(ip.src, ip.dst, kProtoIcmp6, n) : 0;
  if (Fold(pseudo + Sum(p, n)) != 0xffff) return (void)stats_.malformed.fetch_add(1, std::memory_order_relaxed);
  if (tooBig) return TooBigInput(b, v6, std::span<const std::uint8_t>(p, n));
  // A handler that returns false takes the request over, and the stack sends no reply.
  if (handler_ && !handler_->EchoRequest(ip.src, ip.dst, std::span<const std::uint8_t>(p, n))) return;
  // The reply is the request turned round in its own buffer.
  pkt.Truncate(ip.end);
  // The pointers are taken again after the buffer was changed.
  base = reinterpret_cast<std::uint8_t*>(pkt.Bytes().data());
  p = base + ip.transport;
  const std::size_t iph = IpHeaderLen(v6);
  if (ip.transport != iph) {
    // Options and extension headers are not echoed: the message moves up
    // behind a plain header.
    std::memmove(base + iph, p, n);
    pkt.Truncate(iph + n);
    p = base + iph;
  }
  // The addresses swap. Their sum does not depend on order, so the pseudo computed for the request
  // still holds for the reply.
  WriteIpHeader(base, ip.dst, ip.src, ip.proto, n, 64);
  p[0] = v6 ? 129 : 0;
  p[2] = p[3] = 0;
  Put16(p + 2, static_cast<std::uint16_t>(~Fold(pseudo + Sum(p, n))));
  stats_.echoAnswered.fetch_add(1, std::memory_order_relaxed);
  stats_.packetsOut.fetch_add(1, std::memory_order_relaxed);
  Emit(std::move(pkt));
}

// m is the whole ICMP message; IcmpInput has made sure of its first 8 bytes. The reported MTU
// takes 32 bits in ICMPv6 and 16 in ICMP.
void Stack::TooBigInput(Batch& b, bool v6, std::span<const std::uint8_t> m) {
  const std::size_t mtu = v6 ? Get32(m.data() + 4) : Get16(m.data() + 6);
  // The quoted packet: one of our segments, its header and at least the
  // ports and sequence number.
  std::span<const std::uint8_t> q = m.subspan(8);
  // An MTU of 0 carries no usable size. For IPv4 at least 20 + 8 = 28 quoted bytes are needed, for
  // IPv6 48.
  if (mtu == 0 || q.size() < IpHeaderLen(v6) + 8 || (q[0] >> 4) != (v6 ? 6 : 4)) return;
  const std::size_t iph = v6 ? kIpv6Header : std::size_t(q[0] & 0x0f) * 4;
  if (iph < IpHeaderLen(v6) || q.size() < iph + 8 || q[v6 ? 6 : 9] != kProtoTcp) return;
  const IpAddr src = v6 ? IpAddr::V6(q.data() + 8) : IpAddr::V4(q.data() + 12);
  const IpAddr dst = v6 ? IpAddr::V6(q.data() + 24) : IpAddr::V4(q.data() + 16);
  const std::uint8_t* t = q.data() + iph;
  // No swap here, unlike in TcpInput: the quoted packet was sent by the stack, so its source is
  // the local side.
  const FlowKey key{{src, Get16(t)}, {dst, Get16(t + 2)}};
  std::lock_guard lk(mu_);
  if (closed_) return;
  auto it = flows_.find(key);
  if (it == flows_.end()) return;
  // Keeps the connection alive until the batch is flushed, after mu_ is gone.
  b.keep.push_back(it->second);
  it->second->OnTooBig(b, mtu, Get32(t + 4));
}

// Builds the headers in front of the payload and sends at once, without mu_ or the queue. The
// largest payload is 65535 - 28 = 65507 bytes for IPv4 and 65487 for IPv6.
Error Stack::WriteUdp(const Endpoint& from, const Endpoint& to, buf::Buffer payload) {
  if (from.ip.v6 != to.ip.v6) return Error::New("udp: address families differ");
  const std::size_t iph = IpHeaderLen(from.ip.v6);
  const std::size_t need = iph + 8;
  if (payload.Len() + need > 65535) return Error::New("udp: datagram too large");
  // Copies the payload only if the caller left too little room in front of it.
  if (payload.FrontHeadroom() < need) {
    buf::Buffer room = buf::NewSize(need + payload.Len());
    room.Resize(need, need);
    (void)room.Write(payload.Bytes());
    payload = std::move(room);
  }
  const std::size_t ulen = payload.Len() + 8;
  auto* o = reinterpret_cast<std::uint8_t*>(payload.ExtendHeader(need).data());
  WriteIpHeader(o, from.ip, to.ip, kProtoUdp, ulen);
  std::uint8_t* u = o + iph;
  Put16(u, from.port);
  Put16(u + 2, to.port);
  Put16(u + 4, static_cast<std::uint16_t>(ulen));
  Put16(u + 6, 0);
  std::uint16_t c = static_cast<std::uint16_t>(~Fold(PseudoSum(from.ip, to.ip, kProtoUdp, ulen) + Sum(u, ulen)));
  // A computed 0 is sent as 0xffff, its equal in one's complement, because 0 on the wire means no
  // checksum.
  Put16(u + 6, c == 0 ? 0xffff : c);
  stats_.packetsOut.fetch_add(1, std::memory_order_relaxed);
  Out(std::move(payload));
  return {};
}

// message starts at the ICMP type. Its checksum bytes are overwritten, which is why it must have
// at least 4; the upper limit keeps the length fields within 16 bits.
Error Stack::WriteIcmp(const IpAddr& from, const IpAddr& to, std::span<const std::uint8_t> message) {
  if (from.v6 != to.v6) return Error::New("icmp: address families differ");
  if (message.size() < 4 || message.size() > 65000) return Error::New("icmp: bad message size");
  const std::size_t iph = IpHeaderLen(from.v6);
  buf::Buffer pkt = buf::NewSize(iph + message.size());
  pkt.Extend(iph + message.size());
  auto* o = reinterpret_cast<std::uint8_t*>(pkt.Bytes().data());
  const std::uint8_t proto = from.v6 ? kProtoIcmp6 : kProtoIcmp;
  WriteIpHeader(o, from, to, proto, message.size());
  std::uint8_t* m = o + iph;
  std::memcpy(m, message.data(), message.size());
  m[2] = m[3] = 0;
  std::uint32_t pseudo = from.v6 ? PseudoSum(from, to, proto, message.size()) : 0;
  Put16(m + 2, static_cast<std::uint16_t>(~Fold(pseudo + Sum(m, message.size()))));
  stats_.packetsOut.fetch_add(1, std::memory_order_relaxed);
  Out(std::move(pkt));
  return {};
}

Task<errors::Result<std::shared_ptr<TcpConn>>> Stack::DialTcp(Endpoint local, Endpoint remote, TimePoint deadline) {
  return Dial(local, remote, deadline, nullptr);
}

Task<errors::Result<std::shared_ptr<TcpConn>>> Stack::DialTcp(Endpoint local, Endpoint remote, ContextPtr ctx) {
  return Dial(local, remote, TimePoint{}, std::move(ctx));
}

// Sends a SYN and waits until the connection leaves SYN-SENT, whether by an answer, the deadline,
// the end of ctx or Close. The flow is registered before the SYN is flushed, so a quick answer
// finds it.
Task<errors::Result<std::shared_ptr<TcpConn>>> Stack::Dial(Endpoint local, Endpoint remote, TimePoint deadline,
                                                            ContextPtr ctx) {
  using R = errors::Result<std::shared_ptr<TcpConn>>;
  if (local.ip.v6 != remote.ip.v6) co_return R(Error::New("tcp: address families differ"));
  const FlowKey key{local, remote};
  std::shared_ptr<TcpConn> c;
  Batch b;
  {
    std::lock_guard lk(mu_);
    if (closed_) co_return R(errors::NetClosed());
    FlowKey k = key;
    // Port 0 asks for a free one. A port the caller named is checked against the table just below.
    if (k.local.port == 0 && (k.local.port = EphemeralPort(kProtoTcp, k.local, k.remote)) == 0)
      co_return R(Error::New("tcp: no free local port"));
    if (flows_.count(k)) co_return R(Error::New("tcp: address already in use"));
    c = std::make_shared<TcpConn>(shared_from_this(), k);
    c->state_ = TcpState::SynSent;
    c->iss_ = arc4random();
    c->sndUna_ = c->iss_;
    c->SendSegment(b, c->iss_, 0, kSyn);
    c->sndNxt_ = c->sndMax_ = c->iss_ + 1;
    c->ArmRto(Clock::now());
    c->closeAt_ = deadline;  // in SYN-SENT: the connect deadline
    c->ArmTimer();
    flows_.emplace(k, c);
  }
  // Only now does the SYN leave, with mu_ released.
  Flush(b);
  Context::CallbackId stop = 0;
  if (ctx) {
    // The end of ctx gives up a dial still waiting for its answer.
    std::weak_ptr<TcpConn> weak = c;
    // Weak references, so a registered callback does not keep the connection or the stack alive.
    std::weak_ptr<Stack> self = shared_from_this();
    Context* cx = ctx.get();
    stop = ctx->AfterFunc([weak, self, cx] {
      auto st = self.lock();
      auto conn = weak.lock();
      if (!st || !conn) return;
      Batch cb;
      {
        std::lock_guard lk(st->mu_);
        // Once the dial has been answered, the end of ctx no longer touches the connection.
        if (conn->state_ == TcpState::SynSent) {
          conn->SendRst(cb);
          conn->Terminate(cb, cx->Err());
        }
      }
      st->Flush(cb);
    });
  }
  // Only trivially destructible captures: g++ 12 may destroy a temporary of
  // a co_await expression twice.
  TcpConn* cp = c.get();
  co_await net::detail::Suspend<int>([this, cp](std::function<void(int)> resume) {
    std::unique_lock lk(mu_);
    // The answer may have arrived since the flush. Testing the state and storing connector_ under
    // one lock means the wake-up cannot fall in between.
    if (cp->state_ != TcpState::SynSent) {
      lk.unlock();
      resume(0);
      return;
    }
    cp->connector_ = std::move(resume);
  });
  // Unregisters the callback, which is no longer of use once the dial is settled.
  if (ctx && stop) ctx->Stop(stop);
  std::lock_guard lk(mu_);
  if (c->state_ == TcpState::SynSent || c->state_ == TcpState::Closed)
    co_return R(c->err_ ? c->err_ : errors::ConnectionRefused());
  co_return R(c, {});
}

// Resets the TCP flows, shuts the UDP sockets and sends what is left. Later calls return at once,
// and closed_ makes new dials and listens fail.
void Stack::Close() {
  Batch b;
  {
    std::lock_guard lk(mu_);
    if (closed_) return;
    closed_ = true;
    // The walk uses a copy, so removing flows from flows_ while they terminate cannot upset it.
    std::vector<std::shared_ptr<TcpConn>> all;
    for (auto& [k, c] : flows_) all.push_back(c);
    for (auto& c : all) {
      c->SendRst(b);
      c->Terminate(b, errors::NetClosed());
    }
    flows_.clear();
    for (auto& [k, u] : udp_) u->Shut(b);
    udp_.clear();
    udpBound_.store(0, std::memory_order_release);
  }
  // Must come after mu_ is released and before the flush: with the output thread gone, it cannot
  // hold sending_ and make this Flush return with the resets unsent.
  StopOutputThread();
  Flush(b);
}

errors::Result<std::shared_ptr<UdpSocket>> Stack::ListenUdp(Endpoint local) {
  using R = errors::Result<std::shared_ptr<UdpSocket>>;
  std::lock_guard lk(mu_);
  if (closed_) return R(errors::NetClosed());
  if (local.port == 0 && (local.port = EphemeralPort(kProtoUdp, local, {})) == 0)
    return R(Error::New("udp: no free local port"));
  FlowKey k{local, {}};
  if (udp_.count(k)) return R(Error::New("udp: address already in use"));
  auto s = std::make_shared<UdpSocket>(shared_from_this(), local);
  // The table holds a plain pointer and the socket owns a reference to the stack, so there is no
  // cycle. The socket's Close removes the entry.
  udp_.emplace(k, s.get());
  udpBound_.store(udp_.size(), std::memory_order_release);
  return R(std::move(s), {});
}

UdpSocket::UdpSocket(std::shared_ptr<Stack> stack, const Endpoint& local)
    : stack_(std::move(stack)), local_(local), timer_(rt::CurrentIoContext()) {}

// Close locks mu_, so the last reference to a socket must not be dropped while that lock is held.
UdpSocket::~UdpSocket() { Close(); }

// Moves the waiting read into the batch, to be resumed after mu_ is released. There is one reader_
// slot, so one ReadFrom may wait at a time.
void UdpSocket::WakeReader(Batch& b) {
  if (!reader_) return;
  b.calls.push_back([w = std::move(reader_)] { w(0); });
  // A moved-from std::function has an unspecified value, so it is emptied explicitly.
  reader_ = nullptr;
}

void UdpSocket::Deliver(Batch& b, UdpDatagram d) {
  if (closed_) return;
  // A full queue drops the new datagram and keeps the older ones.
  if (queue_.size() >= stack_->opts_.udpQueue) {
    stack_->stats_.udpDropped.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  queue_.push_back(std::move(d));
  WakeReader(b);
}

// Shared by the socket's Close and the stack's, both holding mu_. Unread datagrams are discarded,
// and a waiting read wakes to find closed_ set.
void UdpSocket::Shut(Batch& b) {
  closed_ = true;
  queue_.clear();
  timer_.cancel();
  WakeReader(b);
}

void UdpSocket::Close() {
  Batch b;
  {
    std::lock_guard lk(stack_->mu_);
    if (closed_) return;
    auto it = stack_->udp_.find(FlowKey{local_, {}});
    // Erases the entry only if it is this socket's own.
    if (it != stack_->udp_.end() && it->second == this) {
      stack_->udp_.erase(it);
      stack_->udpBound_.store(stack_->udp_.size(), std::memory_order_release);
    }
    Shut(b);
  }
  stack_->Flush(b);
}

// Takes queued data first, then reports closing, then the deadline. A wake-up does not say its
// cause, so the loop checks all three again.
Task<net::PacketReadResult> UdpSocket::ReadFrom(std::span<std::byte> p) {
  for (;;) {
    {
      std::lock_guard lk(stack_->mu_);
      if (!queue_.empty()) {
        UdpDatagram d = std::move(queue_.front());
        queue_.pop_front();
        // A datagram longer than p is cut and the rest lost: 1500 bytes read into 512 return 512.
        std::size_t n = std::min(p.size(), d.payload.Len());
        std::memcpy(p.data(), d.payload.Bytes().data(), n);
        co_return net::PacketReadResult{n, net::Addr::Udp(d.src.ip.ToAsio(), d.src.port), {}};
      }
      if (closed_) co_return net::PacketReadResult{0, {}, errors::NetClosed()};
      if (readAt_ != TimePoint{} && Clock::now() >= readAt_)
        co_return net::PacketReadResult{0, {}, errors::DeadlineExceeded()};
    }
    co_await net::detail::Suspend<int>([this](std::function<void(int)> resume) {
      std::unique_lock lk(stack_->mu_);
      // Repeated under the lock that also stores reader_; a datagram delivered since the first
      // check would otherwise leave the read asleep.
      if (!queue_.empty() || closed_ || (readAt_ != TimePoint{} && Clock::now() >= readAt_)) {
        lk.unlock();
        resume(0);
        return;
      }
      reader_ = std::move(resume);
      if (readAt_ != TimePoint{}) {
        timer_.expires_at(readAt_);
        std::weak_ptr<net::PacketConn> weak = weak_from_this();
        timer_.async_wait([weak](const boost::system::error_code& ec) {
          if (ec) return;
          auto self = std::static_pointer_cast<UdpSocket>(weak.lock());
          if (!self) return;
          Batch b;
          {
            std::lock_guard lk(self->stack_->mu_);
            // The deadline may have moved since the timer was set, so it is compared again before
            // waking the reader.
            if (self->readAt_ != TimePoint{} && Clock::now() >= self->readAt_) self->WakeReader(b);
          }
          self->stack_->Flush(b);
        });
      }
    });
  }
}

// Does not wait, so the write deadline is only compared once before sending. The datagram goes out
// whole or fails.
Task<IoResult> UdpSocket::WriteTo(std::span<const std::byte> p, const net::Addr& to) {
  if (!to.IsIp()) co_return IoResult{0, Error::New("udp: destination is not an ip address")};
  Endpoint dst{IpAddr::From(to.IpAddr()), to.Port()};
  {
    std::lock_guard lk(stack_->mu_);
    if (closed_) co_return IoResult{0, errors::NetClosed()};
    if (writeAt_ != TimePoint{} && Clock::now() >= writeAt_) co_return IoResult{0, errors::DeadlineExceeded()};
  }
  buf::Buffer b = buf::NewSize(kHeadroom + p.size());
  // Leaves 100 bytes in front, more than the 48 WriteUdp needs at most, so it does not copy again.
  b.Resize(kHeadroom, kHeadroom);
  (void)b.Write(p);
  if (Error e = stack_->WriteUdp(local_, dst, std::move(b))) co_return IoResult{0, e};
  co_return IoResult{p.size(), {}};
}

net::Addr UdpSocket::LocalAddr() const { return net::Addr::Udp(local_.ip.ToAsio(), local_.port); }

// TimePoint{} removes the deadline. One already past makes the woken read fail with
// DeadlineExceeded unless data is queued.
Error UdpSocket::SetReadDeadline(TimePoint t) {
  Batch b;
  {
    std::lock_guard lk(stack_->mu_);
    readAt_ = t;
    if (reader_) {
      // The waiting read looks again and parks with the new deadline.
      timer_.cancel();
      WakeReader(b);
    }
  }
  stack_->Flush(b);
  return {};
}

// Affects later WriteTo calls; there is no waiting write to wake.
Error UdpSocket::SetWriteDeadline(TimePoint t) {
  std::lock_guard lk(stack_->mu_);
  writeAt_ = t;
  return {};
}

}  // namespace ostrel::transport::netstack
