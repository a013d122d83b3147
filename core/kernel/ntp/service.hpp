// The NTP service: measures the clock offset against one server at a fixed
// interval and keeps it for Now(); optionally also sets the system clock.
// At most one service runs in the process.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "core/kernel/common/errors/errors.hpp"
#include "core/kernel/common/net/addr.hpp"
#include "core/kernel/common/runtime/context.hpp"
#include "core/kernel/component/proxydialer/proxydialer.hpp"
#include "core/kernel/constant/listener.hpp"
#include "core/kernel/ntp/time.hpp"

namespace ostrel::ntp {

class Service : public std::enable_shared_from_this<Service> {
 public:
  // resolve: look a host name up with the kernel's resolver before each
  // exchange (direct dialing); a proxy dialer takes the name as it is.
  Service(net::Addr server, proxydialer::SingDialerPtr dialer, std::chrono::nanoseconds interval,
          bool syncSystemTime, bool resolve);
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Logs the start and runs the loop in a task of its own: one measurement
  // at once, then one per interval.
  void Start();
  // Ends the loop; the offset is cleared. Waits for the loop's end unless
  // called from a runtime thread, where the loop may need to run.
  void Stop();

  // One measurement (up to three exchanges of at most 5 s each).
  Task<Error> Update();

  std::uint64_t Generation() const { return generation_; }

 private:
  friend Task<void> serviceLoop(std::shared_ptr<Service> self);
  struct Done;

  net::Addr server_;
  proxydialer::SingDialerPtr dialer_;
  std::chrono::nanoseconds interval_;
  bool syncSystemTime_;  // written by the loop only
  bool resolve_;
  ContextPtr ctx_;
  CancelFunc cancel_;
  std::uint64_t generation_;
  std::shared_ptr<Done> done_;
  bool started_ = false;
};
using ServicePtr = std::shared_ptr<Service>;

// Replaces the process's service. An empty server or an interval (minutes) of
// 0 or less leaves none running. dialerProxy names the proxy or group of the
// tunnel that the exchanges go through; empty: dial directly.
void ReCreateNTPService(std::string server, std::int64_t interval, std::string dialerProxy,
                        constant::TunnelPtr tunnel, bool syncSystemTime);

// The running service, or none.
ServicePtr Current();

// Sets the system clock (CLOCK_REALTIME; needs CAP_SYS_TIME).
Error setSystemTime(WallTime t);
// What the service calls to set the clock; tests replace it so that the
// machine's clock is never touched. Empty restores setSystemTime.
void SetSystemTimeFunc(std::function<Error(WallTime)> fn);

}  // namespace ostrel::ntp
