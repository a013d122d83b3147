// The connection's streams (RFC 9000 2-4) and datagrams (RFC 9221).
#include <algorithm>
#include <cstring>

#include "core/kernel/transport/quic/connection.hpp"

namespace ostrel::transport::quic {

// Returns false when the reset itself breaks a limit and the connection has been failed. A stream
// that is already forgotten, or that has no receiving half, is ignored.
bool Connection::OnResetStream(const Frame& f, Time now) {
  Stream* s = GetOrOpenPeerStream(f.id, false);
  if (!s || !s->recv) return true;
  auto& rs = *s->recv;
  // The final size may not move, nor fall below the data (RFC 9000 4.5).
  if ((rs.finalSize && *rs.finalSize != f.offset) || f.offset < rs.highest) {
    Fail(CloseInfo::Kind::LocalTransport, kFinalSizeError, "reset below the data", now);
    return false;
  }
  if (f.offset > rs.maxData) {
    Fail(CloseInfo::Kind::LocalTransport, kFlowControlError, "reset beyond the limit", now);
    return false;
  }
  // Bytes between the highest offset seen and the final size count as received though they will
  // not arrive, so both ends agree on the connection's total: with highest at 1000 and a final
  // size of 1500, recvData_ grows by 500.
  recvData_ += f.offset - rs.highest;
  consumedData_ += f.offset - rs.readOff;
  rs.highest = f.offset;
  rs.finalSize = f.offset;
  rs.reset = true;
  rs.resetCode = f.value;
  // Unread bytes can go at once: StreamRead and OnStreamFrame both test reset before they touch
  // the buffer.
  rs.buf = ByteQueue{};
  QueueMaxData();
  // Comes last because it may erase the map entry that s and rs point into.
  MaybeRelease(f.id);
  return true;
}

// STOP_SENDING is answered with RESET_STREAM (RFC 9000 3.5).
void Connection::OnStopSending(const Frame& f) {
  // The frame concerns our sending half, hence forSend; for a stream the peer alone sends on, the
  // lookup fails the connection.
  Stream* s = GetOrOpenPeerStream(f.id, true);
  if (!s || !s->send) return;
  // Recorded even when the stream was reset before, so that StreamStopped can tell a blocked
  // writer why it must end.
  s->send->stopCode = f.value;
  // Once the peer has acknowledged the FIN it has everything, and there is nothing left to abort.
  if (!s->send->reset && !s->send->finAcked) {
    s->send->reset = true;
    s->send->resetPending = true;
    s->send->resetCode = f.value;
    // Lost ranges need no resending once the stream is reset.
    s->send->retx.Clear();
    sendQueue_.insert(f.id);
  }
}

// --- streams -----------------------------------------------------------------

bool Connection::TuneWindow(std::uint64_t& window, std::uint64_t max, std::uint64_t readOffset, Time& epochStart,
                            std::uint64_t& epochOffset) const {
  // lastActivity_ stands for now: the bytes read arrived by then.
  const Time now = lastActivity_;
  // Bytes read since the epoch began. The epoch goes on over several calls until more than half a
  // window was read, and only then is the speed judged.
  const std::uint64_t used = readOffset - epochOffset;
  if (used <= window / 2) return false;  // too little read yet to judge
  const Duration rtt = rtt_.SmoothedRTT();
  bool grow = false;
  if (window < max && rtt > 0) {
    // The window may be what holds the stream back while a window's worth
    // goes by in under four round trips.
    const double budget = 4.0 * static_cast<double>(rtt) * static_cast<double>(used) / static_cast<double>(window);
    // With an RTT of 50 ms and 600 of a 1000-byte window read, the budget is 4 * 50 * 0.6 = 120
    // ms: an epoch shorter than that doubles the window.
    grow = static_cast<double>(now - epochStart) < budget;
  }
  if (grow) window = std::min(window * 2, max);
  // A judged epoch ends whether or not the window grew, so the next verdict rests on fresh reading
  // alone.
  epochStart = now;
  epochOffset = readOffset;
  return grow;
}

// Nothing is read yet, so the first limit equals the window. The epoch starts now, which makes the
// first TuneWindow call measure from the stream's opening.
void Connection::NewRecvStream(RecvStream& r) const {
  r.maxData = r.window = cfg_.initialMaxStreamData;
  r.epochStart = lastActivity_;
}

std::uint64_t Connection::StreamReceiveWindow(std::uint64_t id) const {
  auto it = streams_.find(id);
  return it == streams_.end() || !it->second.recv ? 0 : it->second.recv->window;
}

// Called whenever consumedData_ has grown. With a window of 1000, reading 250 leaves 750 and moves
// the limit to 1250; TuneWindow passes no verdict until 750 bytes are read, the first step past
// half the window.
void Connection::QueueMaxData() {
  // A quarter of the window read gives a new limit: the sender, a round
  // trip behind, still finds most of the window open.
  if (maxData_ - consumedData_ <= connWindow_ - connWindow_ / 4) {
    TuneWindow(connWindow_, cfg_.maxConnectionReceiveWindow, consumedData_, connEpochStart_, connEpochOffset_);
    // Computed after TuneWindow so that the announced limit already includes any growth.
    maxData_ = consumedData_ + connWindow_;
    maxDataPending_ = true;
  }
}

// Returns -1 both when the peer's stream limit is reached and when the connection is ending; the
// caller may try again after a change.
std::int64_t Connection::OpenStream(bool bidi) {
  std::uint64_t& next = bidi ? nextBidi_ : nextUni_;
  std::uint64_t limit = bidi ? peerMaxBidi_ : peerMaxUni_;
  if (next >= limit || state_ == State::Closing || state_ == State::Draining || state_ == State::Closed) return -1;
  // The low bit names the opener (1 for the server), the next bit marks a unidirectional stream
  // and the rest is the index: a server's third unidirectional stream is (2 << 2) | 1 | 2 = 11.
  std::uint64_t id = (next << 2) | (role_ == Role::Server ? 1 : 0) | (bidi ? 0 : 2);
  ++next;
  Stream s;
  s.send.emplace(SendStream{});  // a value: clang 14 reads the nested types as not default-constructible here
  // The peer names its limits from its own side, so a bidirectional stream we open is a remote one
  // to it.
  if (peerParams_) s.send->maxData = bidi ? peerParams_->initialMaxStreamDataBidiRemote : peerParams_->initialMaxStreamDataUni;
  if (bidi) {
    s.recv.emplace(RecvStream{});
    NewRecvStream(*s.recv);
  }
  streams_.emplace(id, std::move(s));
  return static_cast<std::int64_t>(id);
}

// Finds the stream a frame is for, opening it if the peer may. Null means either that the stream
// is closed and forgotten or that Fail was called, and callers drop the frame in both cases.
// forSend tells which of our halves the frame concerns.
Connection::Stream* Connection::GetOrOpenPeerStream(std::uint64_t id, bool forSend) {
  bool uni = id & 2;
  auto it = streams_.find(id);
  if (LocalStream(id)) {
    std::uint64_t opened = uni ? nextUni_ : nextBidi_;
    if ((id >> 2) >= opened) {
      Fail(CloseInfo::Kind::LocalTransport, kStreamStateError, "frame for a stream we did not open", lastActivity_);
      return nullptr;
    }
    // We opened it once and have released it since; a late frame for it is no error.
    if (it == streams_.end()) return nullptr;
    if (uni && !forSend) {
      Fail(CloseInfo::Kind::LocalTransport, kStreamStateError, "data on our send-only stream", lastActivity_);
      return nullptr;
    }
    return &it->second;
  }
  if (uni && forSend) {
    Fail(CloseInfo::Kind::LocalTransport, kStreamStateError, "flow control for a receive-only stream", lastActivity_);
    return nullptr;
  }
  if (it != streams_.end()) return &it->second;
  std::uint64_t index = id >> 2;
  std::uint64_t& opened = uni ? peerOpenedUni_ : peerOpenedBidi_;
  if (index < opened) return nullptr;  // already closed and forgotten
  std::uint64_t limit = uni ? localMaxUni_ : localMaxBidi_;
  // Checked before the loop below, which thereby creates no more streams than we allowed.
  if (index >= limit) {
    Fail(CloseInfo::Kind::LocalTransport, kStreamLimitError, "too many streams", lastActivity_);
    return nullptr;
  }
  // A stream ID opens the lower ones of its kind too: with two opened, a frame for index 4 creates
  // 2, 3 and 4 and queues them for AcceptStream in that order.
  for (std::uint64_t i = opened; i <= index; ++i) {
    std::uint64_t sid = (i << 2) | (role_ == Role::Server ? 0 : 1) | (uni ? 2 : 0);
    Stream s;
    s.recv.emplace(RecvStream{});
    NewRecvStream(*s.recv);
    if (!uni) {
      s.send.emplace(SendStream{});
      // The peer opened this stream, so its limit for local streams applies to what we send.
      if (peerParams_) s.send->maxData = peerParams_->initialMaxStreamDataBidiLocal;
    }
    streams_.emplace(sid, std::move(s));
    (uni ? acceptUni_ : acceptBidi_).push_back(sid);
  }
  opened = index + 1;
  return &streams_.find(id)->second;
}

// Checks sizes and limits first, then counts, then copies, so that a bad frame puts nothing into
// the buffer.
void Connection::OnStreamFrame(const Frame& f) {
  Stream* s = GetOrOpenPeerStream(f.id, false);
  if (!s || !s->recv) return;
  RecvStream& r = *s->recv;
  std::uint64_t end = f.offset + f.data.size();
  // Three violations: data past a known final size, a FIN that moves it, and a FIN below data
  // already seen, such as one at 900 after byte 1000 arrived.
  if ((r.finalSize && end > *r.finalSize) || (f.fin && r.finalSize && *r.finalSize != end) ||
      (f.fin && end < r.highest)) {
    Fail(CloseInfo::Kind::LocalTransport, kFinalSizeError, "final size changed", lastActivity_);
    return;
  }
  if (end > r.maxData) {
    Fail(CloseInfo::Kind::LocalTransport, kFlowControlError, "stream data beyond the limit", lastActivity_);
    return;
  }
  // Set before the early return below, because an empty frame may carry nothing but the FIN.
  if (f.fin) r.finalSize = end;
  // Only bytes above the highest offset count against the connection: after 1000, a frame for 800
  // to 1200 adds 200, and a retransmission adds nothing.
  if (end > r.highest) {
    recvData_ += end - r.highest;
    r.highest = end;
    if (recvData_ > maxData_) {
      Fail(CloseInfo::Kind::LocalTransport, kFlowControlError, "connection data beyond the limit", lastActivity_);
      return;
    }
  }
  if (r.reset || end <= r.readOff) return;
  // Skips what was already read: with readOff at 100, a frame for 50 to 150 is copied from its
  // byte 50 to the buffer's start.
  std::uint64_t start = std::max(f.offset, r.readOff);
  // The buffer begins at readOff and may contain gaps; the ranges in have tell which of its bytes
  // are real. The limit check above bounds its size.
  if (r.buf.size() < end - r.readOff) r.buf.Resize(static_cast<std::size_t>(end - r.readOff));
  std::memcpy(r.buf.data() + (start - r.readOff), f.data.data() + (start - f.offset),
              static_cast<std::size_t>(end - start));
  r.have.Add(start, end);
}

std::optional<std::uint64_t> Connection::AcceptStream(bool bidi) {
  auto& q = bidi ? acceptBidi_ : acceptUni_;
  if (q.empty()) return std::nullopt;
  std::uint64_t id = q.front();
  q.pop_front();
  return id;
}

// Returns how many bytes were taken, which may be fewer than offered. Zero can mean a full buffer,
// but also an unknown, reset or finished stream, so callers must check for those themselves.
std::size_t Connection::StreamWrite(std::uint64_t id, Bytes data, bool fin) {
  auto it = streams_.find(id);
  if (it == streams_.end() || !it->second.send) return 0;
  SendStream& s = *it->second.send;
  if (s.reset || s.finWritten) return 0;
  // Only what is not yet sent counts against the buffer: data in flight or
  // behind a lost packet is bounded by the peer's window, and counting it
  // capped a lossy path's rate at the buffer per few round trips.
  const std::uint64_t unsent = s.written - s.next;
  std::size_t room = unsent >= streamSendBuffer_ ? 0 : streamSendBuffer_ - static_cast<std::size_t>(unsent);
  std::size_t n = std::min(room, data.size());
  s.buf.Append(data.first(n));
  s.written += n;
  // The FIN is taken only if all the data fitted; otherwise the caller repeats it with the rest.
  // An empty write with fin needs no room and so ends the stream even when the buffer is full.
  if (fin && n == data.size()) s.finWritten = true;
  if (n || s.finWritten) sendQueue_.insert(id);
  return n;
}

bool Connection::StreamWritable(std::uint64_t id) const {
  auto it = streams_.find(id);
  if (it == streams_.end() || !it->second.send) return false;
  const SendStream& s = *it->second.send;
  // A reset stream counts as writable so that a waiting writer comes back and learns of it.
  return s.reset || s.written - s.next < streamSendBuffer_;
}

std::optional<std::uint64_t> Connection::StreamStopped(std::uint64_t id) const {
  auto it = streams_.find(id);
  if (it == streams_.end() || !it->second.send) return std::nullopt;
  return it->second.send->stopCode;
}

bool Connection::StreamReadable(std::uint64_t id) const {
  auto it = streams_.find(id);
  if (it == streams_.end() || !it->second.recv) return true;  // reads report the state
  const RecvStream& r = *it->second.recv;
  if (r.reset || (r.finalSize && r.readOff == *r.finalSize)) return true;
  auto& m = r.have.ranges();
  // Data is readable only if the first range covers readOff: with readOff at 100 and just 200 to
  // 300 received, the reader must wait.
  return !m.empty() && m.begin()->first <= r.readOff && m.begin()->second > r.readOff;
}

// A reset hides buffered data. Otherwise data comes first, and fin may be set in the same result
// as the last bytes.
Connection::ReadResult Connection::StreamRead(std::uint64_t id, MutBytes out) {
  ReadResult res;
  auto it = streams_.find(id);
  if (it == streams_.end() || !it->second.recv) {
    res.unknown = true;
    return res;
  }
  RecvStream& r = *it->second.recv;
  if (r.reset) {
    res.reset = true;
    res.code = r.resetCode;
    return res;
  }
  auto& m = r.have.ranges();
  if (!m.empty() && m.begin()->first <= r.readOff && m.begin()->second > r.readOff) {
    std::uint64_t avail = m.begin()->second - r.readOff;
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(avail, out.size()));
    std::memcpy(out.data(), r.buf.data(), n);
    // Moves in step with readOff, since OnStreamFrame places data relative to the buffer's start.
    r.buf.Consume(n);
    r.readOff += n;
    r.have.DropBelow(r.readOff);
    consumedData_ += n;
    res.n = n;
    // A quarter of the window read earns a new limit, unless the final size is known and the peer
    // can send no more. If the stream's window grows to 800, the connection's is raised to at
    // least 1200, within its maximum.
    if (r.maxData - r.readOff <= r.window - r.window / 4 && !r.finalSize) {
      // A stream that may use more needs the connection to allow it too.
      if (TuneWindow(r.window, cfg_.maxStreamReceiveWindow, r.readOff, r.epochStart, r.epochOffset))
        connWindow_ = std::max(connWindow_, std::min(cfg_.maxConnectionReceiveWindow, r.window + r.window / 2));
      r.maxData = r.readOff + r.window;
      r.maxDataPending = true;
      maxStreamDataQueue_.insert(id);
    }
    QueueMaxData();
  }
  if (r.finalSize && r.readOff == *r.finalSize) {
    res.fin = true;
    r.finRead = true;
    // May erase the entry behind r, so nothing touches the stream after it.
    MaybeRelease(id);
  }
  return res;
}

void Connection::StreamReset(std::uint64_t id, std::uint64_t code) {
  auto it = streams_.find(id);
  if (it == streams_.end() || !it->second.send) return;
  SendStream& s = *it->second.send;
  // The first reset keeps its code, and a stream whose FIN was acknowledged is left as it is.
  if (s.reset || s.finAcked) return;
  s.reset = true;
  s.resetPending = true;
  s.resetCode = code;
  s.retx.Clear();
  sendQueue_.insert(id);
}

void Connection::StreamStopSending(std::uint64_t id, std::uint64_t code) {
  auto it = streams_.find(id);
  if (it == streams_.end() || !it->second.recv) return;
  RecvStream& r = *it->second.recv;
  if (r.Done() || (r.finalSize && r.have.ranges().size() == 1 && r.have.ranges().begin()->second == *r.finalSize)) return;
  r.stopPending = true;
  r.stopCode = code;
  // The stop request shares this queue with the stream's flow-control updates.
  maxStreamDataQueue_.insert(id);
}

// The application gives up the ID, but the entry stays until both halves are done, so that pending
// data, a FIN or a reset can still be delivered.
void Connection::StreamRelease(std::uint64_t id) {
  auto it = streams_.find(id);
  if (it == streams_.end()) return;
  it->second.released = true;
  MaybeRelease(id);
}

void Connection::MaybeRelease(std::uint64_t id) {
  auto it = streams_.find(id);
  if (it == streams_.end() || !it->second.released) return;
  const Stream& s = it->second;
  if (s.send && !s.send->Done()) return;
  if (s.recv && !s.recv->Done()) return;
  // Only streams the peer opened earn it new credit. With 100 allowed and 3 closed the limit
  // becomes 103, so no more than 100 can be unfinished at once.
  if (!LocalStream(id)) {
    if (id & 2) {
      ++closedPeerUni_;
      localMaxUni_ = closedPeerUni_ + cfg_.maxStreamsUni;
      maxStreamsUniPending_ = true;
    } else {
      ++closedPeerBidi_;
      localMaxBidi_ = closedPeerBidi_ + cfg_.maxStreamsBidi;
      maxStreamsBidiPending_ = true;
    }
  }
  // The queues hold bare IDs, so they must forget the stream along with the map.
  sendQueue_.erase(id);
  maxStreamDataQueue_.erase(id);
  streams_.erase(it);
}

// --- datagrams ----------------------------------------------------------------

std::size_t Connection::MaxDatagramPayload() const {
  // Zero until the peer's parameters are known, and also when it takes no DATAGRAM frames.
  if (!peerParams_ || peerParams_->maxDatagramFrameSize == 0) return 0;
  // First byte, connection ID, 4 bytes of packet number, the tag, then frame type and a 2-byte
  // length: for an 8-byte ID that is 16 bytes plus kTagLen.
  std::size_t overhead = 1 + peerIds_.current().len + 4 + kTagLen + 1 + 2;
  std::size_t byPath = maxDatagramSize_ > overhead ? maxDatagramSize_ - overhead : 0;
  // The peer's limit covers the whole frame, so type and length come off it: 1200 leaves 1197. The
  // comparison keeps the subtraction from wrapping.
  std::size_t byPeer = peerParams_->maxDatagramFrameSize > 3 ? static_cast<std::size_t>(peerParams_->maxDatagramFrameSize) - 3 : 0;
  return std::min(byPath, byPeer);
}

// False means too large for now. A full queue is no failure: the oldest waiting datagram gives way
// to the new one.
bool Connection::SendDatagram(Bytes data) {
  if (data.size() > MaxDatagramPayload()) return false;
  if (dgramOut_.size() >= kMaxDatagramQueue) dgramOut_.pop_front();
  dgramOut_.emplace_back(data.begin(), data.end());
  return true;
}

std::optional<std::vector<std::uint8_t>> Connection::RecvDatagram() {
  if (dgramIn_.empty()) return std::nullopt;
  auto d = std::move(dgramIn_.front());
  dgramIn_.pop_front();
  return d;
}

}  // namespace ostrel::transport::quic
