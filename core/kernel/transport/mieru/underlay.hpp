// One mieru underlay: a carrier connection (TCP) that multiplexes sessions,
// each an ordinary byte stream. The client opens sessions; the server
// authenticates the first segment (any user's key of the neighbouring
// minutes, a timestamp near its clock, a nonce it has not seen before) and
// hands each new session to its handler.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/kernel/common/net/conn.hpp"
#include "core/kernel/common/net/deadline/pipe.hpp"
#include "core/kernel/common/net/packet/async.hpp"
#include "core/kernel/common/queue/async_semaphore.hpp"
#include "core/kernel/common/queue/chan.hpp"
#include "core/kernel/transport/mieru/protocol.hpp"
#include "core/kernel/transport/mieru/shaping.hpp"

namespace ostrel::transport::mieru {

class Underlay;
class Session;
using UnderlayPtr = std::shared_ptr<Underlay>;
using SessionPtr = std::shared_ptr<Session>;

struct ServerUser {
  std::string name;
  std::array<std::uint8_t, 32> hashedPassword;
};

// The server's users and whether a client must name itself in its nonce.
struct ServerUsers {
  std::vector<ServerUser> users;
  bool userHintIsMandatory = false;

  // Each user's keys of the minutes around minute (earliest first), derived
  // once per minute rather than on every connection.
  std::shared_ptr<const std::vector<Key>> KeysAround(std::int64_t minute) const;
  // The keys to try on a client's nonce: users whose hint it carries first,
  // the others only when a hint is not required. owners gets each key's
  // user index.
  void Candidates(const Nonce& nonce, std::int64_t minute, std::vector<Key>& keys,
                  std::vector<std::size_t>& owners) const;

 private:
  mutable std::mutex mu_;
  mutable std::int64_t cachedMinute_ = -1;
  mutable std::shared_ptr<const std::vector<Key>> cached_;
};

// First nonces seen recently: a recorded first segment sent again is refused.
class ReplayCache {
 public:
  // True when nonce came before (within the window); records it otherwise.
  bool Seen(const Nonce& nonce, std::int64_t minute);
  std::size_t Size();

 private:
  std::mutex mu_;
  std::map<Nonce, std::int64_t> seen_;
  std::int64_t pruned_ = 0;
};

using SessionHandler = std::function<void(SessionPtr, const std::string& user)>;
struct ServerParams {
  std::shared_ptr<const ServerUsers> users;
  std::shared_ptr<ReplayCache> replay;
  SessionHandler onSession;
  ShaperPtr shaper;  // the default shape when empty
};

// What carries sessions, over TCP or UDP: the engines open and count
// sessions on it, and each session sends and closes through it.
class Carrier {
 public:
  virtual ~Carrier() = default;
  // Client: a new session whose open request carries first (the proxy
  // request).
  virtual Task<errors::Result<SessionPtr>> OpenSession(std::vector<std::uint8_t> first) = 0;
  virtual void Close() = 0;
  virtual bool IsClosed() const noexcept = 0;
  virtual std::size_t SessionCount() = 0;
  // Closes the carrier once its last session has closed.
  virtual void CloseWhenIdle() = 0;
  virtual Executor GetExecutor() const = 0;

 protected:
  friend class Session;
  // Sends all of p on session sid, or fails.
  virtual Task<IoResult> sendData(std::uint32_t sid, std::span<const std::uint8_t> p) = 0;
  virtual void sessionClosed(std::uint32_t sid, bool notifyPeer) = 0;
  virtual net::Addr localAddr() const = 0;
  virtual net::Addr remoteAddr() const = 0;
};
using CarrierPtr = std::shared_ptr<Carrier>;

class Underlay final : public Carrier, public std::enable_shared_from_this<Underlay> {
 public:
  using SessionHandler = mieru::SessionHandler;
  using ServerParams = mieru::ServerParams;

  static UnderlayPtr NewClient(net::ConnPtr conn, std::string_view username, std::string_view password,
                               ShaperPtr shaper = nullptr);
  static UnderlayPtr NewServer(net::ConnPtr conn, ServerParams params);
  ~Underlay();

  // Client: starts the receive loop.
  void Run();
  // Server: the receive loop, until the underlay ends.
  Task<void> Serve();
  Task<errors::Result<SessionPtr>> OpenSession(std::vector<std::uint8_t> first) override;

  void Close() override;
  bool IsClosed() const noexcept override { return die_.load(); }
  std::size_t SessionCount() override;
  std::size_t SessionsOpened() const noexcept { return opened_.load(); }
  void CloseWhenIdle() override { closeWhenIdle_ = true; }
  const std::string& User() const noexcept { return user_; }
  Executor GetExecutor() const override { return conn_->GetExecutor(); }

 protected:
  Task<IoResult> sendData(std::uint32_t sid, std::span<const std::uint8_t> p) override;
  void sessionClosed(std::uint32_t sid, bool notifyPeer) override;
  net::Addr localAddr() const override { return conn_->LocalAddr(); }
  net::Addr remoteAddr() const override { return conn_->RemoteAddr(); }

 private:
  Underlay() = default;
  static Task<void> recvTask(UnderlayPtr self);
  Task<Error> recvLoop();
  Task<Error> authenticate();
  Task<Error> dispatch(Segment s);
  Task<IoResult> writeSegment(SegmentType t, std::uint32_t sid, std::span<const std::uint8_t> payload);
  static Task<IoResult> writeOn(UnderlayPtr self, SegmentType t, std::uint32_t sid, std::vector<std::uint8_t> payload);
  Task<IoResult> writeOnHere(SegmentType t, std::uint32_t sid, std::span<const std::uint8_t> payload);
  SessionPtr find(std::uint32_t sid);
  SegmentType dataType() const { return isClient_ ? SegmentType::DataClientToServer : SegmentType::DataServerToClient; }

  net::ConnPtr conn_;
  bool isClient_ = false;
  std::string user_;
  std::array<std::uint8_t, 32> hashed_{};
  ServerParams params_;
  ShaperPtr shaper_;
  std::unique_ptr<SegmentReader> reader_;
  std::unique_ptr<SegmentWriter> writer_;  // under writeLock_
  std::uint32_t sendSeq_ = 0;              // under writeLock_
  packet::AsyncMutex writeLock_;
  std::mutex mu_;
  std::map<std::uint32_t, SessionPtr> sessions_;
  std::atomic<std::uint32_t> nextId_{0};
  std::atomic<std::size_t> opened_{0};
  std::atomic<bool> die_{false};
  std::atomic<bool> closeWhenIdle_{false};
};

// One session of a carrier, used as an ordinary connection. A close ends
// both directions; the peer's close ends reads after the data before it.
// Received data waits in the session's own inbox, so a session that is not
// read holds up the others only once its inbox is full.
class Session final : public net::Conn {
 public:
  Session(std::uint32_t id, CarrierPtr u);
  ~Session() override;

  Task<IoResult> Read(std::span<std::byte> p) override;
  Task<IoResult> Write(std::span<const std::byte> p) override;
  void Close() override;
  net::Addr LocalAddr() const override;
  net::Addr RemoteAddr() const override;
  Error SetReadDeadline(TimePoint t) override;
  Error SetWriteDeadline(TimePoint t) override;
  Executor GetExecutor() const override;

  std::uint32_t Id() const noexcept { return id_; }

 private:
  friend class Underlay;
  friend class UdpUnderlay;
  struct Inbox {
    explicit Inbox(std::size_t n) : chunks(n), credit(n) {}
    queue::Chan<std::vector<std::uint8_t>> chunks;
    queue::AsyncSemaphore credit;
  };
  static Task<void> pump(std::shared_ptr<Inbox> in, std::shared_ptr<deadline::PipeEnd> w);
  // The receive loop's hand-over; waits only while the inbox is full.
  Task<void> deliver(std::vector<std::uint8_t> data);
  void closeLocally(bool peerClosed);

  std::uint32_t id_;
  CarrierPtr u_;
  std::shared_ptr<deadline::PipeEnd> pipeR_, pipeW_;
  std::shared_ptr<Inbox> inbox_;
  deadline::PipeDeadline writeDeadline_;
  mutable std::mutex mu_;
  bool dead_ = false;
  Error readErr_;
};

}  // namespace ostrel::transport::mieru
