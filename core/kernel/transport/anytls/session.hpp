// The AnyTLS session: many byte streams over one (TLS) connection in frames
// of a 7-byte header (command, stream id, length) and data. The client half
// pads its first writes by the padding scheme; the server half acknowledges
// streams (protocol version 2) and pushes its scheme to clients with another.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "core/kernel/common/net/conn.hpp"
#include "core/kernel/common/net/deadline/pipe.hpp"
#include "core/kernel/common/net/packet/async.hpp"
#include "core/kernel/transport/anytls/padding.hpp"

namespace ostrel::transport::anytls {

enum Command : std::uint8_t {
  cmdWaste = 0,
  cmdSYN = 1,
  cmdPSH = 2,
  cmdFIN = 3,
  cmdSettings = 4,
  cmdAlert = 5,
  cmdUpdatePaddingScheme = 6,
  cmdSYNACK = 7,
  cmdHeartRequest = 8,
  cmdHeartResponse = 9,
  cmdServerSettings = 10,
};

inline constexpr std::size_t kHeaderSize = 7;
inline constexpr std::size_t kMaxFrameData = 65535;
inline constexpr std::string_view kClientVersion = "ostrel/1.10.0";

struct FrameHeader {
  std::uint8_t cmd = 0;
  std::uint32_t sid = 0;
  std::uint16_t length = 0;
};
FrameHeader ParseHeader(std::span<const std::byte, kHeaderSize> b);
void EncodeHeader(const FrameHeader& h, std::byte* out);
// Whether a received frame of this command carries its length in data bytes.
bool CarriesData(std::uint8_t cmd);

// The authentication preface: password hash, padding length, zero padding.
std::vector<std::byte> BuildPreface(std::span<const std::uint8_t, 32> passwordSha256, const PaddingFactory& scheme);
std::array<std::uint8_t, 32> PasswordSha256(std::string_view password);

class Session;
class Stream;
using SessionPtr = std::shared_ptr<Session>;
using StreamPtr = std::shared_ptr<Stream>;

// Runs action after d unless the returned stop function ran first.
std::function<void()> NewDeadlineWatcher(Duration d, std::function<void()> action);

class Session : public std::enable_shared_from_this<Session> {
 public:
  using StreamHandler = std::function<void(StreamPtr)>;
  static SessionPtr NewClient(net::ConnPtr conn, PaddingRefPtr padding);
  // initial: bytes already read from conn that come before the rest of it.
  static SessionPtr NewServer(net::ConnPtr conn, PaddingRefPtr padding, StreamHandler onNewStream,
                              std::vector<std::byte> initial = {});
  ~Session();

  // Client: queues the settings and starts the receive loop.
  void Run();
  // Server: the receive loop, until it ends.
  Task<void> Serve();
  bool IsClosed() const noexcept { return die_.load(); }
  void Close();
  Task<errors::Result<StreamPtr>> OpenStream();

  // Pool bookkeeping.
  void SetDieHook(std::function<void()> f);
  std::uint64_t seq = 0;
  TimePoint idleSince{};
  std::uint8_t PeerVersion() const noexcept { return peerVersion_.load(); }
  std::size_t StreamCount();

 private:
  friend class Stream;
  Session() = default;
  static Task<void> recvTask(SessionPtr self);
  Task<Error> recvLoop();
  Task<Error> readExact(std::span<std::byte> out);
  Task<IoResult> writeDataFrame(std::uint32_t sid, std::span<const std::byte> b);
  Task<IoResult> writeControlFrame(std::uint8_t cmd, std::uint32_t sid, std::span<const std::byte> data);
  Task<IoResult> writeConn(std::vector<std::byte> b);
  static Task<IoResult> writeConnOn(SessionPtr self, std::vector<std::byte> b);
  Task<IoResult> sendShaped(std::vector<std::byte>& b, const PaddingFactory& f, std::uint32_t p);
  Task<Error> streamClosed(std::uint32_t sid);
  StreamPtr newStream(std::uint32_t id);
  StreamPtr findStream(std::uint32_t id);
  void stopWatchdog();

  net::ConnPtr conn_;
  packet::AsyncMutex connLock_;
  std::mutex streamLock_;
  std::map<std::uint32_t, StreamPtr> streams_;
  std::atomic<std::uint32_t> streamId_{0};
  std::atomic<bool> die_{false};
  std::mutex hookMu_;
  std::function<void()> dieHook_;
  std::mutex synDoneLock_;
  std::function<void()> synDone_;
  PaddingRefPtr padding_;
  std::atomic<std::uint8_t> peerVersion_{0};
  bool isClient_ = false;
  bool sendPadding_ = false;         // under connLock_
  std::atomic<bool> buffering_{false};
  std::vector<std::byte> buffer_;    // under connLock_
  std::atomic<std::uint32_t> pktCounter_{0};
  StreamHandler onNewStream_;
  // The receive loop's read buffer (its only reader).
  std::vector<std::byte> rbuf_;
  std::size_t rpos_ = 0;
};

// One stream of a session, used as an ordinary connection.
class Stream final : public net::Conn {
 public:
  Stream(std::uint32_t id, SessionPtr sess);
  ~Stream() override;

  Task<IoResult> Read(std::span<std::byte> p) override;
  // Splits writes into frames of at most 65535 bytes.
  Task<IoResult> Write(std::span<const std::byte> p) override;
  // Sends FIN in the background; a second close does nothing.
  void Close() override;
  net::Addr LocalAddr() const override;
  net::Addr RemoteAddr() const override;
  Error SetReadDeadline(TimePoint t) override;
  Error SetWriteDeadline(TimePoint t) override;
  Executor GetExecutor() const override;

  std::uint32_t Id() const noexcept { return id_; }
  // Server side: the stream's set-up outcome to a version-2 client; the first
  // report decides.
  Task<Error> HandshakeSuccess();
  Task<Error> HandshakeFailure(Error e);
  void SetDieHook(std::function<void()> f);

 private:
  friend class Session;
  void closeWithError(Error e);
  // A FIN from the peer ends reads as a normal end of stream (every byte
  // before it has been taken); a session that died ends them with an error.
  void closeLocally(bool peerFin = false);
  Error dieErr() const;
  std::function<void()> takeHook();

  std::uint32_t id_;
  SessionPtr sess_;
  std::shared_ptr<deadline::PipeEnd> pipeR_, pipeW_;
  deadline::PipeDeadline writeDeadline_;
  mutable std::mutex mu_;
  bool dead_ = false;
  Error dieErr_;   // what writes report once closed
  Error readErr_;  // what reads report once the data has run out
  std::function<void()> dieHook_;
  std::atomic<bool> reported_{false};
};

}  // namespace ostrel::transport::anytls
