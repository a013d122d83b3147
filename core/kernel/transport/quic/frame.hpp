// QUIC frames: one flat record for every frame type, a parser and writers.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "core/kernel/transport/quic/wire.hpp"

namespace ostrel::transport::quic {

enum class FrameType : std::uint64_t {
  Padding = 0x00,
  Ping = 0x01,
  Ack = 0x02,
  AckEcn = 0x03,
  ResetStream = 0x04,
  StopSending = 0x05,
  Crypto = 0x06,
  NewToken = 0x07,
  Stream = 0x08,  // 0x08..0x0f
  MaxData = 0x10,
  MaxStreamData = 0x11,
  MaxStreamsBidi = 0x12,
  MaxStreamsUni = 0x13,
  DataBlocked = 0x14,
  StreamDataBlocked = 0x15,
  StreamsBlockedBidi = 0x16,
  StreamsBlockedUni = 0x17,
  NewConnectionId = 0x18,
  RetireConnectionId = 0x19,
  PathChallenge = 0x1a,
  PathResponse = 0x1b,
  ConnectionClose = 0x1c,
  ConnectionCloseApp = 0x1d,
  HandshakeDone = 0x1e,
  Datagram = 0x30,  // 0x30, 0x31 (with length)
};

// An inclusive range of packet numbers.
struct AckRange {
  std::uint64_t smallest = 0, largest = 0;
};

struct Frame {
  FrameType type = FrameType::Padding;
  // STREAM/RESET/STOP/MAX_STREAM_DATA/STREAM_DATA_BLOCKED: the stream id;
  // NEW/RETIRE_CONNECTION_ID: the sequence number; CONNECTION_CLOSE: the code.
  std::uint64_t id = 0;
  // Offsets, limits, error codes, final size, ack delay, retire-prior-to,
  // the frame type of a transport close.
  std::uint64_t offset = 0;
  std::uint64_t value = 0;
  bool fin = false;
  Bytes data;  // STREAM/CRYPTO/DATAGRAM data, NEW_TOKEN token, reason text, new CID, path data
  Bytes resetToken;
  std::vector<AckRange> ranges;  // largest first
  std::uint64_t ecn[3] = {0, 0, 0};
  bool hasEcn = false;
};

// True for frames that make their packet ack-eliciting.
bool AckEliciting(FrameType t);
// Whether the frame type may appear in a packet of the given kind
// (0: Initial/Handshake, 1: 0-RTT, 2: 1-RTT).
bool AllowedIn(FrameType t, int space);

// Parses one frame; false on malformed input. Consecutive padding bytes are
// folded into one PADDING frame.
bool ParseFrame(Reader& r, Frame& f);

// Writers; each returns false (and leaves the writer as it was) when the
// frame does not fit.
// With ecn (ECT(0), ECT(1), CE counts) it is an ACK_ECN frame.
bool WriteAck(Writer& w, const std::vector<AckRange>& ranges, std::uint64_t delayUnits,
              const std::uint64_t* ecn = nullptr);
bool WriteCrypto(Writer& w, std::uint64_t offset, Bytes data);
// Writes as much of data as fits (at least one byte, or only a FIN); the
// number of data bytes written, or -1 when nothing fit. A cut frame carries
// no FIN.
std::int64_t WriteStream(Writer& w, std::uint64_t id, std::uint64_t offset, Bytes data, bool fin);
bool WriteSimple(Writer& w, FrameType t);
bool WriteOne(Writer& w, FrameType t, std::uint64_t v);
bool WriteTwo(Writer& w, FrameType t, std::uint64_t a, std::uint64_t b);
bool WriteResetStream(Writer& w, std::uint64_t id, std::uint64_t code, std::uint64_t finalSize);
bool WriteNewConnectionId(Writer& w, std::uint64_t seq, std::uint64_t retirePriorTo, Bytes cid, Bytes resetToken);
bool WritePath(Writer& w, FrameType t, Bytes data8);
bool WriteClose(Writer& w, bool app, std::uint64_t code, std::uint64_t frameType, std::string_view reason);
bool WriteNewToken(Writer& w, Bytes token);
bool WriteDatagram(Writer& w, Bytes data);

}  // namespace ostrel::transport::quic
