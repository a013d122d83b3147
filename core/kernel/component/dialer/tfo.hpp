// The lazy TCP Fast Open connection: no network activity until the first
// write, which connects and carries the written bytes in the handshake.
#pragma once

#include <memory>
#include <mutex>

#include "core/kernel/common/net/async_event.hpp"
#include "core/kernel/common/net/conn.hpp"
#include "core/kernel/component/dialer/system_dialer.hpp"

namespace ostrel::dialer {

class TfoConn final : public net::Conn, public net::EarlyHandshake {
 public:
  // The connect gets 5 seconds from now, whatever the caller's context.
  TfoConn(Executor ex, std::string network, std::string address, SystemDialer dialer);
  ~TfoConn() override;

  Task<IoResult> Read(std::span<std::byte> p) override;
  Task<IoResult> Write(std::span<const std::byte> p) override;
  void Close() override;
  net::Addr LocalAddr() const override;
  net::Addr RemoteAddr() const override;
  // Before the connection exists these do nothing (and are not carried over).
  Error SetDeadline(TimePoint t) override;
  Error SetReadDeadline(TimePoint t) override;
  Error SetWriteDeadline(TimePoint t) override;
  Executor GetExecutor() const override { return ex_; }

  net::NetObject* Upstream() const override;
  bool ReaderReplaceable() const override { return Established() != nullptr; }
  bool WriterReplaceable() const override { return Established() != nullptr; }
  // Until established the relay must write first and give reads a deadline.
  bool NeedHandshake() const override { return Established() == nullptr; }
  bool NeedAdditionalReadDeadline() const { return Established() == nullptr; }

  static constexpr std::chrono::seconds kConnectLimit{5};

 private:
  net::ConnPtr Established() const;

  Executor ex_;
  std::string network_, address_;
  SystemDialer dialer_;
  ContextPtr ctx_;
  CancelFunc cancel_;
  std::shared_ptr<net::detail::AsyncEvent> dialed_ = std::make_shared<net::detail::AsyncEvent>();
  mutable std::mutex mu_;  // guards conn_ only, never across a suspension
  net::ConnPtr conn_;
  std::atomic<bool> closed_{false};
};

// A TfoConn towards address; no network activity happens here.
std::shared_ptr<TfoConn> dialTFO(Executor ex, std::string network, std::string address, SystemDialer dialer);

}  // namespace ostrel::dialer
