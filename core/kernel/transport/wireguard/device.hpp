// A WireGuard device in user space: peers with their allowed IPs, the
// handshake and its timers, cookies under load, transport sessions with
// their replay windows, and roaming. It takes plain IP packets through Send
// and hands decrypted ones to its deliver function; datagrams go through a
// Bind. Configured with the key=value lines of the cross-platform userspace
// configuration protocol. With the AmneziaWG switch it also takes that
// protocol's keys: signature and junk packets before each handshake
// initiation, padding in front of every message and header values drawn
// from ranges in place of the message types.
//
// Threading: one lock guards all state; Send and Close may be called from
// any thread. The device runs a receive task, a send task and a timer task.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "core/kernel/common/buf/buffer.hpp"
#include "core/kernel/common/net/addr.hpp"
#include "core/kernel/common/runtime/runtime.hpp"
#include "core/kernel/transport/wireguard/amnezia.hpp"
#include "core/kernel/transport/wireguard/noise.hpp"

namespace ostrel::transport::wireguard {

struct Datagram {
  buf::Buffer data;
  net::Addr from;
};

// The device's UDP side.
class Bind {
 public:
  virtual ~Bind() = default;
  // The next datagram; an error once closed (and on a failed read).
  virtual Task<errors::Result<Datagram>> Receive() = 0;
  // Waits for one datagram and appends it, with what else is already
  // waiting, to out; by default one Receive.
  virtual Task<Error> ReceiveBatch(std::vector<Datagram>& out);
  virtual Task<Error> Send(buf::Buffer datagram, net::Addr to) = 0;
  // Sends datagrams in order; by default one Send each. The first failure
  // is answered, the rest are still tried.
  virtual Task<Error> SendBatch(std::vector<std::pair<buf::Buffer, net::Addr>>& datagrams);
  virtual void Close() = 0;
  virtual bool Closed() const = 0;
};

// The protocol's timers. Tests shorten them through TimingForTests.
struct Timing {
  Duration rekeyAfterTime = std::chrono::seconds(120);
  Duration rejectAfterTime = std::chrono::seconds(180);
  Duration rekeyAttemptTime = std::chrono::seconds(90);
  Duration rekeyTimeout = std::chrono::seconds(5);
  Duration keepaliveTimeout = std::chrono::seconds(10);
  Duration cookieRefreshTime = std::chrono::seconds(120);
  std::uint64_t rekeyAfterMessages = std::uint64_t{1} << 60;
  Duration tick = std::chrono::milliseconds(50);
};
// Test hook: the timing new devices take. Not a setting.
Timing& TimingForTests();

inline constexpr std::uint64_t kRejectAfterMessages = ~std::uint64_t{0} - (1u << 13);

struct AllowedIp {
  boost::asio::ip::address addr;
  int bits = 0;
  bool Contains(const boost::asio::ip::address& ip) const;
};

struct PeerStatus {
  Key publicKey{};
  net::Addr endpoint;
  std::uint64_t handshakes = 0;
  std::uint64_t rxBytes = 0, txBytes = 0;
  bool hasSession = false;
};

class Device : public std::enable_shared_from_this<Device> {
 public:
  using Deliver = std::function<void(buf::Buffer packet)>;
  // Hands on the packets of one batch of datagrams at once.
  using DeliverBatch = std::function<void(std::span<buf::Buffer> packets)>;
  // Verbose messages (false) and errors (true).
  using Logger = std::function<void(bool error, const std::string& msg)>;

  Device(std::shared_ptr<Bind> bind, Deliver deliver, Logger log, bool amnezia);
  ~Device();

  // Applies a configuration text; an error names the offending line.
  Error IpcSet(std::string_view text);
  // Starts the tasks; nothing is sent before.
  Error Up();
  // Encrypts one IP packet for the peer whose allowed IPs hold its
  // destination; packets for no peer are dropped.
  void Send(buf::Buffer packet);
  void Close();

  std::vector<PeerStatus> Peers() const;
  const Key& PublicKey() const noexcept { return self_.pub; }
  // Test hook: answer handshakes with cookies unless they carry a valid MAC2.
  void SetUnderLoadForTests(bool on);
  // Handles one datagram as if it had arrived (the receive task's step).
  void Receive(buf::Buffer datagram, const net::Addr& from);
  // Handles datagrams read together, under one lock; what they carry goes
  // to the batch deliver function when there is one.
  void Receive(std::span<Datagram> datagrams);
  // Set before Up.
  void SetDeliverBatch(DeliverBatch f) { deliverBatch_ = std::move(f); }

 private:
  struct Keypair;
  struct Peer;
  struct Out {
    std::vector<std::pair<buf::Buffer, net::Addr>> datagrams;
    std::vector<buf::Buffer> delivered;
    // An AmneziaWG burst that waits before it goes out.
    std::vector<std::pair<buf::Buffer, net::Addr>> later;
    Duration laterBy{};
  };

  static Task<void> ReceiveLoop(std::shared_ptr<Device> self);
  static Task<void> SendLoop(std::shared_ptr<Device> self);
  static Task<void> TimerLoop(std::shared_ptr<Device> self);
  static Task<void> SendLater(std::shared_ptr<Device> self, std::vector<std::pair<buf::Buffer, net::Addr>> d,
                              Duration by);

  // All below with mu_ held.
  Peer* PeerFor(const boost::asio::ip::address& dst);
  Peer* PeerByKey(const Key& pub);
  std::uint32_t NewIndex(Peer* p);
  void DropIndex(std::uint32_t i);
  void DropKeypair(std::unique_ptr<Keypair>& kp);
  bool Usable(const Keypair* kp, TimePoint now) const;
  void Initiate(Out& o, Peer& p, TimePoint now, bool retry);
  // The signature and junk packets, then the padded initiation.
  void SendBurst(Out& o, Peer& p, const std::uint8_t* msg, TimePoint now);
  // Reads one AmneziaWG key; nullopt when it is none.
  std::optional<Error> ApplyAmnezia(awg::Config& next, bool& touched, awg::Dialect d, std::string_view key,
                                    std::string_view v);
  void SendData(Out& o, Peer& p, Keypair& kp, std::span<const std::byte> payload, TimePoint now);
  void SendKeepalive(Out& o, Peer& p, TimePoint now);
  void Emit(Out& o, Peer& p, buf::Buffer d);
  void FlushStaged(Out& o, Peer& p, TimePoint now);
  void OnInitiation(Out& o, const std::uint8_t* m, const net::Addr& from, TimePoint now);
  void OnResponse(Out& o, const std::uint8_t* m, const net::Addr& from, TimePoint now);
  void OnCookie(const std::uint8_t* m);
  void OnTransport(Out& o, buf::Buffer& d, const net::Addr& from, TimePoint now);
  void OnDatagram(Out& o, buf::Buffer& d, const net::Addr& from, TimePoint now);
  // Queues o's datagrams for the send task; the wake-up to call after the
  // lock is released.
  std::function<void(int)> QueueOut(Out& o);
  // Checks MAC2 under load and answers with a cookie when it is missing.
  bool PassLoadCheck(Out& o, const std::uint8_t* m, std::size_t n, std::uint32_t senderIndex, const net::Addr& from,
                     TimePoint now);
  void Tick(Out& o, TimePoint now);

  // padding random bytes, then the message.
  buf::Buffer Framed(const std::uint8_t* msg, std::size_t n, int padding);

  std::shared_ptr<Bind> bind_;
  Deliver deliver_;
  DeliverBatch deliverBatch_;
  Logger log_;
  const bool amnezia_;
  const Timing timing_;

  mutable std::mutex mu_;
  bool up_ = false, closed_ = false;
  Identity self_;
  awg::Config awg_;
  awg::Schedule schedule_;
  std::vector<std::unique_ptr<Peer>> peers_;
  std::unordered_map<std::uint32_t, Peer*> index_;
  bool underLoad_ = false;
  Key cookieSecret_{};
  TimePoint cookieSecretAt_{};
  std::deque<TimePoint> recentInitiations_;
  // The send task's queue.
  std::deque<std::pair<buf::Buffer, net::Addr>> outbox_;
  std::function<void(int)> sender_;
};

}  // namespace ostrel::transport::wireguard
