/*
 * Turns the keep-alive values of a settings snapshot into the configuration that dialers and
 * listeners take, and passes the disable switch on to registered callbacks. Each query reads the
 * settings again, so a socket set up later gets newer values, but nothing here updates a dialer
 * that was filled in earlier.
 */
#include "core/kernel/component/keepalive/keepalive.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <vector>

#include "core/kernel/common/atomic/atomic.hpp"

namespace ostrel::keepalive {

namespace {

constexpr auto kDefault = std::chrono::seconds(15);
constexpr int kProbeCount = 9;

struct Listeners {
  std::mutex mu;
  std::vector<std::function<void(bool)>> fns;
};
Listeners& Registered() {
  static Listeners l;
  return l;
}

Duration FromNs(std::chrono::nanoseconds ns) { return std::chrono::duration_cast<Duration>(ns); }

bool ProbeCount() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return true;  // every kernel this runs on has the option
  int one = 1;
  // Only ENOPROTOOPT counts as a missing option; any other failure still reports support. errno is
  // looked at before close, which could overwrite it.
  bool ok = ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &one, sizeof one) == 0 || errno != ENOPROTOOPT;
  ::close(fd);
  return ok;
}

}  // namespace

Duration KeepAliveIdle() { return FromNs(constant::ReadSettings().KeepAliveIdle); }
Duration KeepAliveInterval() { return FromNs(constant::ReadSettings().KeepAliveInterval); }
bool DisableKeepAlive() { return constant::ReadSettings().DisableKeepAlive; }

void NotifyDisableKeepAlive(bool disable) {
  std::vector<std::function<void(bool)>> fns;
  {
    auto& l = Registered();
    std::lock_guard lk(l.mu);
    // Copied so that the callbacks run without the lock: one of them may then register another
    // without a deadlock, and the new one is first called by the next notification.
    fns = l.fns;
  }
  for (auto& fn : fns) fn(disable);
}

void AddDisableKeepAliveListener(std::function<void(bool)> fn) {
  auto& l = Registered();
  std::lock_guard lk(l.mu);
  l.fns.push_back(std::move(fn));
}

bool SupportTCPKeepAliveCount() {
  static const bool supported = ProbeCount();
  return supported;
}

dialer::KeepAliveConfig Current() { return Current(constant::ReadSettings()); }

dialer::KeepAliveConfig Current(const constant::Settings& s) {
  dialer::KeepAliveConfig ka;
  if (s.DisableKeepAlive) return ka;
  ka.Enable = true;
  ka.Idle = FromNs(s.KeepAliveIdle);
  // Tested after the conversion, so a value that the conversion cuts down to zero gets the default
  // too.
  if (ka.Idle == Duration::zero()) ka.Idle = kDefault;
  ka.Interval = FromNs(s.KeepAliveInterval);
  if (ka.Interval == Duration::zero()) ka.Interval = kDefault;
  ka.Count = SupportTCPKeepAliveCount() ? kProbeCount : -1;
  return ka;
}

void SetNetDialer(dialer::SystemDialer& d) { d.KeepAlive = Current(); }
void SetNetDialer(dialer::SystemDialer& d, const constant::Settings& s) { d.KeepAlive = Current(s); }
void SetNetListenConfig(dialer::ListenConfig& lc) { lc.KeepAlive = Current(); }

}  // namespace ostrel::keepalive
