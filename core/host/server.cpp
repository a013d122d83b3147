#include "core/host/server.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "core/host/action.hpp"
#include "core/kernel/common/errors/format.hpp"
#include "core/kernel/log/log.hpp"

namespace talvane::core {

namespace log = ostrel::log;
using ostrel::Errorf;

namespace {

// Events wait in the writer's queue up to this many; then the oldest go.
constexpr std::size_t kEventBacklog = 128;
// How long an idle writer lets events gather before it writes them.
constexpr std::chrono::milliseconds kEventGathering{10};
// At most this much goes out in one write.
constexpr std::size_t kWriteBatch = 16 << 10;
// The socket's own buffer is kept small, so that most of what a slow client
// has not read yet waits in the queue, where the oldest events give way.
// Frames go out in batches, so the buffer is counted in bytes of payload,
// not in frames.
constexpr int kSocketSendBuffer = 8 << 10;
// Replies are never dropped; a client that lets this much pile up neither
// reads nor stops sending, and loses the pipe. A reply may fill a whole
// frame, so there is room for a few of those waiting behind the one being
// written (listings asked for one configuration after another).
constexpr std::size_t kReplyBacklogBytes = 4 * std::size_t{kMaxFrameSize};
// Emptied buffers kept for new items.
constexpr std::size_t kSpareBuffers = 8;
// A buffer smaller than this is not worth keeping.
constexpr std::size_t kMinSpare = 256;

std::atomic<bool> pipeBroken{false};

// The length in front of a frame, little-endian.
void PutLength(char* head, std::size_t n) {
  const auto v = static_cast<std::uint32_t>(n);
  for (std::size_t i = 0; i < kFrameHead; ++i) head[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

std::size_t GetLength(const char* head) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < kFrameHead; ++i) v |= static_cast<std::uint32_t>(static_cast<unsigned char>(head[i])) << (8 * i);
  return v;
}

// Every frame to the client goes through this queue, written in order by a
// thread of its own, so no request task or io thread ever waits for the
// client to read. Frames of one kind that follow each other share one buffer
// of up to a write's worth of bytes: an event costs a copy into the buffer
// at the queue's tail rather than a buffer of its own, and the writer takes
// whole buffers. Buffers come back to be used again.
class PipeWriter {
 public:
  void Attach(int fd) {
    int size = kSocketSendBuffer;
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    std::lock_guard lk(mu_);
    fd_ = fd;
    gaveUp_ = false;
    // A new pipe has not failed yet.
    pipeBroken.store(false);
    open_.store(true, std::memory_order_relaxed);
    if (!started_) {
      started_ = true;
      std::thread([this] { Run(); }).detach();
    }
  }

  int Fd() {
    std::lock_guard lk(mu_);
    return fd_;
  }

  // Whether a frame queued now can still reach a client.
  bool Open() const { return open_.load(std::memory_order_relaxed) && !pipeBroken.load(std::memory_order_relaxed); }

  // Queues one frame: a length for body in front of it.
  void Push(std::string_view body, bool event) {
    char head[kFrameHead];
    PutLength(head, body.size());
    Queue(std::string_view(head, sizeof head), body, event);
  }

  // Queues a frame whose first kFrameHead bytes already hold its length.
  void PushFrame(std::string_view frame, bool event) { Queue(frame, {}, event); }

  // The same for a reply, taking over its buffer when it is longer than a
  // batch: a long reply is not copied into the queue.
  void PushOwnedFrame(std::string&& frame) {
    if (frame.size() <= kWriteBatch) return Queue(frame, {}, false);
    QueueWith(frame.size(), false, [&] {
      Item& item = queue_.emplace_back();
      item.bytes = std::move(frame);
      return &item;
    });
  }

  bool Flush(std::chrono::milliseconds limit) {
    std::unique_lock lk(mu_);
    return idle_.wait_for(lk, limit, [&] { return queue_.empty() && !writing_; });
  }

 private:
  struct Item {
    std::string bytes;       // whole frames, one after the other
    bool event = false;
    std::size_t frames = 0;  // of them
  };

  // The frame is head and body one after the other.
  void Queue(std::string_view head, std::string_view body, bool event) {
    QueueWith(head.size() + body.size(), event, [&] {
      Item& item = TailFor(event, head.size() + body.size());
      item.bytes.append(head);
      if (!body.empty()) item.bytes.append(body);
      return &item;
    });
  }

  // Queues a frame of size bytes that place() puts into an item, unless the
  // backlog refuses it.
  template <class Place>
  void QueueWith(std::size_t size, bool event, Place place) {
    int closing = -1;
    bool wake = false, hurry = false;
    {
      std::lock_guard lk(mu_);
      if (event) {
        if (events_ >= kEventBacklog) DropOldestEvent();
        ++events_;
      } else if (gaveUp_) {
        return;
      } else if (replyBytes_ > 0 && replyBytes_ + size > kReplyBacklogBytes) {
        gaveUp_ = true;
        open_.store(false, std::memory_order_relaxed);
        closing = fd_;
      } else {
        replyBytes_ += size;
      }
      if (closing < 0) {
        ++place()->frames;
        // Only a sleeping writer is woken, and a gathering one only when it
        // must not wait any longer: events alone ride the next wake-up.
        wake = sleeping_;
        hurry = gathering_ && (!event || events_ >= kEventBacklog / 2);
      }
    }
    if (wake) ready_.notify_one();
    if (hurry) hurry_.notify_one();
    if (closing >= 0) {
      // Ends the read loop too; writes fail from now on.
      ::shutdown(closing, SHUT_RDWR);
      log::Errorln("[Pipe] the client reads none of its replies, closing the pipe");
    }
  }

  // The item at the tail when it is of the kind and has room for size more
  // bytes within one write; a new one otherwise.
  Item& TailFor(bool event, std::size_t size) {
    if (!queue_.empty()) {
      Item& last = queue_.back();
      if (last.event == event && last.bytes.size() + size <= kWriteBatch) return last;
    }
    Item& item = queue_.emplace_back();
    item.event = event;
    if (!spare_.empty()) {
      item.bytes = std::move(spare_.back());
      spare_.pop_back();
    }
    return item;
  }

  // Keeps an emptied buffer for the next items, unless it grew past what a
  // write takes (a long reply) or enough are kept already.
  void Recycle(std::string&& bytes) {
    if (bytes.capacity() < kMinSpare || bytes.capacity() > 2 * kWriteBatch || spare_.size() >= kSpareBuffers) return;
    bytes.clear();
    spare_.push_back(std::move(bytes));
  }

  void DropOldestEvent() {
    for (auto it = queue_.begin(); it != queue_.end(); ++it) {
      if (!it->event) continue;
      it->bytes.erase(0, kFrameHead + GetLength(it->bytes.data()));
      if (--it->frames == 0) {
        Recycle(std::move(it->bytes));
        queue_.erase(it);
      }
      --events_;
      ++dropped_;
      return;
    }
  }

  void Run() {
    std::string out;
    for (;;) {
      int fd;
      std::uint64_t dropped = 0;
      {
        std::unique_lock lk(mu_);
        writing_ = false;
        idle_.notify_all();
        if (queue_.empty()) {
          sleeping_ = true;
          ready_.wait(lk, [&] { return !queue_.empty(); });
          sleeping_ = false;
          // Events come one per connection: a short wait lets a burst of
          // them go out in one write at one wake-up of this thread instead
          // of one each. A reply, or a backlog half full, ends the wait.
          if (replyBytes_ == 0) {
            gathering_ = true;
            hurry_.wait_for(lk, kEventGathering,
                            [&] { return replyBytes_ > 0 || events_ >= kEventBacklog / 2; });
            gathering_ = false;
          }
        }
        // What is queued goes out in one write, a bounded one: the rest
        // stays in the queue, where the oldest events can still give way.
        // The last write's buffer is free again.
        Recycle(std::move(out));
        out = std::string();
        while (!queue_.empty() && (out.empty() || out.size() + queue_.front().bytes.size() <= kWriteBatch)) {
          Item& item = queue_.front();
          if (item.event) {
            events_ -= item.frames;
          } else {
            replyBytes_ -= item.bytes.size();
          }
          if (out.empty()) {
            out = std::move(item.bytes);
          } else {
            out += item.bytes;
            Recycle(std::move(item.bytes));
          }
          queue_.pop_front();
        }
        fd = fd_;
        writing_ = true;
        // The client has caught up with the backlog: say what it missed.
        if (dropped_ > 0 && events_ < kEventBacklog / 2) std::swap(dropped, dropped_);
      }
      if (Error err = WriteAll(fd, out)) {
        pipeBroken.store(true);
        log::Errorln("server write error: %v", err);
      }
      // A long reply's buffer goes once written: it is never kept as a
      // spare, and assigning an empty string would keep it (a short string
      // is copied into the buffer there is) until a later frame's buffer
      // took its place.
      if (out.capacity() > 2 * kWriteBatch) std::string().swap(out);
      if (dropped > 0) log::Warnln("[Pipe] client fell behind, dropped %d events", dropped);
    }
  }

  static Error WriteAll(int fd, std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Error::New(std::strerror(errno));
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
  }

  std::mutex mu_;
  std::condition_variable ready_;
  std::condition_variable hurry_;  // a reply was queued, or the backlog is half full
  std::condition_variable idle_;
  std::deque<Item> queue_;
  std::vector<std::string> spare_;
  std::size_t events_ = 0;
  std::size_t replyBytes_ = 0;
  std::uint64_t dropped_ = 0;
  bool writing_ = false;
  bool sleeping_ = false;  // the writer sleeps on an empty queue
  bool gathering_ = false;  // the writer lets events gather
  bool started_ = false;
  // The client let its replies pile up; the pipe is being closed.
  bool gaveUp_ = false;
  std::atomic<bool> open_{false};
  int fd_ = -1;
};

PipeWriter& Writer() {
  static PipeWriter* w = new PipeWriter;
  return *w;
}

// Whether a frame of this payload may go to the client: the client reads
// no frame over the limit. A reply is answered with the reason instead by
// the callers that know its request; what is dropped here is logged.
bool Fits(std::size_t bytes, bool event) {
  if (bytes <= kMaxFrameSize) return true;
  log::Errorln("[Pipe] dropped %s of %d bytes: over the pipe's limit of %d", event ? "an event" : "a reply", bytes,
               kMaxFrameSize);
  return false;
}

// The error reply that stands in for a reply too long for a frame, so that
// the request gets its answer and the client its reason.
std::string OversizedReply(const ActionResult& r, std::size_t bytes) {
  ActionResult out;
  out.id = r.id;
  out.method = r.method;
  out.data = pipe::OversizedReplyText(bytes);
  out.code = -1;
  log::Errorln("[Pipe] %s (%s): %s", r.method, r.id, out.data.get_ref<const std::string&>());
  return EncodeActionResult(out);
}

void Enqueue(std::string_view payload, bool event) {
  if (!Fits(payload.size(), event)) return;
  if (Writer().Fd() < 0) {
    log::Errorln("send conn nil");
    return;
  }
  Writer().Push(payload, event);
}

std::string Encode(const ActionResult& r, bool& ok) {
  ok = true;
  try {
    return EncodeActionResult(r);
  } catch (const std::exception& e) {
    log::Errorln("ActionResult marshal error: method=%s id=%s err=%s", r.method, r.id, e.what());
    ok = false;
    return {};
  }
}

}  // namespace

bool PeerAllowed(uid_t peer, uid_t self, std::optional<uid_t> privateDirOwner) {
  if (peer == self) return true;
  return self == 0 && privateDirOwner && *privateDirOwner == peer;
}

std::optional<uid_t> PrivateDirOwner(const std::string& socketPath) {
  std::filesystem::path dir = std::filesystem::path(socketPath).parent_path();
  if (dir.empty()) dir = ".";
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  if ((st.st_mode & (S_IRWXG | S_IRWXO)) != 0) return std::nullopt;
  return st.st_uid;
}

ostrel::errors::Result<int> ConnectPipe(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof(addr.sun_path) || path.find('\0') != std::string::npos) {
    return Errorf("invalid pipe path %q", path);
  }
  std::memcpy(addr.sun_path, path.data(), path.size());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Errorf("socket: %s", std::strerror(errno));
  int rc;
  do {
    rc = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    int e = errno;
    ::close(fd);
    return Errorf("connect %s: %s", path, std::strerror(e));
  }
  ucred cred{};
  socklen_t len = sizeof(cred);
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
    int e = errno;
    ::close(fd);
    return Errorf("peer credentials of %s: %s", path, std::strerror(e));
  }
  if (!PeerAllowed(cred.uid, ::geteuid(), PrivateDirOwner(path))) {
    ::close(fd);
    return Errorf("pipe %s is served by uid %d, not by this user", path, cred.uid);
  }
  return {fd, {}};
}

bool PipeBroken() { return pipeBroken.load(); }

void send(std::string_view payload) { Enqueue(payload, false); }

void send(const ActionResult& r) {
  bool ok;
  std::string payload = Encode(r, ok);
  if (!ok) return;
  if (payload.size() > kMaxFrameSize) {
    const std::size_t bytes = payload.size();
    std::string().swap(payload);
    payload = OversizedReply(r, bytes);
  }
  Enqueue(payload, false);
}

void sendEvent(const ActionResult& r) {
  bool ok;
  std::string payload = Encode(r, ok);
  if (ok) Enqueue(payload, true);
}

void sendEvent(std::string_view payload) { Enqueue(payload, true); }

void sendEvent(std::string&& payload) { Enqueue(payload, true); }

void sendFrame(const ActionResult& reply, std::string&& frame) {
  if (frame.size() - kFrameHead > kMaxFrameSize) {
    const std::size_t bytes = frame.size() - kFrameHead;
    // The reply's memory goes before its stand-in is queued.
    std::string().swap(frame);
    Enqueue(OversizedReply(reply, bytes), false);
    return;
  }
  if (Writer().Fd() < 0) {
    log::Errorln("send conn nil");
    return;
  }
  PutLength(frame.data(), frame.size() - kFrameHead);
  Writer().PushOwnedFrame(std::move(frame));
}

void sendEventFrame(std::string& frame) {
  if (!Writer().Open() || !Fits(frame.size() - kFrameHead, true)) return;
  PutLength(frame.data(), frame.size() - kFrameHead);
  Writer().PushFrame(frame, true);
}

bool PipeOpen() { return Writer().Open(); }

bool FlushPipe(std::chrono::milliseconds limit) { return Writer().Flush(limit); }

Error startServer(const std::string& path, const Dispatcher& dispatch) {
  auto [fd, e] = ConnectPipe(path);
  if (e) return e;
  servePipe(fd, dispatch);
  return {};
}

void servePipe(int fd, const Dispatcher& dispatch) {
  Writer().Attach(fd);
  for (;;) {
    // Waits for input alone: a read blocked on the socket would also be
    // woken each time the client drains what the writer sent.
    pollfd readable{fd, POLLIN, 0};
    while (::poll(&readable, 1, -1) < 0 && errno == EINTR) {
    }
    FrameRead f = ReadFrame(fd);
    if (f.eof) break;
    if (f.err) {
      log::Errorln("server read error: %v", f.err);
      break;
    }
    Action action;
    if (Error e = DecodeAction(f.payload, action)) {
      // The frame may hold the secret; the log must not.
      log::Errorln("server unmarshal error: %v (%s)", e, FrameForLog(f.payload, CurrentSecret().value));
      continue;
    }
    ActionResult reply;
    reply.id = action.id;
    reply.method = action.method;
    dispatch(std::move(action), std::move(reply));
  }
  // What was answered before the end still goes out, unless the client
  // does not take it. Writes fail from then on; the descriptor itself is
  // released with the process.
  FlushPipe(std::chrono::seconds(2));
  ::shutdown(fd, SHUT_RDWR);
}

}  // namespace talvane::core
