// The mieru UDP carrier: sessions over datagrams, each session a reliable
// ordered byte stream of its own. Every open request, data segment and close
// request takes the session's next sequence number and stays queued until
// the peer's cumulative acknowledgement passes it. Segments are resent when
// their timeout passes (doubled at each resend) or at once after three
// repeated acknowledgements; the receiver holds early segments, hands them
// on in order and tells the sender how much more it can take.
#pragma once

#include <deque>
#include <map>
#include <memory>
#include <mutex>

#include "core/kernel/transport/http/notifier.hpp"
#include "core/kernel/transport/mieru/packet.hpp"
#include "core/kernel/transport/mieru/underlay.hpp"

namespace ostrel::transport::mieru {

class UdpUnderlay;
using UdpUnderlayPtr = std::shared_ptr<UdpUnderlay>;

// Payload bytes one datagram carries at most.
inline constexpr std::size_t kUdpMaxPayload = kMaxDatagram - kPacketOverhead - 64;

// Socket buffers large enough for a full window of every session.
void GrowSocketBuffers(const net::PacketConnPtr& pc);

struct UdpCounters {
  std::uint64_t sent = 0, resent = 0, fastResent = 0, received = 0, duplicates = 0;
};

class UdpUnderlay final : public Carrier, public std::enable_shared_from_this<UdpUnderlay> {
 public:
  // Client: pc is its own socket, towards server.
  static UdpUnderlayPtr NewClient(net::PacketConnPtr pc, net::Addr server, std::string_view username,
                                  std::string_view password, ShaperPtr shaper = nullptr);
  // Server: one peer of a shared socket, whose first datagram opened with
  // key, of user.
  static UdpUnderlayPtr NewServer(net::PacketConnPtr pc, net::Addr peer, const Key& key, std::string user,
                                  ServerParams params);
  ~UdpUnderlay() override;

  // Starts the timers and the sender (and, for a client, the socket reader).
  void Run();
  // One datagram from the peer; false when it does not open (dropped).
  bool Input(std::span<const std::uint8_t> datagram);
  // The server's first datagram of this peer, already opened and checked.
  void InputOpened(Packet p);

  Task<errors::Result<SessionPtr>> OpenSession(std::vector<std::uint8_t> first) override;
  void Close() override;
  bool IsClosed() const noexcept override;
  std::size_t SessionCount() override;
  void CloseWhenIdle() override;
  Executor GetExecutor() const override { return ex_; }
  UdpCounters Counters();
  // Sessions whose send queue is full while the peer's window is closed:
  // their writers wait until the peer reads (tests).
  std::size_t SessionsShutOut();

 protected:
  Task<IoResult> sendData(std::uint32_t sid, std::span<const std::uint8_t> p) override;
  void sessionClosed(std::uint32_t sid, bool notifyPeer) override;
  net::Addr localAddr() const override { return pc_->LocalAddr(); }
  net::Addr remoteAddr() const override { return peer_; }

 private:
  using Notifier = transport::http::detail::Notifier;
  struct Sent {
    SegmentType type;
    std::uint32_t seq = 0;
    std::vector<std::uint8_t> payload;
    TimePoint sentAt{}, resendAt{};
    int sends = 0;
    bool sacked = false;  // the peer holds it, ahead of a gap
  };
  struct Stream {
    std::uint32_t id = 0;
    SessionPtr session;
    // Sending.
    std::uint32_t nextSeq = 0;
    std::uint32_t una = 0;  // the oldest sequence number not acknowledged
    std::deque<Sent> inflight, pending;
    std::uint32_t peerWindow = 0;
    int dupAcks = 0;
    std::uint32_t recoverUntil = 0;  // set by a fast resend: acks below it resend the next hole
    bool recovering = false;
    // Congestion window in segments, and where slow start ends.
    double cwnd = 32;
    double ssthresh = 1e9;
    TimePoint lastCut{};  // the window shrinks at most once a round trip
    bool closeQueued = false;
    // Receiving.
    std::uint32_t recvNext = 0;
    std::map<std::uint32_t, Packet> early;
    std::deque<std::vector<std::uint8_t>> ready;  // in order, not yet handed to the session
    bool peerClosed = false;
    int ackOwed = 0;
    bool ackNow = false;
    std::uint32_t advertised = 0;
    TimePoint lastSend{};
    TimePoint openedAt{};
    bool ended = false;  // no more delivery
    Error endErr;
    std::shared_ptr<Notifier> writable = std::make_shared<Notifier>();
    std::shared_ptr<Notifier> readable = std::make_shared<Notifier>();
  };
  using StreamPtr = std::shared_ptr<Stream>;
  struct Tombstone {
    std::uint32_t recvNext;
    TimePoint at;
  };

  UdpUnderlay() = default;
  static Task<void> readLoop(UdpUnderlayPtr self);
  static Task<void> sendLoop(UdpUnderlayPtr self);
  static Task<void> tickLoop(UdpUnderlayPtr self);
  static Task<void> deliverLoop(UdpUnderlayPtr self, StreamPtr st);
  static Task<IoResult> sendOn(UdpUnderlayPtr self, std::uint32_t sid, std::vector<std::uint8_t> bytes);

  SessionPtr openLocked(std::vector<std::uint8_t> first);
  void startDelivery();
  bool queueLocked(std::uint32_t sid, std::span<const std::uint8_t> bytes, std::size_t& done,
                   std::shared_ptr<Notifier>& wait);
  // All below under mu_.
  void inputLocked(Packet p, std::vector<std::pair<SessionPtr, std::string>>& opened);
  void onAck(Stream& st, std::uint32_t ackSeq, std::uint32_t window, bool pureAck);
  void onSack(Stream& st, std::uint32_t ackSeq, std::span<const std::uint8_t> bitmap);
  void cut(Stream& st, bool timeout);
  void accept(Stream& st, Packet& p);
  void flush(Stream& st);
  void transmit(Stream& st, Sent& s);
  void sendControl(std::uint32_t sid, SegmentType t, std::uint32_t seq, std::uint32_t ackSeq, std::uint32_t window,
                   std::span<const std::uint8_t> payload = {});
  void sendAck(std::uint32_t sid, Stream& st);
  std::uint32_t windowOf(const Stream& st) const;
  void endStream(std::uint32_t sid, Stream& st, Error e, bool eof);
  StreamPtr newStream(std::uint32_t sid);
  void closeLocked(Error e);
  SegmentType dataType() const { return isClient_ ? SegmentType::DataClientToServer : SegmentType::DataServerToClient; }
  SegmentType ackType() const { return isClient_ ? SegmentType::AckClientToServer : SegmentType::AckServerToClient; }
  bool fromPeer(SegmentType t) const;

  net::PacketConnPtr pc_;
  net::Addr peer_;
  Executor ex_;
  bool isClient_ = false;
  std::string user_;
  Key key_{};
  ServerParams params_;
  ShaperPtr shaper_;

  mutable std::mutex mu_;
  std::map<std::uint32_t, StreamPtr> streams_;
  std::map<std::uint32_t, Tombstone> tombstones_;
  std::vector<StreamPtr> toStart_;  // new sessions whose delivery task is not running yet
  std::deque<std::vector<std::uint8_t>> outq_;
  std::shared_ptr<Notifier> sendable_ = std::make_shared<Notifier>();
  std::uint32_t nextId_ = 0;
  bool closed_ = false;
  bool closeWhenIdle_ = false;
  bool sessionOpened_ = false;  // a session was opened: "idle" means after it
  TimePoint lastRecv_ = Clock::now();
  TimePoint idleSince_ = Clock::now();
  // Round-trip estimate shared by the sessions (one path).
  Duration srtt_{}, rttvar_{};
  Duration rto_ = std::chrono::milliseconds(500);
  UdpCounters counters_;
};

}  // namespace ostrel::transport::mieru
