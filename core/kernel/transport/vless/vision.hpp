// The XTLS Vision flow over a VLESS stream: the first records of an inner
// TLS session travel in padded frames that hide their sizes; at the inner
// session's first application data the sender ends framing, and for TLS 1.3
// with a suitable suite both directions then go straight to the connection
// beneath the outer TLS, which no longer encrypts what is already
// encrypted. The same type serves client and server.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "core/kernel/common/net/conn.hpp"
#include "core/kernel/common/net/record_access.hpp"
#include "core/kernel/transport/vless/vless.hpp"

namespace ostrel::transport::vision {

inline constexpr std::uint8_t CommandPaddingContinue = 0;
inline constexpr std::uint8_t CommandPaddingEnd = 1;
inline constexpr std::uint8_t CommandPaddingDirect = 2;

// Process-wide counts of the switches to direct copy, for traces and tests.
struct Stats {
  std::atomic<std::uint64_t> directWrites{0};
  std::atomic<std::uint64_t> directReads{0};
};
Stats& Counters();

// One frame of content: the UUID when given, command, content and padding
// lengths, content, padding. Long padding fills a short content up to
// 900..1399 bytes.
std::vector<std::uint8_t> ApplyPadding(std::span<const std::uint8_t> content, std::uint8_t command,
                                       const vless::UUID* uuid, bool longPadding);
// The pieces a large outgoing buffer is cut into before framing.
std::vector<std::span<const std::uint8_t>> ReshapeBuffer(std::span<const std::uint8_t> b);

// What the TLS filter has learnt of the inner session.
struct FilterState {
  int packetsToFilter = 8;
  bool isTLS = false;
  bool isTLS12orAbove = false;
  bool enableXTLS = false;
  std::uint16_t cipher = 0;
  std::size_t remainingServerHello = 0;
};
// Inspects one buffer of inner traffic.
void FilterTLS(FilterState& s, std::span<const std::uint8_t> b);

class Conn final : public net::Conn, public net::PossiblyReplaceable {
 public:
  // framed is the VLESS stream; beneath is where the outer TLS is sought.
  static errors::Result<std::shared_ptr<Conn>> New(net::ConnPtr framed, net::ConnPtr beneath, const vless::UUID& uuid);

  Task<IoResult> Read(std::span<std::byte> p) override;
  Task<IoResult> Write(std::span<const std::byte> p) override;
  void Close() override;
  net::Addr LocalAddr() const override { return framed_->LocalAddr(); }
  net::Addr RemoteAddr() const override { return framed_->RemoteAddr(); }
  Error SetReadDeadline(TimePoint t) override;
  Error SetWriteDeadline(TimePoint t) override;
  Executor GetExecutor() const override { return framed_->GetExecutor(); }

  // Once direct, copiers may go to the connection beneath: the reader after
  // the outer layer's leftovers are delivered.
  NetObject* Upstream() const override;
  bool ReaderReplaceable() const override;
  bool WriterReplaceable() const override { return directWrite_.load(); }
  // Still framed, or direct with the outer layer's leftovers not yet all
  // delivered.
  bool ReaderPossiblyReplaceable() const override {
    return !ReaderReplaceable() && (readProcessAtomic_.load() || directRead_.load());
  }

  bool DirectRead() const noexcept { return directRead_.load(); }
  bool DirectWrite() const noexcept { return directWrite_.load(); }

 private:
  Conn(net::ConnPtr framed, net::ConnPtr raw, net::RecordAccess* outer, net::ConnPtr outerOwner, const vless::UUID& uuid);
  Task<IoResult> WriteFramed(std::span<const std::byte> p);
  void Filter(std::span<const std::uint8_t> b);

  net::ConnPtr framed_;
  net::ConnPtr raw_;
  net::RecordAccess* outer_;
  net::ConnPtr outerOwner_;  // keeps outer_ alive
  vless::UUID uuid_;

  std::mutex filterMu_;
  FilterState filter_;

  // Reading.
  bool readProcess_ = true;
  bool readFilterUUID_ = true;
  std::uint8_t readLastCommand_ = CommandPaddingContinue;
  std::size_t readRemainingContent_ = 0;
  std::size_t readRemainingPadding_ = 0;
  std::vector<std::byte> readRemaining_;  // the outer layer's leftovers at the switch
  std::size_t readRemainingAt_ = 0;
  std::atomic<bool> directRead_{false};
  std::atomic<bool> readProcessAtomic_{true};  // readProcess_ for other threads
  std::atomic<bool> remainingEmpty_{true};

  // Writing.
  bool writeFilterApplicationData_ = true;
  bool uuidPending_ = true;
  std::atomic<bool> directWrite_{false};
};

}  // namespace ostrel::transport::vision
