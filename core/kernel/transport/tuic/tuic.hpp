// TUIC over our QUIC: what both versions' clients and servers share. The
// relayed TCP stream (one bidirectional QUIC stream), the UDP association's
// packet connection (QUIC datagrams or one unidirectional stream per packet,
// version 5 fragmenting large datagrams) and the error values.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "core/kernel/common/net/conn.hpp"
#include "core/kernel/common/net/conn_wrapper.hpp"
#include "core/kernel/common/queue/chan.hpp"
#include "core/kernel/common/runtime/context.hpp"
#include "core/kernel/transport/quic/endpoint.hpp"
#include "core/kernel/transport/tuic/wire.hpp"

namespace ostrel::transport::tuic {

enum class UdpRelayMode : std::uint8_t { Quic = 0, Native = 1 };

// "tuic: too many open streams": the client's stream budget is spent.
const Error& ErrTooManyOpenStreams();
// "tuic: client closed"
const Error& ErrClientClosed();

// Application error codes of a connection close.
inline constexpr std::uint64_t kCodeClientClosed = 0xfffffff0;
inline constexpr std::uint64_t kCodeAuthFailed = 0xfffffff1;
inline constexpr std::uint64_t kCodeAuthTimeout = 0xfffffff2;

using DialFunc = std::function<Task<errors::Result<quic::QuicConnPtr>>(ContextPtr)>;

// A relayed TCP connection on one bidirectional stream; the close action
// runs once, after the first Close.
class StreamConn final : public net::ConnWrapper<StreamConn> {
 public:
  StreamConn(std::shared_ptr<quic::QuicStream> s, std::function<void()> onClose);
  ~StreamConn() override;
  void Close() override;
  // Keeps ref alive as long as the connection.
  void Hold(std::shared_ptr<void> ref) { hold_ = std::move(ref); }

 private:
  std::once_flag once_;
  std::function<void()> onClose_;
  std::shared_ptr<void> hold_;
};

// Whole datagrams waiting for an association's reader: the client's
// replies, or on the server the client's datagrams with their targets.
struct Inbox {
  explicit Inbox(std::size_t cap = 256) : queue(cap) {}
  queue::Chan<Command> queue;
  Defragger defrag;
  std::atomic<bool> writeClosed{false};  // server: the client dissociated
};
using InboxPtr = std::shared_ptr<Inbox>;

// One UDP association. Reads come from the inbox; writes become Packet
// commands carried as the relay mode says. On the client its Close sends a
// Dissociate.
class PacketConn final : public net::PacketConn {
 public:
  struct Options {
    quic::QuicConnPtr conn;
    std::uint8_t ver = kVer5;
    std::uint32_t assocId = 0;
    UdpRelayMode mode = UdpRelayMode::Native;
    std::size_t maxPayload = kMaxFragmentPayloadV5;
    InboxPtr inbox;
    bool client = true;
    // Client: sees the outcome of every send and of the close.
    std::function<void(const quic::QuicConnPtr&, const Error&)> onError;
    std::function<void()> onClose;
  };
  explicit PacketConn(Options o);
  ~PacketConn() override;

  Task<net::PacketReadResult> ReadFrom(std::span<std::byte> p) override;
  Task<IoResult> WriteTo(std::span<const std::byte> p, const net::Addr& to) override;
  void Close() override;
  net::Addr LocalAddr() const override { return o_.conn->LocalAddr(); }
  Error SetReadDeadline(TimePoint) override { return {}; }
  Error SetWriteDeadline(TimePoint) override { return {}; }
  void Hold(std::shared_ptr<void> ref) { hold_ = std::move(ref); }
  // The reply path: a packet's source becomes its address field.
  Task<Error> Send(Command p);

 private:
  Task<Error> SendNative(Command p);
  Options o_;
  std::atomic<bool> closed_{false};
  std::once_flag once_;
  std::shared_ptr<void> hold_;
};

// Sends one command on a unidirectional stream of its own and ends it.
Task<Error> SendUni(const quic::QuicConnPtr& conn, const Command& c);
// Bytes a unidirectional stream may carry: one Packet with the largest data.
inline constexpr std::size_t kUniLimit = 0xffff + 300;
// Reads a unidirectional stream to its end (one command, at most limit bytes).
Task<errors::Result<std::vector<std::uint8_t>>> ReadUni(std::shared_ptr<quic::QuicStream> s, std::size_t limit);

// Milliseconds of the steady clock, for reassembly ages.
std::int64_t NowMs();

}  // namespace ostrel::transport::tuic
