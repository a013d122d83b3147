// The connection's packets out: what is due, the frames, the packet header
// and protection, and the datagram that carries them.
#include <algorithm>

#include "core/kernel/transport/quic/connection.hpp"

namespace ostrel::transport::quic {

using congestion::ByteCount;

namespace {
// Packets one key may seal before it is worn out (RFC 9001 6.6; AES-GCM,
// while ChaCha20-Poly1305 can seal more packets than a connection sends).
std::uint64_t ConfidentialityLimit(Suite s) { return s == Suite::Chacha20Poly1305 ? UINT64_MAX : 1ull << 23; }
}  // namespace

// The order of the tests matters: a pending reset is still due although the stream is already
// reset, and once it is written nothing else goes out. Retransmissions come before the limit
// checks because their bytes were counted when first sent.
bool Connection::StreamHasSendable(std::uint64_t, const SendStream& s) const {
  if (s.resetPending) return true;
  if (s.reset) return false;
  if (!s.retx.empty() || s.finRetx) return true;
  // A FIN without new data needs no flow control credit, so it is sendable even when both limits
  // are used up.
  if (s.finWritten && !s.finSent && s.next == s.written) return true;
  if (s.next < s.written && s.next < s.maxData && sentData_ < peerMaxData_) return true;
  return false;
}

// Everything here is written in the Application space alone. maxStreamDataQueue_ holds streams
// waiting for STOP_SENDING as well as those waiting for MAX_STREAM_DATA. A new kind of pending
// frame has to be added here too, or it waits until something else causes a packet.
bool Connection::HasControlToSend() const {
  return handshakeDoneSend_ || maxDataPending_ || maxStreamsBidiPending_ || maxStreamsUniPending_ || pingPending_ ||
         !peerIds_.retireQueue().empty() || !dgramOut_.empty() || !maxStreamDataQueue_.empty() ||
         !localIds_.toAnnounce().empty();
}

// BuildDatagram asks this for each space before it builds. NextTimer asks twice, with and without
// congestionOk: if the answers differ, it is the controller that holds data back, and its send
// time becomes a timer.
bool Connection::HasToSend(PnSpace space, bool congestionOk, Time now) const {
  const Space& sp = spaces_[space];
  if (sp.discarded) return false;
  bool ackDue = sp.acks.AckDue(now);
  // Probes come before the congestion check, so a probe timeout can send even with a full window.
  // BuildPacket makes the same exception when it is called with onlyAck.
  if (sp.sent.probes() > 0) return true;
  // ACKs are not congestion controlled (RFC 9002 7).
  if (!congestionOk) return ackDue;
  if (ackDue) return true;
  if (!sp.cryptoOut.retx.empty() || sp.cryptoOut.next < sp.cryptoOut.data.size()) return true;
  if (space != PnSpace::Application) return false;
  if (HasControlToSend()) return true;
  // Being in sendQueue_ does not mean sendable: a stream blocked by flow control stays queued, so
  // each one is checked until one has something to send.
  for (std::uint64_t id : sendQueue_) {
    auto it = streams_.find(id);
    if (it != streams_.end() && it->second.send && StreamHasSendable(id, *it->second.send)) return true;
  }
  return false;
}

// Lost data first, then the FIN alone if that is all that is lost.
bool Connection::WriteStreamRetx(Writer& w, std::uint64_t id, SendStream& s, SentPacket& rec) {
  bool any = false;
  // Bytes below base were acknowledged and consumed from buf. Without this trim, lo - s.base below
  // would wrap around and index outside the buffer.
  s.retx.DropBelow(s.base);
  while (!s.retx.empty() && w.left() > 8) {
    auto [lo, hi] = *s.retx.ranges().begin();
    // The FIN rides on the range that reaches the end of the written data, which saves a separate
    // empty frame.
    bool fin = s.finWritten && hi == s.written;
    Bytes d(s.buf.data() + (lo - s.base), static_cast<std::size_t>(hi - lo));
    std::int64_t n = WriteStream(w, id, lo, d, fin);
    if (n < 0) break;
    s.retx.Remove(lo, lo + static_cast<std::uint64_t>(n));
    // WriteStream may take less than the range. With 1000 to 2400 lost and n = 900, 1900 to 2400
    // stays in retx, and the FIN does not count as sent because 900 is not 1400.
    bool sentFin = fin && static_cast<std::uint64_t>(n) == hi - lo;
    if (sentFin) s.finRetx = false;
    rec.retx.push_back({Retx::Stream, sentFin, id, lo, static_cast<std::uint64_t>(n)});
    any = true;
    rrCursor_ = id;
  }
  if (s.finRetx && s.retx.empty() && s.next == s.written && w.left() > 8) {
    if (WriteStream(w, id, s.written, {}, true) >= 0) {
      s.finRetx = false;
      rec.retx.push_back({Retx::Stream, true, id, s.written, 0});
      any = true;
    }
  }
  return any;
}

// New data, as far as the stream's and the connection's limits allow
// (RFC 9000 4.1).
bool Connection::WriteStreamNew(Writer& w, std::uint64_t id, SendStream& s, SentPacket& rec) {
  // Each subtraction is guarded because the values are unsigned. With next 1000, stream limit
  // 5000, written 1600 and 400 bytes of connection credit left, avail is 400; fin stays false
  // since 1400 is not 1600.
  std::uint64_t allowed = std::min(s.maxData > s.next ? s.maxData - s.next : 0,
                                   peerMaxData_ > sentData_ ? peerMaxData_ - sentData_ : 0);
  std::uint64_t avail = std::min(allowed, s.written - s.next);
  if (!(avail > 0 || (s.finWritten && !s.finSent && s.next == s.written)) || w.left() <= 8) return false;
  bool fin = s.finWritten && s.next + avail == s.written;
  Bytes d(s.buf.data() + (s.next - s.base), static_cast<std::size_t>(avail));
  std::int64_t n = WriteStream(w, id, s.next, d, fin);
  if (n < 0) return false;
  bool sentFin = fin && static_cast<std::uint64_t>(n) == avail;
  rec.retx.push_back({Retx::Stream, sentFin, id, s.next, static_cast<std::uint64_t>(n)});
  s.next += static_cast<std::uint64_t>(n);
  // Only first transmissions use up connection credit; WriteStreamRetx leaves sentData_ alone, as
  // the peer counts an offset once.
  sentData_ += static_cast<std::uint64_t>(n);
  if (sentFin) s.finSent = true;
  rrCursor_ = id;
  return true;
}

bool Connection::WriteStreamFrames(Writer& w, SentPacket& rec) {
  bool any = false;
  if (sendQueue_.empty()) return false;
  // Round robin from the stream after the last one served.
  auto start = sendQueue_.upper_bound(rrCursor_);
  // The ids are copied because the loop erases from sendQueue_ as it goes. With streams 0, 4 and 8
  // queued and the cursor at 4, the order is 8, 0, 4. streamOrder_ is a member, so its storage is
  // reused between packets.
  std::vector<std::uint64_t>& order = streamOrder_;
  order.assign(start, sendQueue_.end());
  order.insert(order.end(), sendQueue_.begin(), start);
  for (std::uint64_t id : order) {
    if (w.left() < 8) break;
    auto it = streams_.find(id);
    if (it == streams_.end() || !it->second.send) {
      sendQueue_.erase(id);
      continue;
    }
    SendStream& s = *it->second.send;
    if (s.resetPending) {
      // s.next is the final size told to the peer: the end of what was sent, not of what was
      // written. If the frame does not fit, resetPending stays set for the next packet.
      if (!WriteResetStream(w, id, s.resetCode, s.next)) break;
      s.resetPending = false;
      rec.retx.push_back({Retx::ResetStream, false, id, 0, 0});
      any = true;
    }
    // A reset stream sends no more data and leaves the queue. If the RESET_STREAM is lost, OnLost
    // sets resetPending and queues the stream again.
    if (s.reset) {
      sendQueue_.erase(id);
      continue;
    }
    any |= WriteStreamRetx(w, id, s, rec);
    any |= WriteStreamNew(w, id, s, rec);
    // A stream with unsent bytes is kept even when flow control blocks it, hence the test of next
    // against written besides StreamHasSendable.
    if (!StreamHasSendable(id, s) && s.next == s.written && s.retx.empty()) sendQueue_.erase(id);
  }
  return any;
}

// Returns the offsets of the Length field and of the packet number, which Seal needs to patch and
// protect the header. An offset of 0 for Length means a short header; in a long header the field
// cannot be at 0, because the first byte is there.
std::pair<std::size_t, std::size_t> Connection::WriteHeader(Writer& w, PnSpace space, bool zeroRtt, std::uint64_t pn,
                                                           std::size_t pnLen) {
  std::size_t lenPos = 0;
  const ConnectionId& dcid = peerIds_.current();
  if (space != PnSpace::Application || zeroRtt) {
    // Long header (RFC 9000 17.2): Initial 0, 0-RTT 1, Handshake 2.
    std::uint8_t type = space == PnSpace::Initial ? 0 : space == PnSpace::Handshake ? 2 : 1;
    // The low two bits hold the packet number length less one. A Handshake packet with a 2-byte
    // number starts with 0xc0 | 0x20 | 0x01 = 0xe1.
    w.U8(static_cast<std::uint8_t>(0xc0 | (type << 4) | (pnLen - 1)));
    w.UInt(kVersion1, 4);
    w.U8(dcid.len);
    w.Put(dcid.bytes());
    const ConnectionId& scid = localIds_.first();
    w.U8(scid.len);
    w.Put(scid.bytes());
    if (space == PnSpace::Initial) {
      w.Varint(role_ == Role::Client ? token_.size() : 0);
      if (role_ == Role::Client) w.Put(token_);
    }
    lenPos = w.size();
    // The payload size is not known yet, so two bytes are reserved and Seal fills them in. The
    // two-byte form is forced so that the header does not change size afterwards.
    w.VarintN(0, 2);
  } else {
    w.U8(static_cast<std::uint8_t>(0x40 | (txPhase_ ? 0x04 : 0) | (pnLen - 1)));
    w.Put(dcid.bytes());
  }
  std::size_t pnPos = w.size();
  w.UInt(pn, pnLen);
  return {lenPos, pnPos};
}

// Works in place: out already holds the header and the plain payload, with room for the tag behind
// them. hdrLen includes the packet number. Returns the whole packet size, or 0 if sealing failed.
std::size_t Connection::Seal(const PacketKey& key, MutBytes out, std::uint64_t pn, std::size_t pnLen,
                             std::size_t hdrLen, std::size_t payloadLen, std::size_t lenPos, std::size_t pnPos) {
  std::size_t total = hdrLen + payloadLen + kTagLen;
  // Length counts what follows it: packet number, payload and tag. It must be filled in before
  // sealing, since the header is authenticated with the payload.
  if (lenPos) {
    Writer lw(out.subspan(lenPos, 2));
    lw.VarintN(pnLen + payloadLen + kTagLen, 2);
  }
  if (!key.Seal(pn, Bytes(out.data(), hdrLen), out.subspan(hdrLen, payloadLen), out.data() + hdrLen + payloadLen))
    return 0;
  // This has to come last: the mask is made from a sample of the ciphertext, and it changes header
  // bytes that the AEAD has just authenticated.
  ProtectHeader(key, out.first(total), pnPos, pnLen);
  return total;
}

void Connection::WriteControlFrames(Writer& p, Building& b) {
  if (handshakeDoneSend_ && role_ == Role::Server && WriteSimple(p, FrameType::HandshakeDone)) {
    handshakeDoneSend_ = false;
    b.rec.retx.push_back({Retx::HandshakeDone});
    b.eliciting = true;
  }
  auto& retire = peerIds_.retireQueue();
  while (!retire.empty() && WriteOne(p, FrameType::RetireConnectionId, retire.back())) {
    b.rec.retx.push_back({Retx::RetireCid, false, retire.back()});
    retire.pop_back();
    b.eliciting = true;
  }
  auto& announce = localIds_.toAnnounce();
  for (auto it = announce.begin(); it != announce.end();) {
    // An id that is no longer found has nothing to announce and is just dropped from the set. One
    // whose frame does not fit stays for a later packet.
    if (const LocalCids::Issued* c = localIds_.Find(*it)) {
      if (!WriteNewConnectionId(p, c->seq, 0, c->cid.bytes(), c->token)) break;
      b.rec.retx.push_back({Retx::NewCid, false, c->seq});
      b.eliciting = true;
    }
    it = announce.erase(it);
  }
}

void Connection::WriteFlowControlFrames(Writer& p, Building& b) {
  // The flag is cleared only once the frame is written. The record keeps the kind but not the
  // value, so after a loss the limit current at that time is sent, not the old one.
  auto one = [&](bool& pending, FrameType t, std::uint64_t v, Retx::Kind k) {
    if (pending && WriteOne(p, t, v)) {
      pending = false;
      b.rec.retx.push_back({k});
      b.eliciting = true;
    }
  };
  one(maxDataPending_, FrameType::MaxData, maxData_, Retx::MaxData);
  one(maxStreamsBidiPending_, FrameType::MaxStreamsBidi, localMaxBidi_, Retx::MaxStreamsBidi);
  one(maxStreamsUniPending_, FrameType::MaxStreamsUni, localMaxUni_, Retx::MaxStreamsUni);
  for (auto it = maxStreamDataQueue_.begin(); it != maxStreamDataQueue_.end();) {
    auto st = streams_.find(*it);
    if (st == streams_.end() || !st->second.recv) {
      it = maxStreamDataQueue_.erase(it);
      continue;
    }
    auto& rs = *st->second.recv;
    // The two frames of a stream are tracked apart: if STOP_SENDING fits but MAX_STREAM_DATA does
    // not, the entry stays queued and only the second frame is still due.
    if (rs.stopPending) {
      if (!WriteTwo(p, FrameType::StopSending, *it, rs.stopCode)) break;
      rs.stopPending = false;
      b.rec.retx.push_back({Retx::StopSending, false, *it});
      b.eliciting = true;
    }
    if (rs.maxDataPending && !rs.Done()) {
      if (!WriteTwo(p, FrameType::MaxStreamData, *it, rs.maxData)) break;
      b.rec.retx.push_back({Retx::MaxStreamData, false, *it});
      b.eliciting = true;
    }
    rs.maxDataPending = false;
    it = maxStreamDataQueue_.erase(it);
  }
}

// Handshake data: retransmissions first.
void Connection::WriteCryptoFrames(Writer& p, PnSpace space, Building& b) {
  CryptoSend& co = spaces_[space].cryptoOut;
  auto put = [&](std::uint64_t lo, std::uint64_t hi) -> std::uint64_t {
    // Leaves room for the type byte, the offset and a two-byte length: with 100 bytes left at
    // offset 0, 100 - 1 - 1 - 2 = 96 bytes of data. The callers require more than 16 bytes left,
    // so even an 8-byte offset, 11 bytes in total, cannot make this wrap.
    std::size_t room = p.left() - 1 - VarintLen(lo) - 2;
    std::uint64_t n = std::min<std::uint64_t>(hi - lo, room);
    if (!WriteCrypto(p, lo, Bytes(co.data.data() + lo, static_cast<std::size_t>(n)))) return 0;
    // For Crypto records the id field carries the packet number space, which OnLost casts back to
    // find the right buffer.
    b.rec.retx.push_back({Retx::Crypto, false, static_cast<std::uint64_t>(space), lo, n});
    b.eliciting = true;
    return n;
  };
  while (!co.retx.empty() && p.left() > 16) {
    auto [lo, hi] = *co.retx.ranges().begin();
    std::uint64_t n = put(lo, hi);
    if (!n) break;
    co.retx.Remove(lo, lo + n);
  }
  while (co.next < co.data.size() && p.left() > 16) {
    std::uint64_t n = put(co.next, co.data.size());
    if (!n) break;
    co.next += n;
  }
}

void Connection::WriteDataFrames(Writer& p, Building& b) {
  while (!dgramOut_.empty()) {
    auto& d = dgramOut_.front();
    if (!WriteDatagram(p, d)) {
      if (p.size() == 0) dgramOut_.pop_front();  // can never fit
      break;
    }
    // No retx record is kept, so a lost datagram is not sent again.
    dgramOut_.pop_front();
    b.eliciting = true;
  }
  if (WriteStreamFrames(p, b.rec)) b.eliciting = true;
  // A PING is needed only if nothing else in the packet asks for an acknowledgement. Any such
  // frame serves the same purpose, so the next line clears the request either way.
  if (pingPending_ && !b.eliciting && WriteSimple(p, FrameType::Ping)) b.eliciting = true;
  if (b.eliciting) pingPending_ = false;
}

void Connection::OnPacketSent(PnSpace space, std::uint64_t pn, Building& b, std::size_t total, Time now) {
  Space& sp = spaces_[space];
  ++stats_.packetsSent;
  SentPacket& rec = b.rec;
  if (sendEcn_ == kEct0) {
    rec.ect0 = true;
    ecn_.OnSentMarked(space);
  }
  rec.time = now;
  rec.size = static_cast<std::uint32_t>(total);
  rec.ackEliciting = b.eliciting;
  rec.inFlight = b.eliciting;
  // Packet numbers repeat across the three spaces, so the congestion controller gets its own
  // single sequence, in sending order.
  rec.ccPn = ccPn_++;
  if (b.eliciting) {
    bytesInFlight_ += static_cast<ByteCount>(total);
    // Only the first ack-eliciting packet while this is zero moves lastActivity_. Otherwise
    // repeated probes to a silent peer would keep pushing the idle deadline away.
    if (!lastAckElicitingSentAfterRecv_) {
      lastAckElicitingSentAfterRecv_ = now;
      lastActivity_ = std::max(lastActivity_, now);
    }
  }
  // bytesInFlight_ already includes this packet here. The record is moved away below, so the
  // caller must not read b.rec afterwards.
  cc_->OnPacketSent(now, bytesInFlight_, rec.ccPn, static_cast<ByteCount>(total), b.eliciting);
  // Only ack-eliciting packets are tracked: an ACK alone is never resent.
  if (b.eliciting) sp.sent.OnSent(pn, std::move(rec));
}

std::size_t Connection::BuildPacket(PnSpace space, MutBytes out, Time now, std::size_t minSize, bool onlyAck,
                                    bool& ackEliciting, bool zeroRtt) {
  Space& sp = spaces_[space];
  const PacketKey& key = zeroRtt ? zeroRttTx_ : sp.tx;
  if (!key.valid() || out.size() < 64) return 0;
  bool app = space == PnSpace::Application;
  // The number is only looked at here and taken by SkipPn after sealing, so a build that gives up
  // leaves no gap. 0-RTT and 1-RTT packets share the Application space and thus its numbers.
  std::uint64_t pn = sp.sent.nextPn();
  std::size_t pnLen = PacketNumberLen(pn, sp.sent.largestAcked());
  Writer w(out);
  bool isLong = !app || zeroRtt;
  auto [lenPos, pnPos] = WriteHeader(w, space, zeroRtt, pn, pnLen);
  if (!w.ok()) return 0;
  std::size_t hdrLen = w.size();
  std::size_t cap = out.size() - hdrLen - kTagLen;
  // 16383 is the largest value a two-byte varint holds, and Length must cover packet number,
  // payload and tag.
  if (isLong) cap = std::min<std::size_t>(cap, 16383 - pnLen - kTagLen);
  Writer p(out.subspan(hdrLen, cap));
  Building b;
  // 0-RTT packets carry no ACK (RFC 9000 17.2.3).
  if (sp.acks.Pending() && !zeroRtt) b.rec.largestAckInside = sp.acks.Write(p, now, app);
  bool probing = sp.sent.probes() > 0;
  if (!onlyAck || probing) {
    if (app && !zeroRtt) WriteControlFrames(p, b);
    if (app) WriteFlowControlFrames(p, b);
    if (!zeroRtt) WriteCryptoFrames(p, space, b);
    if (app) WriteDataFrames(p, b);
    if (probing && !b.eliciting && WriteSimple(p, FrameType::Ping)) b.eliciting = true;
    // A packet on trial tells about the marks only once acknowledged: an
    // ACK alone (a receiver's usual packet) gets a PING.
    if (sendEcn_ == kEct0 && ecn_.state() == EcnState::Testing && !b.eliciting && WriteSimple(p, FrameType::Ping))
      b.eliciting = true;
  }
  if (p.size() == 0) return 0;
  // The header-protection sample needs 4 bytes after the packet number start.
  std::size_t need = pnLen + p.size() < 4 ? 4 - pnLen - p.size() : 0;
  std::size_t total = hdrLen + p.size() + need + kTagLen;
  // A lone PING with a 1-byte packet number has need = 4 - 1 - 1 = 2. With minSize 1200 and a
  // total of 300, up to 900 more bytes are added, as far as there is room. Zero bytes are PADDING
  // frames, so they can follow any payload.
  if (minSize > total) need += std::min(minSize - total, p.left() - need);
  p.Zeros(need);
  total = Seal(key, out, pn, pnLen, hdrLen, p.size(), isLong ? lenPos : 0, pnPos);
  // Counts use of the current 1-RTT key for MaybeUpdateKey; 0-RTT packets are sealed with another
  // key.
  if (app && !zeroRtt) ++phasePackets_;
  if (!total) return 0;
  sp.sent.SkipPn();
  OnPacketSent(space, pn, b, total, now);
  ackEliciting |= b.eliciting;
  return total;
}

// Puts one close packet for each usable space into the same datagram, because during the handshake
// the peer may not yet have the keys for the later ones. These packets skip OnPacketSent, so they
// are neither tracked for loss nor counted in flight.
bool Connection::BuildClose(MutBytes out, std::size_t& total) {
  for (PnSpace space : kPnSpaces) {
    Space& sp = spaces_[space];
    if (sp.discarded || !sp.tx.valid()) continue;
    bool app = space == PnSpace::Application;
    // With the handshake done and 1-RTT keys at hand, the Application packet alone is enough.
    if (!app && spaces_[PnSpace::Application].tx.valid() && handshakeDone_) continue;
    MutBytes o = out.subspan(total);
    std::size_t pnLen = 4;
    std::uint64_t pn = sp.sent.TakePn();
    Writer w(o);
    auto [lenPos, pnPos] = WriteHeader(w, space, false, pn, pnLen);
    std::size_t hdrLen = w.size();
    if (!w.ok() || o.size() < hdrLen + kTagLen + 32) break;
    Writer p(o.subspan(hdrLen, std::min<std::size_t>(o.size() - hdrLen - kTagLen, 1000)));
    // An application close is not told in Initial or Handshake packets: it
    // could reveal to an observer what the application does (RFC 9000 10.2.3).
    if (closeIsApp_ && !app)
      WriteClose(p, false, kApplicationError, 0, "");
    else
      WriteClose(p, closeIsApp_ && app, closeCode_, 0, closeReason_.substr(0, 256));
    std::size_t len = p.size();
    if (len < 4) {
      p.Zeros(4 - len);
      len = 4;
    }
    total += Seal(sp.tx, o, pn, pnLen, hdrLen, len, app ? 0 : lenPos, pnPos);
  }
  return total > 0;
}

std::size_t Connection::BuildDatagram(MutBytes out, Time now, bool ccOk) {
  PerSpace<bool> has;
  for (PnSpace s : kPnSpaces) has[s] = HasToSend(s, ccOk, now);
  auto& appSpace = spaces_[PnSpace::Application];
  bool zeroRtt = role_ == Role::Client && !appSpace.tx.valid() && zeroRttTx_.valid();
  if (!appSpace.tx.valid() && !zeroRtt) has[PnSpace::Application] = false;
  // In 0-RTT a packet is built only when streams are queued; other Application work waits for the
  // 1-RTT keys or goes along with stream data.
  if (zeroRtt) has[PnSpace::Application] = has[PnSpace::Application] && !sendQueue_.empty();
  std::size_t total = 0;
  bool ackEliciting = false;
  bool initialSent = false;
  for (std::size_t i = 0; i < kPnSpaces.size(); ++i) {
    PnSpace space = kPnSpaces[i];
    if (!has[space]) continue;
    if (space != PnSpace::Application && !spaces_[space].tx.valid()) continue;
    bool last = true;
    // Padding goes into the last packet of the datagram, so it is decided from the spaces still to
    // come. If 300 bytes are already written, the last packet is asked for kMinInitialSize - 300.
    for (std::size_t j = i + 1; j < kPnSpaces.size(); ++j) last &= !has[kPnSpaces[j]];
    // A datagram with an Initial is padded to 1200 bytes (RFC 9000 14.1).
    std::size_t minSize = 0;
    bool needPad = initialSent || space == PnSpace::Initial;
    if (needPad && last && (role_ == Role::Client || ackEliciting || space == PnSpace::Initial))
      minSize = total < kMinInitialSize ? kMinInitialSize - total : 0;
    bool elic = false;
    std::size_t n = BuildPacket(space, out.subspan(total), now, minSize, !ccOk, elic,
                                space == PnSpace::Application && zeroRtt);
    ackEliciting |= elic;
    if (space == PnSpace::Initial && n) initialSent = true;
    total += n;
    // The client's first Handshake packet ends its Initial space (RFC 9001 4.9.1).
    if (role_ == Role::Client && space == PnSpace::Handshake && n && !spaces_[PnSpace::Initial].discarded)
      DiscardSpace(PnSpace::Initial);
  }
  return total;
}

// Builds at most one datagram per call and returns 0 when nothing is due. A close comes first,
// then a path probe, an MTU probe and ordinary packets.
std::size_t Connection::Send(MutBytes out, Time now) {
  if (state_ == State::Closed || state_ == State::Draining) return 0;
  std::size_t limit = std::min(out.size(), std::max(maxDatagramSize_, kMinInitialSize));
  if (role_ == Role::Server && !addressValidated_) {
    // The anti-amplification limit (RFC 9000 8.1).
    std::uint64_t budget = 3 * bytesReceivedUnvalidated_;
    if (bytesSentUnvalidated_ >= budget) return 0;
    // With 1200 bytes received the budget is 3600; after 3000 sent, this datagram may have 600.
    limit = std::min<std::uint64_t>(limit, budget - bytesSentUnvalidated_);
  }
  std::size_t total = 0;
  // Cleared first so that close packets and path probes go unmarked; OnPacketSent reads this field
  // to record the mark, so it must be set before packets are built.
  sendEcn_ = 0;
  if (state_ == State::Closing) {
    // One close datagram goes out for each time closeSend_ is set, not one per call.
    if (!closeSend_) return 0;
    closeSend_ = false;
    BuildClose(out.first(limit), total);
    stats_.bytesSent += total;
    return total;
  }
  MaybeUpdateKey(now);
  if (std::size_t n = BuildPathProbe(out, now)) {
    lastSend_ = now;
    stats_.bytesSent += n;
    return n;
  }
  sendPath_ = paths_.current();
  sendEcn_ = ecn_.Marks(handshakeConfirmed_) ? kEct0 : 0;
  // False does not end the call: BuildDatagram can still send ACKs and timeout probes.
  bool ccOk = cc_->CanSend(bytesInFlight_) && cc_->HasPacingBudget(now);
  if (ccOk && addressValidated_) {
    if (std::size_t probe = MaybeProbeMtu(out, now)) {
      lastSend_ = now;
      stats_.bytesSent += probe;
      return probe;
    }
  }
  total = BuildDatagram(out.first(limit), now, ccOk);
  if (total == 0) return 0;
  lastSend_ = now;
  stats_.bytesSent += total;
  if (!addressValidated_) bytesSentUnvalidated_ += total;
  return total;
}

std::size_t Connection::MaybeProbeMtu(MutBytes out, Time now) {
  auto& app = spaces_[PnSpace::Application];
  if (!handshakeConfirmed_ || mtuProbeInFlight_ || !app.tx.valid()) return 0;
  std::size_t cap = std::min<std::size_t>(cfg_.maxPacketSize, peerParams_ ? peerParams_->maxUdpPayloadSize : 1200);
  std::erase_if(mtuSteps_, [&](std::size_t s) { return s <= maxDatagramSize_ || s > cap || s > out.size(); });
  if (mtuSteps_.empty()) return 0;
  std::size_t size = mtuSteps_.front();
  // Makes sure the packet is ack-eliciting even without data. Otherwise it would not enter the
  // sent ledger, and neither its arrival nor its loss could be told.
  pingPending_ = true;
  bool elic = false;
  std::size_t n = BuildPacket(PnSpace::Application, out.first(size), now, size, false, elic, false);
  SentPacket* sent = app.sent.Find(app.sent.nextPn() - 1);
  if (n && sent) {
    // The mark makes DetectLost spare the congestion controller and lets OnAcked raise
    // maxDatagramSize_. Both remove the size from mtuSteps_, so it is not tried again.
    sent->mtuProbe = static_cast<std::uint32_t>(size);
    mtuProbeInFlight_ = true;
  }
  return n;
}

// The packet takes a number but is not put in the sent ledger: probes are repeated by the path
// manager's own timer, not by loss recovery.
std::size_t Connection::BuildPathProbe(MutBytes out, Time now) {
  Space& sp = spaces_[PnSpace::Application];
  if (!sp.tx.valid() || !handshakeDone_) return 0;
  auto path = paths_.NextProbePath(now);
  if (!path) return 0;
  std::size_t limit = std::min<std::size_t>(out.size(), std::max(maxDatagramSize_, kMinInitialSize));
  PathManager::Probe* probe = paths_.probe();
  bool limited = role_ == Role::Server && probe && probe->path == *path && *path != paths_.current();
  if (limited) {
    // Three times what came from an address not yet validated (RFC 9000 8.2.1, 9.3.1).
    std::uint64_t budget = 3 * probe->rx;
    // Stops when 64 bytes or fewer remain. With 100 bytes received the budget is 300, so at 236
    // sent it waits; moving nextSend to the deadline keeps NextTimer from firing again at once.
    if (probe->tx + 64 >= budget) {
      probe->nextSend = probe->deadline;  // until more comes from there
      return 0;
    }
    limit = std::min<std::uint64_t>(limit, budget - probe->tx);
  }
  std::uint64_t pn = sp.sent.nextPn();
  std::size_t pnLen = PacketNumberLen(pn, sp.sent.largestAcked());
  Writer w(out.first(limit));
  auto [lenPos, pnPos] = WriteHeader(w, PnSpace::Application, false, pn, pnLen);
  if (!w.ok() || w.size() + kTagLen + 30 > limit) return 0;
  std::size_t hdrLen = w.size();
  Writer p(out.subspan(hdrLen, limit - hdrLen - kTagLen));
  paths_.WriteFrames(p, *path, now, Pto(true));
  // Padded to the smallest size a path must carry, where the budget allows:
  // that also shows the path takes it (RFC 9000 8.2.1).
  while (hdrLen + p.size() + kTagLen < std::min(limit, kMinInitialSize)) p.U8(0);
  std::size_t n = Seal(sp.tx, out, pn, pnLen, hdrLen, p.size(), 0, pnPos);
  if (!n) return 0;
  sp.sent.SkipPn();
  ++phasePackets_;
  ++stats_.packetsSent;
  if (limited) probe->tx += n;
  sendPath_ = *path;
  return n;
}

// --- key update --------------------------------------------------------------

// RFC 9001 6.1: the next key phase, once the current one is confirmed.
bool Connection::InitiateKeyUpdate() {
  auto& app = spaces_[PnSpace::Application];
  if (!handshakeConfirmed_ || keyUpdatePending_ || !nextTx_.valid()) return false;
  // The key for the following phase is derived from the one just installed, so the move must come
  // first. OnAck clears keyUpdatePending_ once an Application ACK finds both phases equal, which
  // then permits another update.
  app.tx = std::move(nextTx_);
  nextTx_ = app.tx.Next();
  txPhase_ = !txPhase_;
  keyUpdatePending_ = true;
  phasePackets_ = 0;
  return true;
}

void Connection::MaybeUpdateKey(Time now) {
  const PacketKey& tx = spaces_[PnSpace::Application].tx;
  if (!tx.valid()) return;
  // With the AES limit of 8388608, an update is tried from 8387584 packets on, 1024 early. A
  // configured limit of 1024 or less has no such margin: with 100, it is tried at 100.
  std::uint64_t limit = cfg_.keyUpdatePackets ? cfg_.keyUpdatePackets : ConfidentialityLimit(tx.suite());
  // Below the limit with room for the packets in flight of the last update.
  if (phasePackets_ + (limit > 1024 ? 1024 : 0) < limit || InitiateKeyUpdate()) return;
  // The last update is still unanswered; a worn-out key must not go on.
  if (phasePackets_ >= ConfidentialityLimit(tx.suite())) Close(false, kAeadLimitReached, "AEAD limit reached", now);
}

}  // namespace ostrel::transport::quic
