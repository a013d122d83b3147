// A KCP session over a UDP socket as a stream connection, and the listener
// that accepts them. Packets go through erasure coding and then the packet
// cipher; the session's tasks run on the socket's executor.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "core/kernel/common/net/conn.hpp"
#include "core/kernel/common/queue/chan.hpp"
#include "core/kernel/transport/http/notifier.hpp"
#include "core/kernel/transport/kcp/crypt.hpp"
#include "core/kernel/transport/kcp/fec.hpp"
#include "core/kernel/transport/kcp/kcp.hpp"

namespace ostrel::transport::kcp {

struct SessionOptions {
  int dataShards = 0;
  int parityShards = 0;
  PacketCryptPtr crypt;
};

class Listener;

// Process-wide packet counters of every session.
struct Counters {
  std::atomic<std::uint64_t> inPkts{0}, outPkts{0}, inCsumErrors{0}, kcpInErrors{0}, fecParityShards{0},
      fecRecovered{0};
};
Counters& Stats();

class Session final : public net::Conn, public net::HalfCloser {
 public:
  Session(net::PacketConnPtr pc, net::Addr remote, std::uint32_t conv, const SessionOptions& o, bool ownsConn);
  ~Session() override;

  // Tuning, as the kcptun tool sets it.
  void SetStreamMode(bool on);
  void SetNoDelay(int nodelay, int interval, int resend, int nc);
  void SetWindowSize(int sndwnd, int rcvwnd);
  void SetMtu(int mtu);
  void SetACKNoDelay(bool on);
  // Outgoing bytes per second; 0 for no limit.
  void SetRateLimit(int bytesPerSecond);
  // The rest of the settings reach the socket, where it allows them.
  void SetDSCP(int dscp);
  void SetSocketBuffers(int bytes);

  Task<IoResult> Read(std::span<std::byte> p) override;
  Task<IoResult> Write(std::span<const std::byte> p) override;
  Error CloseWrite() override { return {}; }
  void Close() override;
  net::Addr LocalAddr() const override { return pc_->LocalAddr(); }
  net::Addr RemoteAddr() const override { return remote_; }
  Error SetReadDeadline(TimePoint t) override;
  Error SetWriteDeadline(TimePoint t) override;
  Executor GetExecutor() const override { return ex_; }

  std::uint32_t Conv() const { return conv_; }
  bool IsClosed() const;
  // Starts the timer (and, for a client, the socket's reader).
  void Start(bool readSocket);
  // One packet from the socket, already decrypted and checked.
  void Input(std::span<const std::byte> payload);
  // One raw packet: decrypts, checks and inputs it; false when it fails.
  bool RawInput(std::span<std::byte> packet);

 private:
  friend class Listener;
  void output(std::span<std::byte> pkt);
  void fail(Error e);
  Task<void> pace(std::size_t n);
  static Task<void> updateLoop(std::shared_ptr<Session> self);
  static Task<void> sendLoop(std::shared_ptr<Session> self);
  static Task<void> readLoop(std::shared_ptr<Session> self);

  net::PacketConnPtr pc_;
  net::Addr remote_;
  std::uint32_t conv_;
  PacketCryptPtr crypt_;
  bool ownsConn_;
  Executor ex_;
  std::size_t header_ = 0, trailer_ = 0;

  mutable std::mutex mu_;
  Kcp kcp_;
  std::optional<FecEncoder> fecEnc_;
  std::optional<FecDecoder> fecDec_;
  bool ackNoDelay_ = false;
  std::atomic<int> rateLimit_{0};
  double tokens_ = 0;  // of the writer's pacing
  TimePoint filled_ = Clock::now();
  bool closed_ = false;
  Error err_;
  TimePoint readDl_{}, writeDl_{};
  std::deque<std::vector<std::byte>> outq_;
  std::weak_ptr<Listener> listener_;
  using Notifier = transport::http::detail::Notifier;
  std::shared_ptr<Notifier> readable_ = std::make_shared<Notifier>(), writable_ = std::make_shared<Notifier>(),
                            sendable_ = std::make_shared<Notifier>();
};
using SessionPtr = std::shared_ptr<Session>;

// A new client session towards remote over pc (which it owns), with a
// random conversation id.
SessionPtr Dial(net::PacketConnPtr pc, net::Addr remote, const SessionOptions& o);

class Listener final : public std::enable_shared_from_this<Listener> {
 public:
  Listener(net::PacketConnPtr pc, const SessionOptions& o);
  // Begins reading the socket.
  void Start();
  Task<errors::Result<SessionPtr>> Accept();
  // Ends the listener and every session it made; the socket stays open.
  void Close();
  void SetDSCP(int dscp);
  void SetSocketBuffers(int bytes);

 private:
  friend class Session;
  static Task<void> readLoop(std::shared_ptr<Listener> self);
  void remove(const std::string& key, const Session* s);

  net::PacketConnPtr pc_;
  SessionOptions o_;
  std::mutex mu_;
  std::map<std::string, SessionPtr> sessions_;
  bool closed_ = false;
  std::shared_ptr<queue::Chan<SessionPtr>> acceptTx_;
  queue::Receiver<SessionPtr> acceptRx_;
};
using ListenerPtr = std::shared_ptr<Listener>;

ListenerPtr Listen(net::PacketConnPtr pc, const SessionOptions& o);

}  // namespace ostrel::transport::kcp
