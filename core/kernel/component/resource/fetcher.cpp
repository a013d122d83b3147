/*
 * Loads a provider's content, parses it, and keeps it current. Initial tries the local copy, then
 * the bundled one, then the vehicle itself, and on success starts either a timed pull loop or, for
 * file vehicles, a directory watch. Later loads come from those loops through Update, or from
 * SideUpdate with content in hand; they meet in loadBuf, which runs one load at a time, skips
 * content with an unchanged hash and calls the update callback. The loops hold the fetcher by
 * shared pointer, so it is Close that ends them.
 */
#include "core/kernel/component/resource/fetcher.hpp"

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <mutex>

#include "core/kernel/common/errors/format.hpp"
#include "core/kernel/common/queue/async_mutex.hpp"
#include "core/kernel/common/utils/hash.hpp"
#include "core/kernel/component/resource/vehicle.hpp"
#include "core/kernel/component/slowdown/slowdown.hpp"
#include "core/kernel/log/log.hpp"

namespace ostrel::resource::detail {

using constant::provider::VehicleType;

namespace {

// One save often raises several events; the update waits until none has come for this long.
constexpr auto kQuietTime = std::chrono::milliseconds(100);

// exists together with err means that the file was found but could not be read completely.
struct LocalFile {
  bool exists = false;
  std::string content;
  WallTime modTime{};
  Error err;
};

LocalFile readLocal(const std::string& path) {
  LocalFile out;
  struct stat st {};
  // An empty path or any stat failure counts as a missing file and not as an error, so Initial
  // moves on to its next source.
  if (path.empty() || ::stat(path.c_str(), &st) != 0) return out;
  out.exists = true;
  out.modTime = WallTime(std::chrono::duration_cast<WallClock::duration>(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                                        std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    out.err = Errorf("open %s: %s", path, std::string(std::strerror(errno)));
    return out;
  }
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      out.content.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    // A read interrupted by a signal is repeated; any other failure ends the loop with err set.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) out.err = Errorf("read %s: %s", path, std::string(std::strerror(errno)));
    break;
  }
  ::close(fd);
  return out;
}

// Older than the interval (an interval of 0 or less never makes content old).
bool olderThan(WallTime t, Duration interval) {
  if (interval <= Duration::zero()) return false;
  return WallClock::now() - t > std::chrono::duration_cast<WallClock::duration>(interval);
}

}  // namespace

// loadMu is held across a whole load, waits included. valMu and watchMu cover short sections
// without a co_await, since a coroutine may resume on another thread than the one that locked
// them.
struct FetcherCore::State {
  ContextPtr ctx;
  CancelFunc cancel;
  queue::AsyncMutex loadMu;  // serialises every load
  mutable std::mutex valMu;  // hash and updatedAt
  utils::HashType hash;
  WallTime updatedAt{};
  slowdown::Backoff backoff;
  std::mutex watchMu;
  std::shared_ptr<Watcher> watcher;
  std::atomic<bool> closed{false};

  State(double factor, Duration min, Duration max) : backoff(factor, false, min, max) {}
};

// Its descriptor, timer and flags are used on the strand once watchLoop runs, so they need no
// lock.
struct FetcherCore::Watcher {
  explicit Watcher(Strand s) : strand(s), fd(s), timer(s) {}
  Strand strand;
  asio::posix::stream_descriptor fd;
  Timer timer;
  std::string fileName;
  bool waiting = false;  // a quiet-time wait runs; strand only
  bool closed = false;   // strand only
};

// The retry delay starts at the smaller of the interval and 10 seconds, has a factor of 2 and is
// bounded by the interval: 10 seconds to one hour for an hourly provider, a constant 5 seconds for
// an interval of 5.
FetcherCore::FetcherCore(std::string name, Duration interval, constant::provider::VehiclePtr vehicle,
                         BundleFile bundleFile, AnyParser parser, AnyOnUpdate onUpdate)
    : name_(std::move(name)),
      interval_(interval),
      vehicle_(std::move(vehicle)),
      bundleFile_(std::move(bundleFile)),
      parser_(std::move(parser)),
      onUpdate_(std::move(onUpdate)),
      st_(std::make_unique<State>(2.0, std::min<Duration>(interval, std::chrono::seconds(10)), interval)) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  st_->ctx = ctx;
  st_->cancel = cancel;
}

FetcherCore::~FetcherCore() { Close(); }

WallTime FetcherCore::UpdatedAt() const {
  std::lock_guard<std::mutex> g(st_->valMu);
  return st_->updatedAt;
}

void FetcherCore::Close() {
  // Set before watchMu is taken. startPullLoop tests it under that lock, so either it sees the
  // flag or this call finds the watcher it stored. A second Close finds no watcher and does no
  // harm.
  st_->closed.store(true);
  st_->cancel();
  std::shared_ptr<Watcher> w;
  {
    std::lock_guard<std::mutex> g(st_->watchMu);
    w = std::move(st_->watcher);
  }
  if (w) {
    // The post holds the watcher until it has run.
    asio::post(w->strand, [w] {
      // Set before the close and the cancel, so that the coroutines woken by them see it and
      // return.
      w->closed = true;
      boost::system::error_code ec;
      w->fd.close(ec);
      w->timer.cancel();
    });
  }
}

namespace {

// The part of a load that may take long: parsing, then keeping the copy.
struct ParsedContent {
  std::shared_ptr<void> value;
  Error parseErr;
  Error writeErr;
};

}  // namespace

void FetcherCore::AdoptLoaded(const FetcherCore& old) {
  utils::HashType hash;
  WallTime at;
  {
    // The two locks are taken one after the other and never together, so two fetchers adopting
    // from each other cannot deadlock.
    std::lock_guard<std::mutex> v(old.st_->valMu);
    hash = old.st_->hash;
    at = old.st_->updatedAt;
  }
  std::lock_guard<std::mutex> v(st_->valMu);
  st_->hash = hash;
  st_->updatedAt = at;
}

// content may be null, meaning that the source had nothing new to give. updateFile tells whether
// the copy at the vehicle's path is to be written, or touched when unchanged.
Task<AnyLoad> FetcherCore::loadBuf(std::shared_ptr<const std::string> content, std::string hashText,
                                   bool updateFile) {
  // Held until the return, so hash, file and callback advance together, one load after another.
  queue::AsyncMutex::Guard held = co_await st_->loadMu.Scoped();
  WallTime now = WallClock::now();
  utils::HashType hash = HashFromText(hashText);
  utils::HashType current;
  {
    std::lock_guard<std::mutex> v(st_->valMu);
    current = st_->hash;
  }
  // Known content is not parsed again; it only counts as freshly checked. The validity test keeps
  // an unset hash from matching another unset one.
  if (hash == current && hash.IsValid()) {
    if (updateFile) {
      std::string path = vehicle_->Path();
      // Null times set the file's times to now. Initial takes the age from the modification time,
      // so after a restart the content counts as checked at this moment.
      auto touch = [path] { return ::utimensat(AT_FDCWD, path.c_str(), nullptr, 0); };
      co_await rt::Offload(std::move(touch));
    }
    {
      std::lock_guard<std::mutex> v(st_->valMu);
      st_->updatedAt = now;
    }
    st_->backoff.Reset();
    co_return AnyLoad{nullptr, true, {}};
  }
  // There is nothing to parse, and hash and updatedAt keep their values.
  if (content == nullptr) co_return AnyLoad{nullptr, true, {}};
  // Captures copies and not this, as it runs on another thread. The file is written after a
  // successful parse, so content that fails to parse does not replace the last good copy.
  auto work = [parser = parser_, vehicle = vehicle_, content, updateFile] {
    ParsedContent out;
    auto [value, parseErr] = parser(*content);
    out.value = std::move(value);
    out.parseErr = std::move(parseErr);
    if (!out.parseErr && updateFile) out.writeErr = vehicle->Write(*content);
    return out;
  };
  ParsedContent parsed = co_await rt::Offload(std::move(work));
  if (parsed.parseErr) {
    st_->backoff.AddAttempt();
    co_return AnyLoad{nullptr, false, parsed.parseErr};
  }
  // Parsing succeeded, so the source is fine and retries need not slow down. A write error still
  // returns before the hash is stored, so the same content goes through the full load next time.
  st_->backoff.Reset();
  if (parsed.writeErr) co_return AnyLoad{nullptr, false, parsed.writeErr};
  {
    std::lock_guard<std::mutex> v(st_->valMu);
    st_->updatedAt = now;
    st_->hash = hash;
  }
  // valMu is free here, so the callback may ask for UpdatedAt. loadMu is still held: a callback
  // that waits for another load of this fetcher would wait forever.
  if (onUpdate_) onUpdate_(parsed.value);
  co_return AnyLoad{parsed.value, false, {}};
}

Task<AnyLoad> FetcherCore::Update() {
  std::string current;
  {
    std::lock_guard<std::mutex> v(st_->valMu);
    // The vehicle gets the hash of the loaded content, which lets it answer that nothing changed.
    // The read runs outside loadMu, so a slow source does not hold up SideUpdate.
    current = HashText(st_->hash);
  }
  constant::provider::VehicleRead r = co_await vehicle_->Read(st_->ctx, current);
  if (r.Err) {
    st_->backoff.AddAttempt();
    co_return AnyLoad{nullptr, false, r.Err};
  }
  // No content with a digest that is not the empty content's: the vehicle
  // gave none (an unchanged remote answer).
  static const std::string emptyHash = HashText(utils::MakeHash(std::string_view{}));
  std::shared_ptr<const std::string> content;
  if (!r.Content.empty() || r.Hash == emptyHash) content = std::make_shared<const std::string>(std::move(r.Content));
  // For a file vehicle the file is the source itself; writing it back would also raise the events
  // that watchLoop waits for.
  AnyLoad out = co_await loadBuf(std::move(content), r.Hash, vehicle_->Type() != VehicleType::File);
  co_return out;
}

Task<AnyLoad> FetcherCore::sideUpdate(std::string content) {
  std::string hash = HashText(utils::MakeHash(content));
  AnyLoad out = co_await loadBuf(std::make_shared<const std::string>(std::move(content)), hash, true);
  co_return out;
}

// Blocks the calling thread until the load is done.
AnyLoad FetcherCore::SideUpdate(std::string content) { return rt::RunAndWait(sideUpdate(std::move(content))); }

Task<void> FetcherCore::updateWithLog() {
  AnyLoad r = co_await Update();
  if (r.Err) {
    log::Warnln("[Provider] %s pull error: %s", name_, r.Err.Text());
  } else if (r.Same) {
    log::Debugln("[Provider] %s's content doesn't change", name_);
  } else {
    log::Infoln("[Provider] %s's content update", name_);
  }
}

Duration FetcherCore::retryDelay(Duration delay) const {
  double n = st_->backoff.Attempt();
  // After failures the backoff can shorten the wait but not lengthen it: with a delay of 60
  // minutes and a backoff of 10 seconds the next try comes after 10 seconds.
  if (n > 0) delay = std::min(delay, st_->backoff.ForAttempt(n));
  return delay;
}

// Refreshes a provider that is not a file, on a strand of its own, until the fetcher's context is
// cancelled. Update errors are logged and do not end the loop.
Task<void> pullLoop(std::shared_ptr<FetcherCore> self, bool forceUpdate) {
  Duration delay = Duration::zero();
  {
    WallTime at = self->UpdatedAt();
    if (at != WallTime{}) {
      auto since = std::chrono::duration_cast<Duration>(WallClock::now() - at);
      // With an interval of 60 minutes and content 20 minutes old the first wait is 40. A time in
      // the future would give more than the interval and is capped; content older than the
      // interval gives a negative value, which counts as zero when the timer is set.
      delay = std::min(self->interval_ - since, self->interval_);
    }
  }
  ContextPtr ctx = self->st_->ctx;
  if (forceUpdate && !ctx->Done()) {
    log::Warnln("[Provider] %s not updated for a long time, force refresh", self->name_);
    co_await self->updateWithLog();
  }
  delay = self->retryDelay(delay);
  auto ex = co_await asio::this_coro::executor;
  auto timer = std::make_shared<Timer>(ex);
  // Cancellation may come from any thread, so the timer is cancelled through the loop's executor.
  // The callback shares ownership of the timer and may therefore run after the loop has ended.
  Context::CallbackId cb = ctx->AfterFunc([timer, ex] { asio::post(ex, [timer] { timer->cancel(); }); });
  for (;;) {
    // Tested before each wait, because a cancel that arrives during an update finds no pending
    // wait to wake.
    if (ctx->Done()) break;
    timer->expires_after(std::max(delay, Duration::zero()));
    boost::system::error_code ec;
    co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (ctx->Done()) break;
    co_await self->updateWithLog();
    delay = self->retryDelay(self->interval_);
  }
  if (cb) ctx->Stop(cb);
}

// Waits until the timer runs out undisturbed, then updates once. Runs on the watcher's strand,
// like watchLoop, which sets the timer first.
Task<void> quietThenUpdate(std::shared_ptr<FetcherCore> self, std::shared_ptr<FetcherCore::Watcher> w) {
  for (;;) {
    boost::system::error_code ec;
    co_await w->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (w->closed) {
      w->waiting = false;
      co_return;
    }
    // Re-armed by a newer event: wait for the new quiet time.
    if (ec == asio::error::operation_aborted && w->timer.expiry() > Clock::now()) continue;
    break;
  }
  // Cleared before the update, so an event that arrives while it runs starts a new wait and its
  // change is not missed.
  w->waiting = false;
  co_await self->updateWithLog();
}

Task<void> watchLoop(std::shared_ptr<FetcherCore> self, std::shared_ptr<FetcherCore::Watcher> w) {
  char buf[8192];
  for (;;) {
    boost::system::error_code ec;
    co_await w->fd.async_wait(asio::posix::descriptor_base::wait_read,
                              asio::redirect_error(asio::use_awaitable, ec));
    // Closing the descriptor completes the wait with an error, which is how Close ends this loop.
    if (w->closed || ec) co_return;
    bool hit = false;
    // The descriptor is non-blocking, so this drains the queued events until read reports that
    // none are left.
    for (;;) {
      ssize_t n = ::read(w->fd.native_handle(), buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      // A coroutine frame does not keep the buffer's alignment, so each
      // event's header is copied out before it is read.
      for (char* p = buf; p + sizeof(inotify_event) <= buf + n;) {
        std::uint32_t mask, len;
        std::memcpy(&mask, p + offsetof(inotify_event, mask), sizeof mask);
        std::memcpy(&len, p + offsetof(inotify_event, len), sizeof len);
        const char* name = p + sizeof(inotify_event);
        // The watch covers the directory, so events for its other files arrive too and are passed
        // over by name. The name is padded with zero bytes up to len, hence strnlen.
        if (len > 0 && name + len <= buf + n && w->fileName == std::string_view(name, ::strnlen(name, len)) &&
            (mask & (IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_TO)))
          hit = true;
        // Events vary in length: with a 16-byte header and a len of 16 the next one starts 32
        // bytes on.
        p += sizeof(inotify_event) + len;
      }
    }
    if (hit) {
      // Setting the expiry cancels a wait in progress; quietThenUpdate sees the later expiry and
      // waits again.
      w->timer.expires_after(kQuietTime);
      if (!w->waiting) {
        // Allows one waiting coroutine at a time, so a burst of events leads to one update.
        w->waiting = true;
        rt::Spawn(w->strand, quietThenUpdate(self, w), "provider.watch");
      }
    }
  }
}

Error FetcherCore::startPullLoop(bool forceUpdate) {
  if (vehicle_->Type() != VehicleType::File) {
    // With an interval of zero or less there is no refresh, and that is no error. shared_from_this
    // needs a fetcher already owned by a shared pointer, so this cannot run from the constructor.
    if (interval_ > Duration::zero() && !st_->closed.load())
      rt::Spawn(rt::NewStrand(), pullLoop(shared_from_this(), forceUpdate), "provider.pull");
    return {};
  }
  std::filesystem::path file(vehicle_->Path());
  std::string dir = file.parent_path().string();
  if (dir.empty()) dir.push_back('.');  // (assigning a literal trips a false g++ 12 overflow warning)
  int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) return Errorf("inotify: %s", std::string(std::strerror(errno)));
  // Watches the directory and not the file, because a watch on the file would stay with the old
  // inode when an editor renames a new file into place.
  if (::inotify_add_watch(fd, dir.c_str(), IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_TO) < 0) {
    // Saved first, as close may change errno.
    int err = errno;
    ::close(fd);
    return Errorf("watch %s: %s", dir, std::string(std::strerror(err)));
  }
  auto w = std::make_shared<Watcher>(rt::NewStrand());
  // From here the watcher owns the descriptor; the earlier exit had to close it by hand.
  w->fd.assign(fd);
  w->fileName = file.filename().string();
  {
    std::lock_guard<std::mutex> g(st_->watchMu);
    if (st_->closed.load()) {
      boost::system::error_code ec;
      w->fd.close(ec);
      return {};
    }
    if (st_->watcher) {
      // An earlier watcher is shut down on its own strand, in the same way as in Close, so two
      // watches never stay active for one fetcher.
      auto old = st_->watcher;
      asio::post(old->strand, [old] {
        old->closed = true;
        boost::system::error_code ec;
        old->fd.close(ec);
        old->timer.cancel();
      });
    }
    st_->watcher = w;
  }
  rt::Spawn(w->strand, watchLoop(shared_from_this(), w), "provider.watch");
  return {};
}

Task<AnyLoad> FetcherCore::Initial() {
  std::string path = vehicle_->Path();
  bool loaded = false;
  AnyLoad result;
  auto readFn = [path] { return readLocal(path); };
  LocalFile local = co_await rt::Offload(readFn);
  if (local.exists) {
    if (local.err) {
      result = AnyLoad{nullptr, false, local.err};
    } else {
      std::string hash = HashText(utils::MakeHash(local.content));
      // Passes false because the content has just come from that file; touching it would make old
      // content look new.
      result = co_await loadBuf(std::make_shared<const std::string>(std::move(local.content)), hash, false);
    }
    {
      std::lock_guard<std::mutex> v(st_->valMu);
      // Replaces the load time with the file's own, so the first pull is timed by the real age of
      // the content.
      st_->updatedAt = local.modTime;
    }
    if (!result.Err) {
      loaded = true;
      if (Error e = startPullLoop(olderThan(local.modTime, interval_))) co_return AnyLoad{nullptr, false, e};
      co_return result;
    }
  }
  if (!loaded && bundleFile_) {
    BundleFile open = bundleFile_;
    auto openFn = [open] { return open(); };
    BundleOpen b = co_await rt::Offload(openFn);
    if (b.Err) {
      log::Warnln("[Provider] %s read bundle file error: %s", name_, b.Err.Text());
    } else {
      std::string hash = HashText(utils::MakeHash(b.Content));
      // Passes true, so the bundled content becomes the local copy that the next start finds.
      AnyLoad r = co_await loadBuf(std::make_shared<const std::string>(std::move(b.Content)), hash, true);
      WallTime mod = b.ModTime.value_or(WallTime{});
      {
        std::lock_guard<std::mutex> v(st_->valMu);
        st_->updatedAt = mod;
      }
      if (!r.Err) {
        log::Infoln("[Provider] %s extract successful from bundle file", name_);
        // A bundle without a time counts as old whenever there is an interval, so it is refreshed
        // at once.
        bool old = mod == WallTime{} ? interval_ > Duration::zero() : olderThan(mod, interval_);
        if (Error e = startPullLoop(old)) co_return AnyLoad{nullptr, false, e};
        co_return r;
      }
      log::Warnln("[Provider] %s read bundle file error: %s", name_, r.Err.Text());
    }
  }
  AnyLoad r = co_await Update();
  // Started even if the update failed, so that a provider without any content keeps trying; the
  // caller still gets the update's error.
  if (Error e = startPullLoop(false)) co_return AnyLoad{nullptr, false, e};
  co_return r;
}

}  // namespace ostrel::resource::detail
