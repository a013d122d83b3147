// The Sudoku stream multiplexer: many byte streams over one handshaken
// connection, in frames of a type, a stream id and a length. There is no
// flow control on the wire; a stream holds at most 4 MiB unread, and the
// session stops reading while one is full.
#pragma once

#include <deque>
#include <map>
#include <memory>
#include <mutex>

#include "core/kernel/common/net/conn.hpp"
#include "core/kernel/common/queue/async_mutex.hpp"
#include "core/kernel/common/runtime/context.hpp"
#include "core/kernel/transport/http/notifier.hpp"
#include "core/kernel/transport/sudoku/record.hpp"

namespace ostrel::transport::sudoku::multiplex {

inline constexpr std::uint8_t kFrameOpen = 1, kFrameData = 2, kFrameClose = 3, kFrameReset = 4;
inline constexpr std::size_t kHeaderSize = 9;
inline constexpr std::size_t kMaxFramePayload = 262144;
inline constexpr std::size_t kMaxWriteChunk = 131072;
inline constexpr std::size_t kMaxStreamQueued = 4194304;
inline constexpr std::size_t kAcceptQueueSize = 256;

class Session;
using NotifierPtr = transport::http::detail::NotifierPtr;

class Stream final : public net::Conn, public net::HalfCloser {
 public:
  Stream(std::weak_ptr<Session> s, std::uint32_t id) : session_(std::move(s)), id_(id) {}
  Task<IoResult> Read(std::span<std::byte> p) override;
  Task<IoResult> Write(std::span<const std::byte> p) override;
  void Close() override;
  Error CloseWrite() override {
    Close();
    return {};
  }
  // The carrier's addresses, so a listener checks where the peer is.
  net::Addr LocalAddr() const override;
  net::Addr RemoteAddr() const override;
  Error SetReadDeadline(TimePoint) override { return {}; }
  Error SetWriteDeadline(TimePoint) override { return {}; }
  std::uint32_t Id() const { return id_; }

 private:
  friend class Session;
  // Appends received bytes, waiting while the stream is full.
  Task<void> Enqueue(Bytes b);
  // Ends the stream here without telling the peer.
  void CloseNoSend(Error e);

  std::weak_ptr<Session> session_;
  std::uint32_t id_;
  std::mutex mu_;
  bool closed_ = false;
  Error closeErr_;
  std::deque<Bytes> queue_;
  std::size_t off_ = 0;  // into queue_.front()
  std::size_t queued_ = 0;
  NotifierPtr readable_ = std::make_shared<transport::http::detail::Notifier>();
  NotifierPtr space_ = std::make_shared<transport::http::detail::Notifier>();
};
using StreamPtr = std::shared_ptr<Stream>;

struct Accepted {
  StreamPtr stream;
  Bytes payload;
  Error err;
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  static errors::Result<std::shared_ptr<Session>> NewClient(net::ConnPtr conn);
  static errors::Result<std::shared_ptr<Session>> NewServer(net::ConnPtr conn);
  ~Session();

  Task<errors::Result<StreamPtr>> OpenStream(Bytes payload);
  Task<Accepted> AcceptStream();
  bool IsClosed() const;
  void Close() { CloseWithError(errors::ClosedPipe()); }
  Error ClosedErr() const;
  // The id the next open takes after `last` (never 0).
  static std::uint32_t NextID(std::uint32_t last) { return last == 0xFFFFFFFFu ? 1 : last + 1; }
  void SetNextIDForTest(std::uint32_t last) { nextID_ = last; }

 private:
  friend class Stream;
  explicit Session(net::ConnPtr conn, bool server) : conn_(std::move(conn)), server_(server) {}
  Task<Error> SendFrame(std::uint8_t type, std::uint32_t id, std::span<const std::uint8_t> payload);
  Task<void> SendReset(std::uint32_t id, std::string reason);
  void CloseWithError(Error e);
  void Remove(std::uint32_t id);
  StreamPtr Find(std::uint32_t id);
  static Task<void> ReadLoop(std::shared_ptr<Session> self);
  static Task<void> Deliver(std::shared_ptr<Session> self, StreamPtr s, Bytes payload);

  net::ConnPtr conn_;
  bool server_;
  queue::AsyncMutex writeMu_;
  mutable std::mutex mu_;
  std::map<std::uint32_t, StreamPtr> streams_;
  std::uint32_t nextID_ = 0;
  bool closed_ = false;
  Error closeErr_;
  std::deque<std::pair<StreamPtr, Bytes>> accept_;
  NotifierPtr acceptReady_ = std::make_shared<transport::http::detail::Notifier>();
  NotifierPtr acceptSpace_ = std::make_shared<transport::http::detail::Notifier>();
};
using SessionPtr = std::shared_ptr<Session>;

}  // namespace ostrel::transport::sudoku::multiplex

namespace ostrel::transport::sudoku {

class MultiplexClient {
 public:
  // After the client handshake on conn: the start message, then the session.
  static Task<errors::Result<std::shared_ptr<MultiplexClient>>> Start(net::ConnPtr conn);
  Task<errors::Result<net::ConnPtr>> Dial(ContextPtr ctx, std::string target);
  void Close();
  bool IsClosed() const;

 private:
  multiplex::SessionPtr sess_;
};

class MultiplexServer {
 public:
  static errors::Result<std::shared_ptr<MultiplexServer>> Accept(net::ConnPtr conn);
  struct TCP {
    net::ConnPtr conn;
    std::string target;
    Error err;
  };
  Task<TCP> AcceptTCP();
  void Close();

 private:
  multiplex::SessionPtr sess_;
};

}  // namespace ostrel::transport::sudoku
