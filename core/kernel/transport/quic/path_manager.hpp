// The paths a connection runs on (validation and the peer's moves, RFC 9000
// 8.2, 9) and the check that a path carries our ECN marks (RFC 9000 13.4.2).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "core/kernel/transport/quic/constants.hpp"
#include "core/kernel/transport/quic/frame.hpp"
#include "core/kernel/transport/quic/space.hpp"

namespace ostrel::transport::quic {

struct EcnCounts {
  std::uint64_t ect0 = 0, ect1 = 0, ce = 0;
};

class EcnValidator {
 public:
  // Our marks on the current path: being tried (the first packets marked),
  // waiting for the acknowledgement of those, confirmed, or given up.
  enum class State : std::uint8_t { Testing, Unknown, Capable, Failed };
  // Packets marked ECT(0) on a new path before we wait to see the marks
  // acknowledged.
  static constexpr std::uint64_t kTestPackets = 10;

  State state() const { return state_; }
  bool enabled() const { return enabled_; }
  // Off: no marking, and counts in ACKs are not checked.
  void SetEnabled(bool on) { enabled_ = on; }
  // No marking, no reading of marks.
  void Disable();
  // A new path: the check starts again.
  void Reset();
  // Whether the next packet goes marked; only 1-RTT packets once the
  // handshake is confirmed, so that a path dropping marks cannot cost it.
  bool Marks(bool handshakeConfirmed) const;
  void OnSentMarked(PnSpace s);
  // A marked packet was lost; too many while testing means the path may drop them.
  void OnMarkedLost();
  // The ECN counts of an ACK with a new largest acknowledged, which newly
  // acknowledged newlyMarked of our marked packets; true when the peer saw
  // more CE marks (a congestion event).
  bool OnAck(PnSpace s, const Frame& f, std::uint64_t newlyMarked);
  // What the peer last reported of ours.
  EcnCounts reported(PnSpace s) const;

 private:
  bool enabled_ = true;
  State state_ = State::Testing;
  PerSpace<std::array<std::uint64_t, 3>> peer_;  // ECT(0), ECT(1), CE
  PerSpace<std::uint64_t> sent_;
  std::uint64_t testSent_ = 0, testLost_ = 0;
};

class PathManager {
 public:
  using Time = congestion::Time;
  // Validation: one candidate path at a time.
  struct Probe {
    std::uint64_t path = 0;
    std::array<std::uint8_t, 8> challenge{};
    Time nextSend = 0, deadline = 0;
    std::uint64_t rx = 0, tx = 0;  // bytes from and to it, for the amplification limit
    bool revertOnFailure = false;
    std::uint64_t previous = 0;
  };

  // The path data goes to.
  std::uint64_t current() const { return path_; }
  void Set(std::uint64_t path) { path_ = path; }
  // The path of the datagram being handled.
  std::uint64_t rxPath() const { return rxPath_; }
  // A datagram of n bytes arrived on `path`.
  void OnDatagram(std::uint64_t path, std::size_t n, Time now);
  // Starts validating `path`; with revert, a failure goes back to the
  // path in use now.
  void StartProbe(std::uint64_t path, Time now, congestion::Duration timeout, bool revert);
  Probe* probe() { return probe_ ? &*probe_ : nullptr; }
  const Probe* probe() const { return probe_ ? &*probe_ : nullptr; }
  // PATH_CHALLENGE: answered on the path it came by.
  void OnChallenge(Bytes data8);
  // PATH_RESPONSE: true when it validates the path being probed.
  bool OnResponse(Bytes data8) const;
  // The probed path answered: it is ours now; false when it already was.
  bool Validated();
  // A probe that got no answer in time is given up.
  void OnTimer(Time now);
  // The path the next probe datagram is for, if any: a challenge due, or a
  // response waiting.
  std::optional<std::uint64_t> NextProbePath(Time now) const;
  // Writes the challenge (when due) and the responses for `path`.
  void WriteFrames(Writer& w, std::uint64_t path, Time now, congestion::Duration resend);

 private:
  struct Response {
    std::uint64_t path;
    std::array<std::uint8_t, 8> data;
  };
  std::optional<Probe> probe_;
  std::vector<Response> responses_;
  std::uint64_t path_ = 0, rxPath_ = 0;
  std::size_t rxSize_ = 0;  // of the datagram being handled
};

}  // namespace ostrel::transport::quic
