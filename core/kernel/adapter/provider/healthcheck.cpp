/*
 * Tests a set of proxies against one main URL and any registered extra URLs, once at the start and
 * then periodically. The process loop waits for the next due time and calls tick, which may skip a
 * round; check merges close calls, and pass submits the tests and waits for them all. Tests run as
 * separate tasks that share one PassState, while ctx_ ties them and the loop to close(). The proxy
 * list, interval and extra URLs are guarded by mu_.
 */
#include "core/kernel/adapter/provider/healthcheck.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>

#include "core/kernel/adapter/outboundgroup/regex.hpp"
#include "core/kernel/common/queue/async_semaphore.hpp"
#include "core/kernel/common/queue/wait_group.hpp"
#include "core/kernel/common/utils/uuid.hpp"
#include "core/kernel/log/log.hpp"

namespace ostrel::provider {

namespace {

// The casts matter for UTF-8 text: isspace is undefined for the negative values a plain char can
// hold.
std::string Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return std::string(s);
}

// Sleeps until `until`; false when ctx ended first.
Task<bool> SleepUntil(ContextPtr ctx, TimePoint until) {
  auto ex = co_await asio::this_coro::executor;
  auto timer = std::make_shared<Timer>(ex, until);
  // A timer must not be used from two threads at once, so the cancel is posted to its executor
  // instead of running wherever the context ends. The callback holds the timer by shared pointer,
  // which keeps it alive until then.
  auto id = ctx->AfterFunc([timer, ex] { asio::post(ex, [timer] { timer->cancel(); }); });
  boost::system::error_code ec;
  co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
  ctx->Stop(id);
  co_return !ctx->Done();
}

// One per pass and held by each of its tests, so the concurrency limit spans all URLs of the pass
// and not each URL separately.
struct PassState {
  queue::AsyncSemaphore slots{kMaxConcurrentTests};
  queue::WaitGroup wg;
  std::string id;
};

Task<void> testOne(ProxyPtr proxy, ContextPtr parent, Duration timeout, std::string url, StatusRanges ranges,
                   std::shared_ptr<PassState> st) {
  // A guard, so the slot and the wait count are given back even when the test throws; otherwise
  // pass would wait forever.
  struct Done {
    std::shared_ptr<PassState> st;
    ~Done() {
      st->slots.Release();
      st->wg.Done();
    }
  } done{st};
  // Derived from the parent, so a test ends at its timeout or when the health check is closed,
  // whichever comes first.
  auto [ctx, cancel] = Context::WithTimeout(parent, timeout);
  log::Debugln("Health Checking, proxy: %s, url: %s, id: {%s}", proxy->Name(), url, st->id);
  co_await proxy->URLTest(ctx, url, ranges);
  cancel();
  log::Debugln("Health Checked, proxy: %s, url: %s, alive: %t, delay: %d ms uid: {%s}", proxy->Name(), url,
               proxy->AliveForTestUrl(url), proxy->LastDelayForTestUrl(url), st->id);
}

Task<void> execute(ContextPtr ctx, Duration timeout, std::vector<ProxyPtr> proxies, std::string url,
                   StatusRanges ranges, std::set<std::string> filters, std::shared_ptr<PassState> st) {
  url = Trim(url);
  if (url.empty()) {
    log::Debugln("Health Check has been skipped due to testUrl is empty, {%s}", st->id);
    co_return;
  }
  outboundgroup::RegexpPtr re;
  if (!filters.empty()) {
    std::string joined;
    // A name passes if it matches any one filter: "(?i)hk" and "JP" become "(?:(?i)hk)|(?:JP)",
    // which takes "HK 1" and "JP 2" but not "jp 2".
    for (const auto& f : filters) {
      if (!joined.empty()) joined += '|';
      // Grouped, so that an inline option such as (?i) stays in its piece.
      joined += "(?:" + f + ")";
    }
    auto [r, err] = outboundgroup::NameRegexp::Compile(joined);
    // If the joined expression does not compile, re stays null and no proxy is filtered out.
    if (!err) re = std::move(r);
  }
  for (const auto& p : proxies) {
    if (re && !re->MatchString(p->Name())) continue;
    if (ctx->Done()) break;
    // A free slot first: the 11th submission waits for one of the ten.
    co_await st->slots.Acquire();
    // Counted before the task is spawned, or the wait in pass could see zero while a test is still
    // about to start.
    st->wg.Add(1);
    rt::Spawn(rt::NewStrand(), testOne(p, ctx, timeout, url, ranges, st), "health check test");
  }
}

// The static coroutine takes hc by value, so its frame owns a reference and does not depend on
// this object still existing while the pass is suspended.
struct PassWork {
  std::shared_ptr<HealthCheck> hc;
  Task<errors::Result<int>> operator()() const { return run(hc); }
  static Task<errors::Result<int>> run(std::shared_ptr<HealthCheck> hc) {
    co_await hc->pass();
    co_return errors::Result<int>(0, Error());
  }
};

}  // namespace

HealthCheck::HealthCheck(std::vector<ProxyPtr> proxies, std::string url, std::uint32_t timeoutMs,
                         std::uint32_t intervalSec, bool lazy, StatusRanges expectedStatus)
    : url_(std::move(url)),
      proxies_(std::move(proxies)),
      lazy_(lazy),
      singleDo_(std::chrono::seconds(1)),
      timeout_(std::chrono::milliseconds(timeoutMs == 0 ? 5000 : timeoutMs)) {
  // A timeout of 0 has become 5000 ms above. Without a main URL the interval is zero, which means
  // no periodic checks until a registration supplies one.
  std::tie(ctx_, ctxCancel_) = Context::WithCancel(Context::Background());
  if (url_.empty()) {
    interval_ = Duration::zero();
  } else {
    interval_ = std::chrono::seconds(intervalSec);
    expectedStatus_ = std::move(expectedStatus);
  }
}

HealthCheck::~HealthCheck() {
  if (ctxCancel_) ctxCancel_();
}

HealthCheckPtr NewHealthCheck(std::vector<ProxyPtr> proxies, std::string url, std::uint32_t timeoutMs,
                              std::uint32_t intervalSec, bool lazy, StatusRanges expectedStatus) {
  return std::make_shared<HealthCheck>(std::move(proxies), std::move(url), timeoutMs, intervalSec, lazy,
                                       std::move(expectedStatus));
}

Duration HealthCheck::interval() const {
  std::lock_guard lk(mu_);
  return interval_;
}

bool HealthCheck::auto_() const { return interval() != Duration::zero(); }

void HealthCheck::SetIntervalForTest(Duration d) {
  std::lock_guard lk(mu_);
  interval_ = d;
}

void HealthCheck::touch() { lastTouch_.store(Clock::now().time_since_epoch().count()); }

void HealthCheck::close() { ctxCancel_(); }

void HealthCheck::setProxies(std::vector<ProxyPtr> proxies) {
  std::lock_guard lk(mu_);
  proxies_ = std::move(proxies);
}

std::map<std::string, ExtraOption> HealthCheck::extras() const {
  std::lock_guard lk(mu_);
  return extra_;
}

void HealthCheck::registerHealthCheckTask(std::string url, StatusRanges expectedStatus, std::string filter,
                                          std::uint32_t intervalSec) {
  url = Trim(url);
  // The main URL is refused as well, since pass tests it anyway and would otherwise do so twice.
  if (url.empty() || url == url_) {
    log::Debugln("ignore invalid health check url: %s", url);
    return;
  }
  std::set<std::string> pieces;
  // Patterns are separated by backticks and blank ones dropped: "hk` jp `" gives "hk" and "jp".
  for (const auto& piece : outboundgroup::Split(Trim(filter), '`')) {
    std::string t = Trim(piece);
    if (!t.empty()) pieces.insert(std::move(t));
  }
  std::lock_guard lk(mu_);
  // Only a zero interval is replaced, so the first registration with a nonzero one decides.
  // Registration has to come before process(), which reads the interval once and returns if it is
  // zero.
  if (interval_ == Duration::zero()) interval_ = std::chrono::seconds(intervalSec);
  auto it = extra_.find(url);
  if (it != extra_.end()) {
    // For a known URL just the filters are merged; the status ranges of its first registration
    // stay.
    if (!pieces.empty()) it->second.filters.insert(pieces.begin(), pieces.end());
    log::Debugln("health check url: %s exists", url);
    return;
  }
  extra_.emplace(url, ExtraOption{std::move(expectedStatus), std::move(pieces)});
}

Task<void> HealthCheck::pass() {
  auto st = std::make_shared<PassState>();
  st->id = utils::NewUUIDV4().String();
  log::Debugln("Start New Health Checking {%s}", st->id);
  std::vector<ProxyPtr> proxies;
  std::map<std::string, ExtraOption> extra;
  {
    // Works on copies, because the mutex must not be held across a co_await, and changes made
    // meanwhile apply from the next pass.
    std::lock_guard lk(mu_);
    proxies = proxies_;
    extra = extra_;
  }
  // No filters for the main URL, so all proxies are tested. Each execute returns once its tests
  // are submitted, not finished, so tests of different URLs can overlap.
  co_await execute(ctx_, timeout_, proxies, url_, expectedStatus_, {}, st);
  for (auto& [url, opt] : extra) co_await execute(ctx_, timeout_, proxies, url, opt.expectedStatus, opt.filters, st);
  co_await st->wg.AsyncWait();
  log::Debugln("Finish A Health Checking {%s}", st->id);
}

Task<void> HealthCheck::check() {
  {
    std::lock_guard lk(mu_);
    if (proxies_.empty()) co_return;
  }
  PassWork work{shared_from_this()};
  // Overlapping calls, and those within the one-second window, share one pass.
  co_await singleDo_.DoAsync(work);
}

namespace {
Task<void> checkTask(std::shared_ptr<HealthCheck> hc) { co_await hc->check(); }
}  // namespace

Task<void> HealthCheck::process() {
  // The loop's frame owns a reference, so the destructor cannot end a running loop; close() has
  // to.
  auto self = shared_from_this();
  // Runs on its own strand so that the schedule does not wait for the first pass. It bypasses
  // tick, so laziness does not suppress it.
  rt::Spawn(rt::NewStrand(), checkTask(self), "health check");
  const Duration period = interval();
  if (period == Duration::zero()) co_return;
  TimePoint next = Clock::now() + period;
  for (;;) {
    if (!co_await SleepUntil(ctx_, next)) co_return;
    co_await tick(period);
    if (ctx_->Done()) co_return;
    // Due times advance from the previous one, not from the end of the pass, so they do not drift.
    // With a 10 s period and a tick from 10 to 35, next goes from 20 to 40, one tick runs at once,
    // and the loop then sleeps until 40.
    next += period;
    const TimePoint now = Clock::now();
    if (next <= now) {
      // Ticks fell due during a long pass: one is handled right away, the
      // rest are dropped.
      while (next <= now) next += period;
      co_await tick(period);
      if (ctx_->Done()) co_return;
    }
  }
}

Task<void> HealthCheck::tick(Duration period) {
  // A lazy check runs only if touch() was called less than a period ago: with 300 s, a touch 299 s
  // back runs it and one 300 s back skips it.
  const Duration sinceTouch = Clock::now().time_since_epoch() - Duration(lastTouch_.load());
  if (lazy_ && sinceTouch >= period) {
    log::Debugln("Skip once health check because we are lazy");
    co_return;
  }
  co_await check();
}

}  // namespace ostrel::provider
