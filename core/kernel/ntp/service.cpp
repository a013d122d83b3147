/*
 * Measures the offset between the local clock and an NTP server at a fixed interval, publishes it
 * through SetOffset and, if asked, sets the system clock too. ReCreateNTPService stops the current
 * service, builds the next one, makes its generation the live one and starts it; serviceLoop then
 * calls Update until the service's context is cancelled. The offset is shared by all services, and
 * a write counts only while the writer's generation is live. Stop cancels the context, clears the
 * offset and waits for the loop to end.
 */
#include "core/kernel/ntp/service.hpp"

#include <time.h>

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <mutex>
#include <optional>

#include "core/kernel/common/errors/format.hpp"
#include "core/kernel/component/dialer/dialer.hpp"
#include "core/kernel/component/resolver/resolver.hpp"
#include "core/kernel/log/log.hpp"
#include "core/kernel/ntp/sntp.hpp"

namespace ostrel::ntp {

namespace {

constexpr auto kExchangeTimeout = std::chrono::seconds(5);
constexpr int kAttempts = 3;

std::mutex recreateMu;  // serialises ReCreateNTPService
ServicePtr current;     // under recreateMu

// Only the newest service may write the offset, so a loop that is ending
// never overwrites what a newer one measured.
std::mutex offsetMu;
// 0 means that no service is live; generations start at 1 because the constructor increments
// before it assigns.
std::uint64_t liveGeneration = 0;  // under offsetMu
std::uint64_t nextGeneration = 0;  // under offsetMu

// The check and the write share one lock, so Stop cannot clear the offset between them and then
// have it overwritten.
void setOffsetIf(std::uint64_t gen, std::chrono::nanoseconds off) {
  std::lock_guard<std::mutex> g(offsetMu);
  if (gen == liveGeneration) SetOffset(off);
}

std::mutex sysTimeMu;
std::function<Error(WallTime)> sysTimeFunc;

// The function is copied under the lock but called outside it, so a slow one does not hold up
// SetSystemTimeFunc, and it may even call that itself.
Error callSetSystemTime(WallTime t) {
  std::function<Error(WallTime)> fn;
  {
    std::lock_guard<std::mutex> g(sysTimeMu);
    fn = sysTimeFunc;
  }
  return fn ? fn(t) : setSystemTime(t);
}

// "2026-06-14 12:23:00 +0800"
std::string localStamp(WallTime t) {
  std::time_t tt = WallClock::to_time_t(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S %z", &tm);
  return buf;
}

}  // namespace

struct Service::Done {
  std::mutex mu;
  std::condition_variable cv;
  bool ended = false;
  std::optional<Strand> strand;
};

Service::Service(net::Addr server, proxydialer::SingDialerPtr dialer, std::chrono::nanoseconds interval,
                 bool syncSystemTime, bool resolve)
    : server_(std::move(server)),
      dialer_(std::move(dialer)),
      interval_(interval),
      syncSystemTime_(syncSystemTime),
      resolve_(resolve),
      done_(std::make_shared<Done>()) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  ctx_ = ctx;
  cancel_ = cancel;
  std::lock_guard<std::mutex> g(offsetMu);
  generation_ = ++nextGeneration;
}

// A running loop owns a shared_ptr to its service, so dropping the other references does not end
// it; that takes Stop.
Service::~Service() { cancel_(); }

// Makes up to three attempts, each with one 5 s context that covers both the name lookup and the
// exchange. The last attempt's error is returned, but a cancelled service returns no error, so
// that stopping it is not logged as a failed sync.
Task<Error> Service::Update() {
  QueryResult r;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    auto [qctx, qcancel] = Context::WithTimeout(ctx_, kExchangeTimeout);
    net::Addr target = server_;
    if (resolve_ && !server_.IsIp()) {
      resolver::ResolveResult rr = co_await resolver::ResolveIP(qctx, server_.Host());
      if (rr.err()) {
        qcancel();
        r.Err = rr.err();
        if (ctx_->Done()) co_return Error{};
        continue;
      }
      target = net::Addr::Udp(rr.value(), server_.Port());
    }
    r = co_await Query(qctx, dialer_, target);
    qcancel();
    if (!r.Err) break;
    if (ctx_->Done()) co_return Error{};
  }
  if (r.Err) co_return r.Err;
  auto off = r.ClockOffset;
  if (off > std::chrono::nanoseconds::zero())
    log::Infoln("System clock is behind NTP time by %s", DurationString(off));
  else if (off < std::chrono::nanoseconds::zero())
    log::Infoln("System clock is ahead of NTP time by %s", DurationString(-off));
  setOffsetIf(generation_, off);
  if (syncSystemTime_) {
    if (Error e = callSetSystemTime(r.TransmitTime)) {
      log::Errorln("Write time to system: %s", e.Text());
      // One failure ends the system clock updates of this service, so the error is not repeated at
      // each interval; the offset is still measured.
      syncSystemTime_ = false;
    } else {
      log::Infoln("Sync system time success: %s", localStamp(r.TransmitTime));
    }
  }
  co_return Error{};
}

Task<void> serviceLoop(std::shared_ptr<Service> self) {
  auto ex = co_await asio::this_coro::executor;
  auto timer = std::make_shared<Timer>(ex);
  // Cancelling may happen on another thread, so the timer is cancelled through the loop's own
  // executor. On its strand the posted call runs only once the loop has suspended, so a cancel
  // between the Done check and the wait is not lost.
  Context::CallbackId cb = self->ctx_->AfterFunc([timer, ex] { asio::post(ex, [timer] { timer->cancel(); }); });
  auto next = Clock::now();
  while (!self->ctx_->Done()) {
    if (Error e = co_await self->Update()) log::Warnln("Sync time failed: %s", e.Text());
    if (self->ctx_->Done()) break;
    // A ticker: the next measurement one interval after the previous tick.
    next += std::chrono::duration_cast<Clock::duration>(self->interval_);
    auto now = Clock::now();
    // Missed ticks are not made up: with a 1 minute interval and a delay of 90 s, one measurement
    // follows at once and the next ticks count from now.
    if (next < now) next = now;
    timer->expires_at(next);
    // A cancelled wait ends up in ec instead of throwing, and the loop condition then sees the
    // cancelled context.
    boost::system::error_code ec;
    co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  if (cb) self->ctx_->Stop(cb);
  setOffsetIf(self->generation_, std::chrono::nanoseconds::zero());
  std::lock_guard<std::mutex> g(self->done_->mu);
  self->done_->ended = true;
  self->done_->cv.notify_all();
}

// The service must already be owned by a shared_ptr, for shared_from_this. It runs once only:
// started_ stays set after Stop, so a later call does nothing.
void Service::Start() {
  if (started_) return;
  started_ = true;
  log::Infoln("NTP service start, sync system time is %t", syncSystemTime_);
  Strand strand = rt::NewStrand();
  done_->strand = strand;
  rt::Spawn(strand, serviceLoop(shared_from_this()), "ntp.loop");
}

void Service::Stop() {
  log::Infoln("NTP service stop");
  cancel_();
  {
    // The offset is cleared now; the ending loop can no longer write it.
    std::lock_guard<std::mutex> g(offsetMu);
    // An older service leaves a newer one's offset alone. Setting 0 shuts out a late write: a loop
    // of generation 3 no longer matches.
    if (liveGeneration == generation_) {
      SetOffset(std::chrono::nanoseconds::zero());
      liveGeneration = 0;
    }
  }
  if (!started_) return;
  // Waiting on the loop's own thread would keep the loop from finishing.
  if (done_->strand && done_->strand->get_inner_executor().running_in_this_thread()) return;
  std::unique_lock<std::mutex> lk(done_->mu);
  done_->cv.wait_for(lk, std::chrono::seconds(10), [&] { return done_->ended; });
}

ServicePtr Current() {
  std::lock_guard<std::mutex> g(recreateMu);
  return current;
}

// The old service is stopped first in every case, so an empty server, an interval of 0 or less, or
// a bad address leaves none running. The interval is in minutes, and the lock is held while Stop
// waits, so Current waits too.
void ReCreateNTPService(std::string server, std::int64_t interval, std::string dialerProxy,
                        constant::TunnelPtr tunnel, bool syncSystemTime) {
  std::lock_guard<std::mutex> g(recreateMu);
  if (current) {
    current->Stop();
    current.reset();
  }
  if (server.empty() || interval <= 0) return;

  constant::DialerPtr d;
  bool direct = dialerProxy.empty();
  if (direct) d = std::make_shared<dialer::Dialer>(dialer::NewDialer());
  else d = proxydialer::NewByName(dialerProxy, tunnel);
  proxydialer::SingDialerPtr sd = proxydialer::NewSingDialer(d);

  auto [hp, splitErr] = net::SplitHostPort(server);
  if (splitErr) {
    log::Warnln("Sync time failed: %s", splitErr.Text());
    return;
  }
  const std::string& host = hp.host;
  const std::string& port = hp.port;
  std::uint16_t p = 0;
  if (!net::ParsePort(port, p)) {
    log::Warnln("Sync time failed: %s", Sprintf("invalid port %q", port));
    return;
  }
  net::Addr addr;
  boost::asio::ip::address ip;
  if (net::ParseIp(host, ip)) addr = net::Addr::Udp(ip, p);
  else addr = net::Addr::Fqdn("udp", host, p);

  // The last argument turns on local name lookup only without a proxy; otherwise the dialer is
  // handed the host name.
  auto svc = std::make_shared<Service>(addr, sd, std::chrono::minutes(interval), syncSystemTime, direct);
  {
    // This has to precede Start, or the first measurement could be discarded as coming from a
    // service that is not live.
    std::lock_guard<std::mutex> og(offsetMu);
    liveGeneration = svc->Generation();
  }
  current = svc;
  svc->Start();
}

Error setSystemTime(WallTime t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  timespec ts{};
  ts.tv_sec = static_cast<time_t>(ns / 1000000000);
  ts.tv_nsec = static_cast<long>(ns % 1000000000);
  if (::clock_settime(CLOCK_REALTIME, &ts) != 0) return Error::New(std::strerror(errno));
  return {};
}

// An empty function brings back the built-in setSystemTime; a call already under way keeps the
// copy it took.
void SetSystemTimeFunc(std::function<Error(WallTime)> fn) {
  std::lock_guard<std::mutex> g(sysTimeMu);
  sysTimeFunc = std::move(fn);
}

}  // namespace ostrel::ntp
