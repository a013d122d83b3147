// One QUIC connection without I/O: datagrams in, datagrams out, a timer.
// The endpoint (endpoint.hpp) drives it from a socket; tests drive it
// directly. Not thread-safe: one strand owns it.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/container/small_vector.hpp>

#include "core/kernel/common/errors/errors.hpp"
#include "core/kernel/transport/quic/ack_tracker.hpp"
#include "core/kernel/transport/quic/cid_manager.hpp"
#include "core/kernel/transport/quic/congestion/controller.hpp"
#include "core/kernel/transport/quic/frame.hpp"
#include "core/kernel/transport/quic/loss_recovery.hpp"
#include "core/kernel/transport/quic/packet.hpp"
#include "core/kernel/transport/quic/path_manager.hpp"
#include "core/kernel/transport/quic/protection.hpp"
#include "core/kernel/transport/quic/range_set.hpp"
#include "core/kernel/transport/quic/space.hpp"
#include "core/kernel/transport/quic/tls.hpp"
#include "core/kernel/transport/quic/transport_params.hpp"

namespace ostrel::transport::quic {

using congestion::Time;

struct Config {
  std::uint64_t maxIdleTimeoutMs = 30'000;
  std::uint64_t keepAliveMs = 0;  // 0: no keep-alive pings
  std::uint64_t handshakeTimeoutMs = 5'000;  // silence allowed before the handshake ends
  std::uint64_t initialMaxData = 24u << 20;
  std::uint64_t initialMaxStreamData = 8u << 20;
  // The receive windows grow from the initial sizes up to these while the
  // reader keeps pace with what the window lets through in a round trip;
  // 0: the window stays at its initial size. An initial size above its
  // maximum starts at the maximum.
  std::uint64_t maxConnectionReceiveWindow = 0;
  std::uint64_t maxStreamReceiveWindow = 0;
  std::uint64_t maxStreamsBidi = 100;
  std::uint64_t maxStreamsUni = 100;
  std::uint64_t maxDatagramFrameSize = 0;  // 0: datagrams off
  std::size_t initialPacketSize = 1252;    // the UDP payload we start from
  std::size_t maxPacketSize = 1452;        // what path MTU probing may reach
  std::size_t maxCryptoBuffer = 64 * 1024; // handshake bytes held out of order
  bool enable0Rtt = true;
  // 1-RTT packets sent in one key phase before we update the keys; 0: the
  // confidentiality limit of the cipher in use.
  std::uint64_t keyUpdatePackets = 0;
  // Tells the peer not to move to another address on purpose (it may still
  // be rebound by a NAT, which we follow).
  bool disableActiveMigration = false;
  // Connection IDs of the peer we keep at once (active_connection_id_limit).
  std::uint64_t activeConnectionIdLimit = 4;
  // Receive several datagrams per system call, with GRO where offered (our
  // own UDP sockets only); off: one read per datagram.
  bool batchReceive = true;
  // ECN: mark our packets ECT(0) once the path shows it carries the marks,
  // and report the marks that arrive (off also with the environment switch
  // OSTREL_QUIC_DISABLE_ECN=true, or where the socket cannot do it).
  bool ecn = true;
};

// Why a connection ended.
struct CloseInfo {
  enum class Kind : std::uint8_t { None, LocalApp, LocalTransport, PeerApp, PeerTransport, IdleTimeout, StatelessReset,
                                   Handshake, VersionMismatch };
  Kind kind = Kind::None;
  std::uint64_t code = 0;
  std::string reason;
};

// The error a closed connection reports to its callers.
Error CloseError(const CloseInfo& c);
// Sentinels to compare with Error::Is.
const Error& ErrIdleTimeout();
const Error& ErrStatelessReset();
// True for errors of the network kind (timeouts, resets, transport errors),
// false for application closes.
bool IsNetworkError(const Error& e);
// A close that a fresh connection may get past: application or transport
// code 0 from either side, an idle time-out, a stateless reset, or 0-RTT
// rejected.
bool IsRetryableClose(const Error& e);

// Bytes with a movable front, for stream buffers.
class ByteQueue {
 public:
  std::size_t size() const { return v_.size() - head_; }
  const std::uint8_t* data() const { return v_.data() + head_; }
  std::uint8_t* data() { return v_.data() + head_; }
  void Append(Bytes b) { v_.insert(v_.end(), b.begin(), b.end()); }
  void Resize(std::size_t n) { v_.resize(head_ + n); }
  void Consume(std::size_t n) {
    head_ += n;
    if (head_ >= v_.size()) {
      v_.clear();
      head_ = 0;
    } else if (head_ > 65536 && head_ * 2 > v_.size()) {
      v_.erase(v_.begin(), v_.begin() + static_cast<std::ptrdiff_t>(head_));
      head_ = 0;
    }
  }

 private:
  std::vector<std::uint8_t> v_;
  std::size_t head_ = 0;
};

class Connection {
 public:
  enum class Role { Client, Server };
  enum class State { Handshaking, Established, Closing, Draining, Closed };

  // A client connection; its first Send produces the Initial.
  static errors::Result<std::unique_ptr<Connection>> Client(const Config& cfg, const TlsClientConfig& tls, Time now);
  // A server connection for a client's first Initial (its header fields);
  // retryScid/odcid are set when the client came back after a Retry.
  static errors::Result<std::unique_ptr<Connection>> Server(const Config& cfg,
                                                            const std::shared_ptr<TlsServerContext>& tls,
                                                            const Header& first, Time now,
                                                            std::optional<ConnectionId> odcid = std::nullopt,
                                                            std::optional<ConnectionId> retryScid = std::nullopt,
                                                            std::optional<std::array<std::uint8_t, 16>> resetToken = std::nullopt,
                                                            std::optional<ConnectionId> scid = std::nullopt);
  ~Connection();

  // One received datagram (modified in place), on the current path.
  void Receive(MutBytes datagram, Time now);
  // One datagram from a path the endpoint names (an address, or a socket of
  // the client), with the ECN codepoint of its IP header (0: not ECT). A
  // peer seen on a new path is followed once it answers a PATH_CHALLENGE
  // there.
  void Receive(MutBytes datagram, Time now, std::uint64_t path, std::uint8_t ecn = 0);
  // The path the datagram of the last Send is for.
  std::uint64_t sendPath() const { return sendPath_; }
  // The ECN codepoint the datagram of the last Send goes with (2: ECT(0)).
  std::uint8_t sendEcn() const { return sendEcn_; }
  using EcnState = EcnValidator::State;
  EcnState ecnState() const { return ecn_.state(); }
  using EcnCounts = quic::EcnCounts;
  // Marks that arrived in a packet-number space, and what the peer last
  // reported of ours there.
  EcnCounts EcnReceived(PnSpace space) const;
  EcnCounts EcnReported(PnSpace space) const { return ecn_.reported(space); }
  // The endpoint can neither mark nor read marks: no ECN at all.
  void DisableEcn();
  // The path data goes to.
  std::uint64_t path() const { return paths_.current(); }
  // A path challenge is outstanding.
  bool PathValidating() const { return paths_.probe() != nullptr; }
  // Client: moves to a new path now, with a fresh connection ID of the
  // peer, a fresh congestion state, and validates it. False when the peer
  // disabled migration or gave no spare connection ID. rebinding: the same
  // connection ID and state, as after a NAT rebinding that we know of.
  bool Migrate(std::uint64_t path, Time now, bool rebinding = false);
  // The next datagram to send into out (at least maxPacketSize bytes), or 0.
  std::size_t Send(MutBytes out, Time now);
  // When OnTimer must run next (0: no timer); includes pacing waits.
  Time NextTimer() const;
  void OnTimer(Time now);

  State state() const { return state_; }
  bool HandshakeDone() const { return handshakeDone_; }
  // The peer knows the handshake is over too (a client may move from now on).
  bool HandshakeConfirmed() const { return handshakeConfirmed_; }
  bool Closed() const { return state_ == State::Closed; }
  const CloseInfo& closeInfo() const { return closeInfo_; }
  std::string Alpn() const;
  std::string ServerName() const;
  bool EarlyDataAccepted() const;
  errors::Result<std::vector<std::uint8_t>> ExportKeyingMaterial(Bytes label, Bytes context, std::size_t n) const;
  // The client sent 0-RTT data that the server refused (it went again).
  bool EarlyDataRejected() const { return earlyRejected_; }
  // The client may send 0-RTT stream data now.
  bool CanSendEarly() const { return zeroRttTx_.valid() && !handshakeDone_; }
  Role role() const { return role_; }
  const ConnectionId& localCid() const { return localIds_.first(); }
  const std::vector<ConnectionId>& localCids() const { return localIds_.all(); }
  // Local connection IDs the peer retired since the last call; the endpoint
  // stops routing them.
  std::vector<ConnectionId> TakeRetiredCids() { return localIds_.TakeRetired(); }
  // Where the stateless reset token of each connection ID we issue comes
  // from (a server derives them from its secret); random by default.
  using ResetTokenSource = LocalCids::TokenSource;
  void SetResetTokenSource(ResetTokenSource f) { resetTokenFor_ = std::move(f); }
  // Connection IDs of the peer not in use yet.
  std::size_t SparePeerCids() const { return peerIds_.Spare(); }
  const ConnectionId& peerCid() const { return peerIds_.current(); }
  const ConnectionId& originalDcid() const { return odcid_; }

  // Closes with an application (or transport) error code.
  void Close(bool app, std::uint64_t code, std::string reason, Time now);

  // Streams. OpenStream gives -1 when the peer's stream limit is reached.
  std::int64_t OpenStream(bool bidi);
  // Peer-opened streams not yet taken.
  std::optional<std::uint64_t> AcceptStream(bool bidi);
  // Queues up to the stream's buffer room; the number taken.
  std::size_t StreamWrite(std::uint64_t id, Bytes data, bool fin);
  struct ReadResult {
    std::size_t n = 0;
    bool fin = false;
    bool reset = false;
    std::uint64_t code = 0;
    bool unknown = false;
  };
  ReadResult StreamRead(std::uint64_t id, MutBytes out);
  bool StreamReadable(std::uint64_t id) const;
  bool StreamWritable(std::uint64_t id) const;
  // Set when the peer asked us to stop sending; the code.
  std::optional<std::uint64_t> StreamStopped(std::uint64_t id) const;
  void StreamReset(std::uint64_t id, std::uint64_t code);
  void StreamStopSending(std::uint64_t id, std::uint64_t code);
  // Drops a stream whose both sides are done, or forgets it entirely.
  void StreamRelease(std::uint64_t id);
  std::size_t StreamSendBuffer() const { return streamSendBuffer_; }

  // Datagrams: false when too large (maxDatagramPayload tells the limit) or
  // not negotiated.
  bool SendDatagram(Bytes data);
  std::size_t MaxDatagramPayload() const;
  std::optional<std::vector<std::uint8_t>> RecvDatagram();

  // Replaces the congestion controller.
  void SetController(congestion::ControllerPtr cc);
  const congestion::RttStats& rttStats() const { return rtt_; }
  congestion::ByteCount congestionWindow() const { return cc_->GetCongestionWindow(); }
  std::size_t initialPacketSize() const { return cfg_.initialPacketSize; }
  std::size_t maxDatagramSize() const { return maxDatagramSize_; }
  congestion::ByteCount bytesInFlight() const { return bytesInFlight_; }
  // Starts a key update (our next 1-RTT packets use the next key phase).
  bool InitiateKeyUpdate();
  // Key phases the connection has moved through (both directions updated).
  std::uint64_t keyPhaseCount() const { return keyUpdates_; }

  // Tests: handles frames as if they came in a 1-RTT packet sent to dcid.
  void ReceiveFramesForTest(Bytes payload, const ConnectionId& dcid, Time now);

  // Counters for tests and benchmarks.
  struct Stats {
    std::uint64_t packetsSent = 0, packetsReceived = 0, packetsLost = 0, packetsDropped = 0, bytesSent = 0,
                  bytesReceived = 0;
  };
  const Stats& stats() const { return stats_; }
  // The settings in force (with the windows fitted to their maxima).
  const Config& config() const { return cfg_; }
  // The peer's transport parameters, once they have arrived.
  const std::optional<TransportParams>& peerParams() const { return peerParams_; }
  // Our receive windows now: the connection's, and a stream's (0 for a
  // stream without a receiving side).
  std::uint64_t ConnectionReceiveWindow() const { return connWindow_; }
  std::uint64_t StreamReceiveWindow(std::uint64_t id) const;
  // Whether the keys of a packet number space are gone.
  bool SpaceDiscarded(PnSpace space) const { return spaces_[space].discarded; }

  // For endpoints: a datagram sent before the server validated the path
  // counts against its amplification budget.
  bool addressValidated() const { return addressValidated_; }
  // The peer's reset token for the connection ID we send to.
  const std::vector<ResetToken>& peerResetTokens() const { return peerIds_.resetTokens(); }
  // Client: the new token (for address validation next time) if the server sent one.
  const std::vector<std::uint8_t>& newToken() const { return newToken_; }
  void SetInitialToken(std::vector<std::uint8_t> t) { token_ = std::move(t); }

 private:
  using Duration = congestion::Duration;
  Connection() = default;
  struct CryptoSend {
    std::vector<std::uint8_t> data;  // from offset 0
    std::uint64_t next = 0;
    RangeSet retx;
  };
  struct CryptoRecv {
    std::uint64_t readOff = 0;
    std::map<std::uint64_t, std::vector<std::uint8_t>> frags;
    std::size_t buffered = 0;
  };
  struct Space {
    PacketKey rx, tx;
    SentLedger sent;
    AckTracker acks;
    CryptoSend cryptoOut;
    CryptoRecv cryptoIn;
    bool discarded = false;
  };
  struct SendStream {
    ByteQueue buf;                  // bytes from `base`
    std::uint64_t base = 0;         // offset of buf[0]
    std::uint64_t written = 0;
    std::uint64_t next = 0;
    RangeSet retx, acked;
    bool finWritten = false, finSent = false, finAcked = false, finRetx = false;
    std::uint64_t maxData = 0;
    bool reset = false, resetPending = false, resetAcked = false;
    std::uint64_t resetCode = 0;
    std::optional<std::uint64_t> stopCode;
    // An acknowledged FIN can overtake lost data that still has to go again.
    bool Done() const { return (finAcked && base == written) || resetAcked; }
  };
  struct RecvStream {
    ByteQueue buf;                  // from readOff
    std::uint64_t readOff = 0;
    RangeSet have;                  // absolute offsets received
    std::uint64_t highest = 0;
    std::optional<std::uint64_t> finalSize;
    std::uint64_t maxData = 0;      // our limit
    std::uint64_t window = 0;
    // Window tuning: when the current measuring epoch began and the read
    // offset then.
    Time epochStart = 0;
    std::uint64_t epochOffset = 0;
    bool maxDataPending = false;
    bool finRead = false;
    bool reset = false;
    std::uint64_t resetCode = 0;
    bool stopPending = false;
    std::uint64_t stopCode = 0;
    bool Done() const { return finRead || reset; }
  };
  struct Stream {
    std::optional<SendStream> send;
    std::optional<RecvStream> recv;
    bool released = false;
  };
  // A packet being built: the frames to resend if it is lost, whether it
  // expects an ACK.
  struct Building {
    SentPacket rec;
    bool eliciting = false;
  };

  // What both roles set up the same way.
  void Init(const Config& cfg, Time now);
  TlsSession::Hooks Hooks();
  void InstallSecret(Level level, Suite suite, const std::uint8_t* rd, const std::uint8_t* wr, std::size_t n);
  bool OnPeerParams(Bytes b);
  // Receiving.
  bool OnStatelessReset(Bytes datagram);
  void OnVersionNegotiation(const Header& h);
  void OnRetry(MutBytes pkt, const Header& h);
  // Removes header and packet protection; the packet number, or nullopt
  // when the packet is to be dropped. rotate: the peer moved to the next
  // key phase.
  std::optional<std::uint64_t> OpenPacket(MutBytes pkt, const Header& h, PnSpace space, bool zeroRtt, Time now,
                                          bool& rotate, MutBytes& body);
  void RotateRxKeys(std::uint64_t pn);
  void ReceivePacket(MutBytes pkt, const Header& h, Time now);
  void ProcessFrames(PnSpace space, Bytes payload, Time now, bool& ackEliciting, bool zeroRtt);
  // One frame; false when it ended the connection or the packet.
  bool OnFrame(PnSpace space, const Frame& f, Time now);
  bool OnResetStream(const Frame& f, Time now);
  void OnStopSending(const Frame& f);
  void OnPeerClose(const Frame& f, Time now);
  void OnAck(PnSpace space, const Frame& f, Time now);
  // The RTT sample of an ACK whose largest packet was sent at `sent`.
  void SampleRtt(PnSpace space, const Frame& f, Time sent, Time now);
  void OnAcked(SentLedger::Acked& acked, congestion::ByteCount prior, Time now,
               const std::vector<congestion::LostPacketInfo>& lost);
  void DetectLost(PnSpace space, Time now, std::vector<congestion::LostPacketInfo>& lost, congestion::ByteCount priorInFlight);
  // Checks the peer's ECN counts in an ACK that acknowledged newlyMarked
  // packets we sent marked; a CE increase is a congestion event at the
  // largest packet acknowledged.
  void OnAckEcn(PnSpace space, const Frame& f, std::uint64_t newlyMarked, congestion::PacketNumber largestCcPn,
                congestion::ByteCount priorInFlight);
  // Starts the check of our marks again, on a new path.
  void ResetEcn() { ecn_.Reset(); }
  void OnLost(SentPacket& p);
  // Everything in flight in `space` goes again, without counting as a loss.
  void ResendAll(PnSpace space);
  void OnAckedRetx(const Retx& r);
  void OnAckedStream(const Retx& r);
  void OnCrypto(PnSpace space, const Frame& f, Time now);
  void OnStreamFrame(const Frame& f);
  Stream* GetOrOpenPeerStream(std::uint64_t id, bool forSend);
  void DiscardSpace(PnSpace space);
  void Fail(CloseInfo::Kind kind, std::uint64_t code, std::string reason, Time now);
  void Fail(const CidError& e, Time now) { Fail(CloseInfo::Kind::LocalTransport, e.code, e.reason, now); }
  void StartClosing(CloseInfo info, bool app, Time now);
  // Timers.
  Time PtoTime(PnSpace& space) const;
  Time LossTimer(PnSpace& space) const;
  Time IdleDeadline() const;
  Duration Pto(bool app) const;
  void OnLossTimers(Time now);
  // Sending.
  std::size_t BuildPacket(PnSpace space, MutBytes out, Time now, std::size_t minSize, bool onlyAck, bool& ackEliciting,
                          bool zeroRtt);
  // The frames only 1-RTT packets carry, before the data.
  void WriteControlFrames(Writer& p, Building& b);
  void WriteFlowControlFrames(Writer& p, Building& b);
  void WriteCryptoFrames(Writer& p, PnSpace space, Building& b);
  void WriteDataFrames(Writer& p, Building& b);
  // Books a packet that was sealed.
  void OnPacketSent(PnSpace space, std::uint64_t pn, Building& b, std::size_t size, Time now);
  bool HasToSend(PnSpace space, bool congestionOk, Time now) const;
  bool HasControlToSend() const;
  bool StreamHasSendable(std::uint64_t id, const SendStream& s) const;
  bool WriteStreamFrames(Writer& w, SentPacket& rec);
  bool WriteStreamRetx(Writer& w, std::uint64_t id, SendStream& s, SentPacket& rec);
  bool WriteStreamNew(Writer& w, std::uint64_t id, SendStream& s, SentPacket& rec);
  bool BuildClose(MutBytes out, std::size_t& total);
  // The packets of one datagram, lowest space first.
  std::size_t BuildDatagram(MutBytes out, Time now, bool ccOk);
  // One PING padded to the next size to try, once the handshake is confirmed.
  std::size_t MaybeProbeMtu(MutBytes out, Time now);
  // The header of a packet of `space`: where the length field and the
  // packet number went (the length field is 0 for short headers).
  std::pair<std::size_t, std::size_t> WriteHeader(Writer& w, PnSpace space, bool zeroRtt, std::uint64_t pn,
                                                  std::size_t pnLen);
  // Fills the length, seals the payload and protects the header; the size.
  std::size_t Seal(const PacketKey& key, MutBytes out, std::uint64_t pn, std::size_t pnLen, std::size_t hdrLen,
                   std::size_t payloadLen, std::size_t lenPos, std::size_t pnPos);
  void OnHandshakeComplete(Time now);
  void MaybeRelease(std::uint64_t id);
  void RequeueForProbe(PnSpace space);
  void UpdateIdle(Time now) { lastActivity_ = now; }
  void QueueMaxData();
  bool LocalStream(std::uint64_t id) const { return (id & 1) == (role_ == Role::Server ? 1u : 0u); }
  Role role_ = Role::Client;
  State state_ = State::Handshaking;
  Config cfg_;
  std::unique_ptr<TlsSession> tls_;
  Error tlsError_;
  PerSpace<Space> spaces_;
  PacketKey zeroRttTx_, zeroRttRx_;
  PacketKey nextRx_, nextTx_;  // the next key phase
  bool keyUpdatePending_ = false;  // our update not yet answered
  std::uint64_t keyPhaseFirstPn_ = 0;
  std::uint64_t keyUpdates_ = 0;
  std::uint64_t phasePackets_ = 0;  // sealed with the current 1-RTT key
  std::uint64_t authFailures_ = 0;  // 1-RTT packets that failed to open
  // Updates the keys before the packets sealed with one reach the limit.
  void MaybeUpdateKey(Time now);
  PacketKey prevRx_;
  ConnectionId odcid_;
  std::optional<ConnectionId> retryScid_;
  LocalCids localIds_;
  PeerCids peerIds_;
  ResetTokenSource resetTokenFor_;
  ConnectionId pktDcid_;  // of the packet being processed
  void IssueCids();
  bool OnNewConnectionId(const Frame& f, Time now);
  bool OnRetireConnectionId(const Frame& f, Time now);
  void ResetMtuSteps();  // the sizes path MTU probing tries, from the start
  std::optional<ResetToken> ownResetToken_;
  std::vector<std::uint8_t> token_, newToken_;
  bool gotFirstPacket_ = false;
  bool retried_ = false;
  bool handshakeDone_ = false, handshakeConfirmed_ = false, handshakeDoneSend_ = false;
  bool addressValidated_ = false;
  std::uint64_t bytesReceivedUnvalidated_ = 0, bytesSentUnvalidated_ = 0;
  std::optional<TransportParams> peerParams_;
  std::vector<std::uint8_t> peerParamsRaw_;
  bool triedEarly_ = false, earlyRejected_ = false;
  TransportParams localParams_;
  congestion::RttStats rtt_;
  congestion::ControllerPtr cc_;
  congestion::ByteCount bytesInFlight_ = 0;
  std::size_t maxDatagramSize_ = 1252;
  // Path MTU probing: the sizes still to try, largest first, one in flight.
  std::vector<std::size_t> mtuSteps_;
  bool mtuProbeInFlight_ = false;
  int ptoCount_ = 0;
  Time lastActivity_ = 0, lastAckElicitingSentAfterRecv_ = 0, lastSend_ = 0;
  bool pingPending_ = false;
  // Closing
  CloseInfo closeInfo_;
  bool closeSend_ = false;
  Time closeDeadline_ = 0;
  bool closeIsApp_ = false;
  std::uint64_t closeCode_ = 0;
  std::string closeReason_;
  // Streams and flow control
  std::map<std::uint64_t, Stream> streams_;
  std::uint64_t nextBidi_ = 0, nextUni_ = 0;  // our next stream index
  std::uint64_t peerMaxBidi_ = 0, peerMaxUni_ = 0;  // streams we may open
  std::uint64_t peerOpenedBidi_ = 0, peerOpenedUni_ = 0;  // count of peer streams seen
  std::uint64_t localMaxBidi_ = 0, localMaxUni_ = 0;  // limits we gave
  std::uint64_t closedPeerBidi_ = 0, closedPeerUni_ = 0;
  bool maxStreamsBidiPending_ = false, maxStreamsUniPending_ = false;
  std::deque<std::uint64_t> acceptBidi_, acceptUni_;
  std::uint64_t peerMaxData_ = 0, sentData_ = 0;
  std::uint64_t maxData_ = 0, recvData_ = 0, consumedData_ = 0;
  bool maxDataPending_ = false;
  std::uint64_t connWindow_ = 0;
  Time connEpochStart_ = 0;
  std::uint64_t connEpochOffset_ = 0;
  // Once more than half a window has been read in the current epoch:
  // doubles window (up to max) when that went faster than four round trips
  // per window, and starts a new epoch. True when it grew.
  bool TuneWindow(std::uint64_t& window, std::uint64_t max, std::uint64_t readOffset, Time& epochStart,
                  std::uint64_t& epochOffset) const;
  void NewRecvStream(RecvStream& r) const;
  std::size_t streamSendBuffer_ = 1u << 20;
  std::uint64_t rrCursor_ = 0;
  std::set<std::uint64_t> sendQueue_, maxStreamDataQueue_;
  std::vector<std::uint64_t> streamOrder_;  // reused by every packet built
  // Paths and ECN
  PathManager paths_;
  EcnValidator ecn_;
  std::uint64_t sendPath_ = 0;
  bool ccIsDefault_ = true;
  bool nonProbing_ = false;  // the packet being handled has more than path frames
  void StartProbe(std::uint64_t path, Time now, bool revert);
  // A datagram with only path frames for `path` (challenge and responses).
  std::size_t BuildPathProbe(MutBytes out, Time now);
  void OnPathValidated(Time now);
  // A new path starts from a fresh congestion and RTT state.
  void ResetPathState();
  std::int64_t ccPn_ = 0;
  bool txPhase_ = false, rxPhase_ = false;
  std::uint8_t rxEcn_ = 0, sendEcn_ = 0;
  // Datagrams
  std::deque<std::vector<std::uint8_t>> dgramOut_, dgramIn_;
  // Reused for every frame parsed and every ACK handled: no allocation each.
  Frame rxFrame_;
  SentLedger::Acked acked_;
  Stats stats_;
};

}  // namespace ostrel::transport::quic
