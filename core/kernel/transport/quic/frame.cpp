/*
 * Turns QUIC frames from wire bytes into one reusable Frame record, and writes them back out.
 * ParseFrame reads the type, handles STREAM and DATAGRAM first because their low type bits are
 * flags, then switches on the rest. The writers go through Atomic, which rolls back a frame that
 * does not fit, except WriteStream, which measures the room first because it may cut its data.
 * AckEliciting and AllowedIn only classify types; ParseFrame does not consult them, so whether a
 * frame suits its packet is a separate check.
 */
#include "core/kernel/transport/quic/frame.hpp"

namespace ostrel::transport::quic {

bool AckEliciting(FrameType t) {
  return t != FrameType::Padding && t != FrameType::Ack && t != FrameType::AckEcn &&
         t != FrameType::ConnectionClose && t != FrameType::ConnectionCloseApp;
}

bool AllowedIn(FrameType t, int space) {
  // Initial and Handshake packets take a short list of permitted types, while 0-RTT below names
  // only the forbidden ones, so a new frame type is refused here but accepted there by default.
  if (space == 0)
    return t == FrameType::Padding || t == FrameType::Ping || t == FrameType::Ack || t == FrameType::AckEcn ||
           t == FrameType::Crypto || t == FrameType::ConnectionClose;
  if (space == 1)
    return !(t == FrameType::Ack || t == FrameType::AckEcn || t == FrameType::Crypto ||
             t == FrameType::NewToken || t == FrameType::HandshakeDone || t == FrameType::PathResponse ||
             t == FrameType::RetireConnectionId);
  return true;
}

namespace {
// RFC 9000 19.3: ranges from the largest down, each gap and length one less
// than it counts.
bool ParseAck(Reader& r, Frame& f) {
  std::uint64_t largest = r.Varint();
  f.value = r.Varint();  // ack delay
  std::uint64_t count = r.Varint();
  std::uint64_t first = r.Varint();
  // Each further range takes at least two bytes, so a count above the bytes left cannot be honest;
  // refusing it also bounds the reserve below. first > largest would wrap the subtraction.
  if (!r.ok() || first > largest || count > r.left()) return false;
  f.ranges.reserve(static_cast<std::size_t>(count) + 1);
  f.ranges.push_back({largest - first, largest});
  std::uint64_t smallest = largest - first;
  for (std::uint64_t i = 0; i < count; ++i) {
    std::uint64_t gap = r.Varint(), len = r.Varint();
    // Both tests come before the subtractions they protect, as a range reaching below packet 0
    // would wrap. With 95..100 read, gap 3 and length 2 give hi = 95 - 3 - 2 = 90, so the range is
    // 88..90 and 91..94 are missing.
    if (!r.ok() || gap + 2 > smallest || len > smallest - gap - 2) return false;
    std::uint64_t hi = smallest - gap - 2;
    f.ranges.push_back({hi - len, hi});
    smallest = hi - len;
  }
  if (f.type == FrameType::AckEcn) {
    f.hasEcn = true;
    for (auto& e : f.ecn) e = r.Varint();
  }
  return r.ok();
}

bool ParseNewConnectionId(Reader& r, Frame& f) {
  f.id = r.Varint();
  f.offset = r.Varint();  // retire prior to
  std::uint8_t len = r.U8();
  if (len < 1 || len > 20) return false;
  f.data = r.Take(len);
  f.resetToken = r.Take(16);
  // A frame may not ask to retire IDs newer than the one it brings.
  return r.ok() && f.offset <= f.id;
}
}  // namespace

bool ParseFrame(Reader& r, Frame& f) {
  // The ranges keep their storage: a frame reused for every ACK allocates once.
  auto ranges = std::move(f.ranges);
  // The vector was moved from, so clear() gives it a known empty state before it goes back into
  // the reset frame.
  ranges.clear();
  f = Frame{};
  f.ranges = std::move(ranges);
  std::uint64_t t = r.Varint();
  if (!r.ok()) return false;
  // The low three bits are flags: 4 for an offset, 2 for a length, 1 for FIN. Type 0x0e thus has
  // an offset and a length but no FIN; a missing offset stays 0.
  if (t >= 0x08 && t <= 0x0f) {
    f.type = FrameType::Stream;
    f.id = r.Varint();
    if (t & 0x04) f.offset = r.Varint();
    // Without a length the data runs to the end of the input, so no frame can follow it.
    std::uint64_t len = (t & 0x02) ? r.Varint() : r.left();
    f.data = r.Take(len);
    f.fin = t & 0x01;
    // The last byte's position must still fit a varint, or later offsets on the stream could not
    // be encoded.
    return r.ok() && f.offset + f.data.size() <= kMaxVarint;
  }
  if (t == 0x30 || t == 0x31) {
    f.type = FrameType::Datagram;
    std::uint64_t len = t == 0x31 ? r.Varint() : r.left();
    f.data = r.Take(len);
    return r.ok();
  }
  if (t > 0x1e) return false;
  f.type = static_cast<FrameType>(t);
  switch (f.type) {
    case FrameType::Padding:
      while (!r.empty()) {
        // Looks ahead on a copy, so the first nonzero byte stays unread as the type of the next
        // frame.
        Reader peek = r;
        if (peek.U8() != 0) break;
        r.U8();
      }
      return true;
    case FrameType::Ping:
    case FrameType::HandshakeDone:
      return true;
    case FrameType::Ack:
    case FrameType::AckEcn:
      return ParseAck(r, f);
    case FrameType::ResetStream:
      f.id = r.Varint();
      f.value = r.Varint();
      f.offset = r.Varint();
      return r.ok();
    case FrameType::StopSending:
    case FrameType::MaxStreamData:
    case FrameType::StreamDataBlocked:
      f.id = r.Varint();
      f.value = r.Varint();
      return r.ok();
    case FrameType::Crypto: {
      f.offset = r.Varint();
      std::uint64_t len = r.Varint();
      f.data = r.Take(len);
      return r.ok() && f.offset + f.data.size() <= kMaxVarint;
    }
    case FrameType::NewToken:
      f.data = r.Take(r.Varint());
      return r.ok() && !f.data.empty();
    case FrameType::MaxData:
    case FrameType::DataBlocked:
    case FrameType::RetireConnectionId:
      f.value = r.Varint();
      // RETIRE_CONNECTION_ID carries a sequence number, which users of Frame expect in id; the two
      // limit frames sharing this case get the same copy.
      f.id = f.value;
      return r.ok();
    case FrameType::MaxStreamsBidi:
    case FrameType::MaxStreamsUni:
    case FrameType::StreamsBlockedBidi:
    case FrameType::StreamsBlockedUni:
      f.value = r.Varint();
      // Stream IDs spend two bits on initiator and direction, so more than 2^60 streams of a kind
      // would not fit a 62-bit ID.
      return r.ok() && f.value <= (1ull << 60);
    case FrameType::NewConnectionId:
      return ParseNewConnectionId(r, f);
    case FrameType::PathChallenge:
    case FrameType::PathResponse:
      f.data = r.Take(8);
      return r.ok();
    case FrameType::ConnectionClose:
    case FrameType::ConnectionCloseApp:
      f.id = r.Varint();
      // Only the transport form names the frame type that caused the close; reading it for the
      // application form would swallow the reason length.
      if (f.type == FrameType::ConnectionClose) f.offset = r.Varint();
      f.data = r.Take(r.Varint());
      return r.ok();
    default:
      return false;
  }
}

namespace {
// Runs fn on w and undoes a partial write.
template <class F>
bool Atomic(Writer& w, F&& fn) {
  std::size_t mark = w.size();
  fn();
  if (!w.ok()) {
    w.Truncate(mark);
    return false;
  }
  return true;
}
}  // namespace

bool WriteAck(Writer& w, const std::vector<AckRange>& ranges, std::uint64_t delayUnits, const std::uint64_t* ecn) {
  // Nothing to acknowledge counts as success with nothing written, and keeps ranges[0] and size()
  // - 1 below valid.
  if (ranges.empty()) return true;
  return Atomic(w, [&] {
    w.Varint(static_cast<std::uint64_t>(ecn ? FrameType::AckEcn : FrameType::Ack));
    w.Varint(ranges[0].largest);
    w.Varint(delayUnits);
    w.Varint(ranges.size() - 1);
    w.Varint(ranges[0].largest - ranges[0].smallest);
    for (std::size_t i = 1; i < ranges.size(); ++i) {
      // The inverse of ParseAck: 95..100 followed by 88..90 gives gap 95 - 90 - 2 = 3 and length
      // 2. Ranges must be in descending order with at least one missing packet between them, or
      // the subtraction wraps.
      w.Varint(ranges[i - 1].smallest - ranges[i].largest - 2);
      w.Varint(ranges[i].largest - ranges[i].smallest);
    }
    if (ecn)
      for (int i = 0; i < 3; ++i) w.Varint(ecn[i]);
  });
}

bool WriteCrypto(Writer& w, std::uint64_t offset, Bytes data) {
  return Atomic(w, [&] {
    w.Varint(0x06);
    w.Varint(offset);
    w.Varint(data.size());
    w.Put(data);
  });
}

std::int64_t WriteStream(Writer& w, std::uint64_t id, std::uint64_t offset, Bytes data, bool fin) {
  std::size_t head = 1 + VarintLen(id) + (offset ? VarintLen(offset) : 0);
  // Asks for two bytes of length field, plus one of data if there is any, so a frame that passes
  // always makes progress.
  if (w.left() < head + 2 + (data.empty() ? 0 : 1)) return -1;
  std::size_t room = w.left() - head;
  std::size_t n = data.size();
  std::size_t lenLen = VarintLen(n);
  if (n + lenLen > room) {
    // Assumes a two-byte length, or four from 16384 up. For 500 bytes and room 100 this sends 98;
    // with room 50 it sends 48, whose length needs one byte, leaving one unused.
    n = room - 2;
    if (n >= 16384) n = room - 4;
    if (n == 0 && !data.empty()) return -1;
    lenLen = VarintLen(n);
    // The FIN belongs after the last byte, which is now left for a later frame.
    fin = false;
  }
  // The length bit is always set, so other frames can follow in the same packet.
  std::uint8_t t = 0x08 | 0x02 | (offset ? 0x04 : 0) | (fin ? 0x01 : 0);
  w.U8(t);
  w.Varint(id);
  if (offset) w.Varint(offset);
  // Uses the width counted above, so the frame stays within the measured room.
  w.VarintN(n, lenLen);
  w.Put(data.first(n));
  return static_cast<std::int64_t>(n);
}

bool WriteSimple(Writer& w, FrameType t) {
  return Atomic(w, [&] { w.Varint(static_cast<std::uint64_t>(t)); });
}

bool WriteOne(Writer& w, FrameType t, std::uint64_t v) {
  return Atomic(w, [&] {
    w.Varint(static_cast<std::uint64_t>(t));
    w.Varint(v);
  });
}

bool WriteTwo(Writer& w, FrameType t, std::uint64_t a, std::uint64_t b) {
  return Atomic(w, [&] {
    // The order a, b matches how ParseFrame reads id and then value for STOP_SENDING and the
    // per-stream limits.
    w.Varint(static_cast<std::uint64_t>(t));
    w.Varint(a);
    w.Varint(b);
  });
}

bool WriteResetStream(Writer& w, std::uint64_t id, std::uint64_t code, std::uint64_t finalSize) {
  return Atomic(w, [&] {
    w.Varint(0x04);
    w.Varint(id);
    w.Varint(code);
    // ParseFrame returns the final size in offset and the error code in value.
    w.Varint(finalSize);
  });
}

bool WriteNewConnectionId(Writer& w, std::uint64_t seq, std::uint64_t retirePriorTo, Bytes cid, Bytes resetToken) {
  return Atomic(w, [&] {
    w.Varint(0x18);
    w.Varint(seq);
    w.Varint(retirePriorTo);
    w.U8(static_cast<std::uint8_t>(cid.size()));
    w.Put(cid);
    // The token has no length on the wire and ParseNewConnectionId takes exactly 16 bytes, so
    // resetToken must be that long.
    w.Put(resetToken);
  });
}

bool WritePath(Writer& w, FrameType t, Bytes data8) {
  return Atomic(w, [&] {
    w.Varint(static_cast<std::uint64_t>(t));
    // No length is written either: data8 must hold exactly 8 bytes, or the reader loses its place.
    w.Put(data8);
  });
}

bool WriteClose(Writer& w, bool app, std::uint64_t code, std::uint64_t frameType, std::string_view reason) {
  return Atomic(w, [&] {
    w.Varint(app ? 0x1d : 0x1c);
    w.Varint(code);
    if (!app) w.Varint(frameType);
    w.Varint(reason.size());
    w.Put(Bytes(reinterpret_cast<const std::uint8_t*>(reason.data()), reason.size()));
  });
}

bool WriteNewToken(Writer& w, Bytes token) {
  return Atomic(w, [&] {
    w.Varint(0x07);
    // An empty token would be written but is refused by ParseFrame.
    w.Varint(token.size());
    w.Put(token);
  });
}

bool WriteDatagram(Writer& w, Bytes data) {
  return Atomic(w, [&] {
    // The form with a length, so the datagram need not be the last frame.
    w.Varint(0x31);
    w.Varint(data.size());
    w.Put(data);
  });
}

}  // namespace ostrel::transport::quic
