// One OpenVPN session with one server: the hard reset, TLS over the control
// channel with its own check of the server's certificate, key method 2, the
// push reply, then IP packets over the data channel.
#pragma once

#include <atomic>
#include <memory>

#include "core/kernel/common/queue/async_semaphore.hpp"
#include "core/kernel/transport/openvpn/channel.hpp"
#include "core/kernel/transport/openvpn/data.hpp"

namespace ostrel::transport::tls13 {
class Conn;
struct ClientConfig;
}

namespace ostrel::transport::openvpn {

// The keep-alive message of the protocol.
inline constexpr std::array<std::uint8_t, 16> kPingMessage = {0x2A, 0x18, 0x7B, 0xF3, 0x64, 0x1E, 0xB4, 0xCB,
                                                              0x07, 0xED, 0x2D, 0x0A, 0x98, 0x1F, 0xC7, 0x48};
bool IsPingPacket(ByteView payload);

class Client : public std::enable_shared_from_this<Client> {
 public:
  static errors::Result<std::shared_ptr<Client>> New(std::shared_ptr<const ClientConfig> config, PacketIOPtr io);
  ~Client();

  Task<errors::Result<PushReply>> Handshake(ContextPtr ctx);
  // The next IP packet from the server.
  Task<PacketResult> ReadIPPacket(ContextPtr ctx);
  Task<Error> WriteIPPacket(ContextPtr ctx, ByteView packet);
  Task<Error> WritePing(ContextPtr ctx);
  Duration SinceSend() const;
  Duration SinceReceive() const;
  void Close();

  ControlChannel& Control() { return *control_; }
  Executor GetExecutor() const { return mux_->GetExecutor(); }
  // Why the session ended by itself (a failed renegotiation, a spent key);
  // nil while it runs.
  Error EndReason() const;
  // Key renegotiations completed since the first handshake.
  int Renegotiations() const { return renegotiations_.load(); }

 private:
  Client() = default;
  Task<Error> writeDataPacket(ContextPtr ctx, ByteView payload, bool compress);
  Task<Error> waitServerReset(ContextPtr ctx);
  errors::Result<std::shared_ptr<const tls13::ClientConfig>> tlsConfig();
  // Appends what one read of the TLS stream brings.
  Task<Error> readTLS(const ContextPtr& ctx, Bytes& got);
  Task<errors::Result<KeyMethod2Record>> readServerKeyMethod(ContextPtr ctx);
  // TLS and key method 2 on the control channel's current key; the data
  // channel for that key.
  Task<errors::Result<std::unique_ptr<DataChannel>>> negotiateKey(ContextPtr ctx, bool first);
  // A new key after the soft resets are exchanged; the old one still opens
  // packets for the transition window.
  Task<Error> renegotiate(ContextPtr ctx);
  // The client's own soft reset when its key nears the packet limit.
  Task<void> requestRenegotiation(ContextPtr ctx);
  std::shared_ptr<DataChannel> sendKey() const;
  Task<errors::Result<PushReply>> readPushReply(ContextPtr ctx);
  // After the handshake: acknowledges what the server still sends on the
  // control channel, so its queue never stops the data packets.
  Task<void> drainControl(ContextPtr ctx);
  Task<void> retransmitLoop(ContextPtr ctx);
  void markSend();
  void markReceive();
  void End(Error why);

  std::shared_ptr<const ClientConfig> config_;
  std::shared_ptr<PacketMux> mux_;
  std::shared_ptr<ControlChannel> control_;
  std::shared_ptr<tls13::Conn> tlsConn_;
  mutable std::mutex keysMu_;
  std::shared_ptr<DataChannel> data_, oldData_;
  TimePoint oldDataUntil_{};
  std::atomic<bool> renegotiating_{false};
  std::atomic<int> renegotiations_{0};
  std::atomic<bool> ready_{false};
  PushReply push_;
  ContextPtr ctx_;
  CancelFunc cancel_;
  std::unique_ptr<queue::AsyncSemaphore> writeSem_;
  std::atomic<std::int64_t> lastSendNano_{0}, lastReceiveNano_{0};
  mutable std::mutex endMu_;
  Error endReason_;
};

// What the LZO framing byte of a received payload says.
errors::Result<Bytes> lzo1xDecompressSafe(ByteView payload);

}  // namespace ostrel::transport::openvpn
