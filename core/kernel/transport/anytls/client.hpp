// The AnyTLS client: proxied streams on pooled sessions. A session carries
// one stream at a time and goes back to the idle list when it closes; a new
// stream takes the newest idle session, or a session on a new connection.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "core/kernel/common/runtime/context.hpp"
#include "core/kernel/transport/anytls/session.hpp"

namespace ostrel::transport::anytls {

// A new authenticated carrier (TCP, TLS, preface written).
using DialOutFunc = std::function<Task<errors::Result<net::ConnPtr>>(ContextPtr)>;

struct PoolOptions {
  Duration IdleSessionCheckInterval{};  // 5 s or less means 30 s
  Duration IdleSessionTimeout{};        // 5 s or less means 30 s
  int MinIdleSession = 0;
};

// Interval and timeout as the pool uses them.
Duration EffectiveIdleDuration(Duration d);

class SessionPool : public std::enable_shared_from_this<SessionPool> {
 public:
  static std::shared_ptr<SessionPool> New(DialOutFunc dialOut, PaddingRefPtr padding, PoolOptions o);
  ~SessionPool();

  Task<errors::Result<StreamPtr>> CreateStream(ContextPtr ctx);
  // Proxied stream to the destination in SOCKS5 address form.
  Task<errors::Result<net::ConnPtr>> CreateProxy(ContextPtr ctx, std::vector<std::uint8_t> socksAddr);
  void Close();

  // Closes sessions idle since before exp, keeping the newest MinIdleSession.
  void IdleCleanupExpTime(TimePoint exp);
  std::size_t IdleCount();
  std::size_t SessionCount();
  std::uint64_t SessionsCreated() const noexcept { return sessionCounter_.load(); }
  Duration IdleTimeout() const noexcept { return idleSessionTimeout_; }
  Duration CheckInterval() const noexcept { return checkInterval_; }

 private:
  SessionPool() = default;
  SessionPtr getIdleSession();
  Task<errors::Result<SessionPtr>> createSession(ContextPtr ctx);
  void returnSession(const SessionPtr& s);
  static Task<void> routine(std::weak_ptr<SessionPool> weak, Duration d);

  DialOutFunc dialOut_;
  PaddingRefPtr padding_;
  std::atomic<bool> die_{false};
  std::atomic<std::uint64_t> sessionCounter_{0};
  std::mutex idleSessionLock_;
  // Keyed by the complement of seq: the first entry is the newest session.
  std::map<std::uint64_t, SessionPtr> idleSession_;
  std::mutex sessionsLock_;
  std::map<std::uint64_t, SessionPtr> sessions_;
  Duration idleSessionTimeout_{};
  Duration checkInterval_{};
  int minIdleSession_ = 0;
};
using SessionPoolPtr = std::shared_ptr<SessionPool>;

}  // namespace ostrel::transport::anytls
