// The QUIC reader: a packet sender that looks at the client's Initial
// packets (RFC 9000, RFC 9001), reassembles their CRYPTO stream and reads the
// server name from the ClientHello in it. Datagrams pass on unchanged.
#pragma once

#include <array>
#include <chrono>
#include <functional>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/kernel/common/errors/errors.hpp"
#include "core/kernel/common/pool/pool.hpp"
#include "core/kernel/common/runtime/runtime.hpp"
#include "core/kernel/component/sniffer/sniffers.hpp"
#include "core/kernel/constant/listener.hpp"

namespace ostrel::sniffer {

inline constexpr std::uint32_t kQuicVersion1 = 1;
inline constexpr std::uint32_t kQuicDraft29 = 0xff00001d;
// The CRYPTO stream is reassembled up to this many bytes.
inline constexpr std::size_t kQuicCryptoBuffer = 16384;
inline constexpr auto kQuicSniffWait = std::chrono::seconds(3);

// The client's Initial packet protection keys.
struct QuicInitialKeys {
  std::array<std::uint8_t, 16> Key{};
  std::array<std::uint8_t, 12> IV{};
  std::array<std::uint8_t, 16> HP{};
};
// Derives them from the destination connection ID for version 1 or draft 29;
// false for another version or a crypto failure.
bool DeriveQuicInitialKeys(std::uint32_t version, std::span<const std::byte> dcid, QuicInitialKeys& out);

class QuicPacketSender final : public constant::PacketSender,
                               public std::enable_shared_from_this<QuicPacketSender> {
 public:
  QuicPacketSender(constant::PacketSenderPtr sender, ReplaceDomainFunc replaceDomain);
  ~QuicPacketSender() override;

  // Reads the datagram while sniffing, then passes it on.
  void Send(constant::PacketAdapterPtr packet) override;
  // Waits until sniffing ends or 3 s have passed, applies the name when one
  // was found, then calls the wrapped sender's DoSniff.
  Task<Error> DoSniff(constant::MetadataPtr metadata) override;
  void Close() override;

  void AddMapping(constant::MetadataPtr origin, constant::MetadataPtr metadata) override {
    sender_->AddMapping(std::move(origin), std::move(metadata));
  }
  Task<void> Process(constant::PacketConnPtr conn, constant::WriteBackProxyPtr proxy) override {
    return sender_->Process(std::move(conn), std::move(proxy));
  }
  constant::IPAddr RestoreReadFrom(const constant::IPAddr& addr) override { return sender_->RestoreReadFrom(addr); }

  // Reads one datagram into the reassembly state (exposed for tests).
  Error ReadQuicData(std::span<const std::byte> datagram);
  bool Closed() const;
  std::optional<std::string> Result() const;
  const constant::PacketSenderPtr& Wrapped() const { return sender_; }
  // DoSniff calls waiting for sniffing to end (tests).
  std::size_t Waiting();

 private:
  struct Range {
    std::size_t start, end;
  };
  Error readFrames(std::span<const std::byte> plain);
  Error addCrypto(std::size_t offset, std::span<const std::byte> data);
  Error tryAssemble();
  void endSniffing();
  void applyResult(constant::Metadata& m);

  constant::PacketSenderPtr sender_;
  ReplaceDomainFunc replaceDomain_;

  mutable std::shared_mutex mu_;
  std::vector<Range> ranges_;
  pool::Block buffer_;
  std::size_t bufferLen_ = 0;
  std::optional<std::string> result_;
  bool closed_ = false;

  // Waiters of DoSniff, woken when sniffing ends.
  std::mutex waitMu_;
  std::vector<std::function<void()>> wakers_;
};

}  // namespace ostrel::sniffer
