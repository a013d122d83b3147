/*
 * Carries many streams over one connection by wrapping their bytes in frames. Writes go from
 * Stream::Write through writeDataFrame to writeConnOn, which queues, shapes or passes on the bytes
 * under connLock_. Reads run the other way: recvLoop is the single reader and hands data to the
 * pipe of each stream. A client calls Run and then OpenStream; a server awaits Serve and gets its
 * streams through the handler. Streams hold the session and its map holds the streams, so removal
 * from the map is what breaks that cycle.
 */
#include "core/kernel/transport/anytls/session.hpp"

#include <openssl/evp.h>

#include <cstring>

#include "core/kernel/common/errors/format.hpp"
#include "core/kernel/log/log.hpp"

namespace ostrel::transport::anytls {

namespace {

// Control frames that cannot leave in this time end the session.
constexpr auto kControlWriteTimeout = std::chrono::seconds(5);
// A later stream on a version-2 session that gets no SYNACK by then means
// the session is dead.
constexpr auto kSynAckTimeout = std::chrono::seconds(3);
// The preface has to fit the server's first read of 16384 bytes.
constexpr std::size_t kMaxPrefacePadding = 16384 - 34;

std::span<const std::byte> Bytes(std::string_view s) { return std::as_bytes(std::span(s.data(), s.size())); }
std::string_view Text(std::span<const std::byte> b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

// The digits are checked by hand because std::stoll alone would take "2x" as 2 and skip leading
// blanks. It still throws for a number beyond 64 bits, which counts as no version. On false, v is
// left as it was.
bool ParseVersion(const StringMap& m, std::int64_t& v) {
  auto it = m.find("v");
  if (it == m.end() || it->second.empty()) return false;
  const std::string& s = it->second;
  std::size_t i = (s[0] == '+' || s[0] == '-') ? 1 : 0;
  if (i == s.size()) return false;
  for (std::size_t j = i; j < s.size(); ++j)
    if (s[j] < '0' || s[j] > '9') return false;
  try {
    v = std::stoll(s);
  } catch (...) {
    return false;
  }
  return true;
}

}  // namespace

// Both numbers are big-endian: the bytes 02 00 00 01 02 00 10 give command 2, stream 258 and
// length 16.
FrameHeader ParseHeader(std::span<const std::byte, kHeaderSize> b) {
  auto u = [&](std::size_t i) { return static_cast<std::uint32_t>(b[i]); };
  return {static_cast<std::uint8_t>(b[0]), (u(1) << 24) | (u(2) << 16) | (u(3) << 8) | u(4),
          static_cast<std::uint16_t>((u(5) << 8) | u(6))};
}

// The caller provides at least kHeaderSize bytes at out. The shifts are 24, 16, 8 and 0, and each
// cast to a byte keeps the low 8 bits.
void EncodeHeader(const FrameHeader& h, std::byte* out) {
  out[0] = std::byte{h.cmd};
  for (int i = 0; i < 4; ++i) out[1 + i] = std::byte(h.sid >> (24 - 8 * i));
  out[5] = std::byte(h.length >> 8);
  out[6] = std::byte(h.length & 0xff);
}

// For a command that gives false, recvLoop takes no data off the connection whatever the length
// field says, so a sender must leave such frames empty.
bool CarriesData(std::uint8_t cmd) {
  switch (cmd) {
    case cmdWaste: case cmdPSH: case cmdSettings: case cmdAlert: case cmdUpdatePaddingScheme: case cmdSYNACK:
    case cmdServerSettings: return true;
    default: return false;
  }
}

std::array<std::uint8_t, 32> PasswordSha256(std::string_view password) {
  std::array<std::uint8_t, 32> out{};
  unsigned int n = 0;
  EVP_Digest(password.data(), password.size(), out.data(), &n, EVP_sha256(), nullptr);
  return out;
}

// Packet 0 of the scheme stands for the preface, and just the first of its sizes counts. A size of
// 30 gives 64 bytes: the hash, 00 1E, then 30 zeros, which the vector's own initialisation
// supplies.
std::vector<std::byte> BuildPreface(std::span<const std::uint8_t, 32> passwordSha256, const PaddingFactory& scheme) {
  std::vector<std::int64_t> sizes = scheme.GenerateRecordPayloadSizes(0);
  // A check mark or a size the server cannot take in its first read becomes
  // the largest padding that still fits.
  std::size_t n = 0;
  // The sign is tested before the conversion to an unsigned size; otherwise -1 would turn into a
  // huge number and be capped at 16350 instead of giving 0.
  if (!sizes.empty()) n = sizes[0] < 0 ? 0 : std::min<std::size_t>(sizes[0], kMaxPrefacePadding);
  std::vector<std::byte> out(34 + n);
  std::memcpy(out.data(), passwordSha256.data(), 32);
  out[32] = std::byte(n >> 8);
  out[33] = std::byte(n & 0xff);
  return out;
}

// The timer and the stop function race for the done flag, and whichever sets it first wins, so
// action runs at most once and not after a stop that won.
std::function<void()> NewDeadlineWatcher(Duration d, std::function<void()> action) {
  struct State {
    explicit State(asio::io_context& io) : timer(io) {}
    Timer timer;
    std::atomic<bool> done{false};
  };
  auto st = std::make_shared<State>(rt::CurrentIoContext());
  st->timer.expires_after(d);
  // The handler holds the state, so the timer keeps running even if the caller drops the stop
  // function.
  st->timer.async_wait([st, action = std::move(action)](const boost::system::error_code& ec) {
    if (!ec && !st->done.exchange(true)) action();
  });
  return [st] {
    // The cancel is posted because a timer object must not be used from two threads at once.
    // Setting done first covers a timer that expires before the cancel gets its turn.
    if (!st->done.exchange(true)) asio::post(st->timer.get_executor(), [st] { st->timer.cancel(); });
  };
}

// Session

SessionPtr Session::NewClient(net::ConnPtr conn, PaddingRefPtr padding) {
  SessionPtr s(new Session());
  s->conn_ = std::move(conn);
  s->padding_ = std::move(padding);
  s->isClient_ = true;
  // A server session leaves this false, so its frames are written without shaping.
  s->sendPadding_ = true;
  return s;
}

SessionPtr Session::NewServer(net::ConnPtr conn, PaddingRefPtr padding, StreamHandler onNewStream,
                              std::vector<std::byte> initial) {
  SessionPtr s(new Session());
  s->conn_ = std::move(conn);
  s->padding_ = std::move(padding);
  s->onNewStream_ = std::move(onNewStream);
  // With rpos_ at 0, readExact uses up these bytes before it reads from the connection.
  s->rbuf_ = std::move(initial);
  return s;
}

Session::~Session() {
  if (!die_.load() && conn_) conn_->Close();
}

void Session::SetDieHook(std::function<void()> f) {
  std::lock_guard g(hookMu_);
  dieHook_ = std::move(f);
}

std::size_t Session::StreamCount() {
  std::lock_guard g(streamLock_);
  return streams_.size();
}

// The settings stay in buffer_ until the first write after OpenStream has turned buffering off.
// Settings, SYN and the first data thus leave together as packet 1 of the padding scheme. The
// digest lets the server see whether it has to send its own scheme.
void Session::Run() {
  StringMap m{{"v", "2"}, {"client", std::string(kClientVersion)}, {"padding-md5", padding_->Load()->Md5()}};
  buffering_.store(true);
  std::string text = ToBytes(m);
  // While buffering nothing is written, so the frame can be queued here.
  std::vector<std::byte> frame(kHeaderSize + text.size());
  EncodeHeader({cmdSettings, 0, static_cast<std::uint16_t>(text.size())}, frame.data());
  std::memcpy(frame.data() + kHeaderSize, text.data(), text.size());
  buffer_ = std::move(frame);
  rt::Spawn(conn_->GetExecutor(), recvTask(shared_from_this()), "anytls session");
}

Task<void> Session::Serve() {
  SessionPtr self = shared_from_this();
  co_await recvTask(self);
}

// The session is passed by value so that the coroutine keeps it alive. An error, a normal end and
// a standard exception all lead to Close.
Task<void> Session::recvTask(SessionPtr self) {
  try {
    co_await self->recvLoop();
  } catch (const std::exception& e) {
    log::Errorln("[BUG] %v %s", std::string(e.what()), std::string("(receive loop)"));
  }
  self->Close();
}

void Session::Close() {
  // The first caller does the work and later ones return at once. The flag is set before the map
  // is emptied, which OpenStream relies on.
  if (die_.exchange(true)) return;
  std::function<void()> hook;
  {
    std::lock_guard g(hookMu_);
    hook = std::move(dieHook_);
    dieHook_ = nullptr;
  }
  if (hook) hook();
  stopWatchdog();
  std::map<std::uint32_t, StreamPtr> streams;
  {
    std::lock_guard g(streamLock_);
    // The streams are taken out under the lock but closed after it, since their hooks may call
    // back into methods such as StreamCount that take the same lock.
    streams.swap(streams_);
  }
  for (auto& [id, s] : streams) s->closeLocally();
  conn_->Close();
}

void Session::stopWatchdog() {
  std::function<void()> stop;
  {
    std::lock_guard g(synDoneLock_);
    stop = std::move(synDone_);
    // A moved-from std::function has an unspecified value, so it is cleared explicitly.
    synDone_ = nullptr;
  }
  if (stop) stop();
}

StreamPtr Session::newStream(std::uint32_t id) { return std::make_shared<Stream>(id, shared_from_this()); }

// Returns a shared pointer so that the stream outlives the lock even if it is erased meanwhile;
// null for an unknown id.
StreamPtr Session::findStream(std::uint32_t id) {
  std::lock_guard g(streamLock_);
  auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : it->second;
}

// Ids start at 1. The stream is handed out once its SYN is queued or written, without waiting for
// a SYNACK; a refusal arrives later through recvLoop and closes the stream.
Task<errors::Result<StreamPtr>> Session::OpenStream() {
  if (IsClosed()) co_return errors::Result<StreamPtr>(errors::ClosedPipe());
  std::uint32_t id = streamId_.fetch_add(1) + 1;
  StreamPtr s = newStream(id);
  // The watchdog is armed before the SYN leaves so that a quick SYNACK finds it in place. A new
  // one replaces the old, and a SYNACK for any stream stops it. The weak pointer keeps the timer
  // from prolonging the session's life.
  if (id >= 2 && peerVersion_.load() >= 2) {
    std::weak_ptr<Session> weak = weak_from_this();
    std::function<void()> old;
    {
      std::lock_guard g(synDoneLock_);
      old = std::move(synDone_);
      synDone_ = NewDeadlineWatcher(kSynAckTimeout, [weak] {
        if (auto self = weak.lock()) self->Close();
      });
    }
    if (old) old();
  }
  IoResult w = co_await writeControlFrame(cmdSYN, id, {});
  if (w.err()) co_return errors::Result<StreamPtr>(w.err());
  // This comes after the SYN so that, on the first stream, the SYN joins the queued settings
  // rather than going out by itself.
  buffering_.store(false);
  {
    std::lock_guard g(streamLock_);
    // Checked again under the lock: Close sets die_ before it swaps the map, so either the closed
    // state is seen here or the new stream is in the map that Close empties.
    if (IsClosed()) co_return errors::Result<StreamPtr>(errors::ClosedPipe());
    streams_[id] = s;
  }
  co_return errors::Result<StreamPtr>(s, {});
}

// Fills out completely or returns an error. Say 10000 bytes are wanted and 4993 are buffered: the
// 5007 left are read straight into out, and if 3000 of them come, the last 2007 go through a
// refill.
Task<Error> Session::readExact(std::span<std::byte> out) {
  std::size_t got = 0;
  while (got < out.size()) {
    if (rpos_ < rbuf_.size()) {
      std::size_t n = std::min(out.size() - got, rbuf_.size() - rpos_);
      std::memcpy(out.data() + got, rbuf_.data() + rpos_, n);
      rpos_ += n;
      got += n;
      continue;
    }
    // Large data goes straight to its destination; small reads refill.
    if (out.size() - got >= 4096) {
      IoResult r = co_await conn_->Read(out.subspan(got));
      got += r.value();
      // An error that comes with the final bytes is not returned, because the request has been
      // met.
      if (got < out.size() && r.err()) co_return r.err();
      continue;
    }
    // Reached just when the buffer is used up, so overwriting it loses nothing.
    rbuf_.resize(16384);
    rpos_ = 0;
    IoResult r = co_await conn_->Read(std::span(rbuf_));
    rbuf_.resize(r.value());
    if (r.value() == 0 && r.err()) co_return r.err();
  }
  co_return Error();
}

Task<Error> Session::recvLoop() {
  bool settings = false;
  std::vector<std::byte> data;
  std::array<std::byte, kHeaderSize> hb;
  for (;;) {
    if (IsClosed()) co_return errors::ClosedPipe();
    if (Error e = co_await readExact(hb)) co_return e;
    FrameHeader h = ParseHeader(hb);
    if (h.cmd > cmdServerSettings) continue;
    if (CarriesData(h.cmd) && h.length > 0) {
      data.resize(h.length);
      if (Error e = co_await readExact(data)) co_return e;
    } else {
      // The vector is reused between frames; without this an empty frame would appear to carry the
      // data of the one before.
      data.clear();
    }
    switch (h.cmd) {
      case cmdWaste: break;
      case cmdSYN: {
        // A server takes no stream before the settings. Returning ends the loop, and recvTask then
        // closes the session.
        if (!isClient_ && !settings) {
          co_await writeControlFrame(cmdAlert, 0, Bytes("client did not send its settings"));
          co_return Error();
        }
        StreamPtr created;
        {
          std::lock_guard g(streamLock_);
          // The lookup and the insert share one lock, and a SYN for an id still in use is ignored.
          if (!streams_.count(h.sid)) {
            created = newStream(h.sid);
            streams_[h.sid] = created;
          }
        }
        if (created) {
          if (onNewStream_) {
            // Runs inside the receive loop, so no further frame is read until the handler returns.
            onNewStream_(created);
          } else {
            created->Close();
          }
        }
        break;
      }
      case cmdPSH:
        if (!data.empty()) {
          // The loop waits for this write before it reads the next frame, so a stream that is slow
          // to take its data holds back the others. Data for an unknown stream is dropped.
          if (StreamPtr s = findStream(h.sid)) co_await s->pipeW_->Write(data);
        }
        break;
      case cmdFIN: {
        StreamPtr s;
        {
          std::lock_guard g(streamLock_);
          auto it = streams_.find(h.sid);
          if (it != streams_.end()) {
            s = it->second;
            streams_.erase(it);
          }
        }
        // No FIN goes back, since the peer has already ended the stream; its readers get a normal
        // end of stream.
        if (s) s->closeLocally(true);
        break;
      }
      case cmdSettings:
        if (data.empty() || isClient_) break;
        {
          StringMap m = StringMapFromBytes(Text(data));
          PaddingFactoryPtr f = padding_->Load();
          auto md5 = m.find("padding-md5");
          // A client that names no digest is sent the scheme as well.
          if (md5 == m.end() || md5->second != f->Md5()) {
            IoResult w = co_await writeControlFrame(cmdUpdatePaddingScheme, 0, Bytes(f->RawScheme()));
            if (w.err()) co_return w.err();
          }
          std::int64_t v = 0;
          if (ParseVersion(m, v) && v >= 2) {
            peerVersion_.store(static_cast<std::uint8_t>(v));
            std::string text = ToBytes({{"v", "2"}});
            IoResult w = co_await writeControlFrame(cmdServerSettings, 0, Bytes(text));
            if (w.err()) co_return w.err();
          }
          settings = true;
        }
        break;
      case cmdAlert:
        if (data.empty()) break;
        if (isClient_) log::Errorln("[Alert from server] %s", std::string(Text(data)));
        co_return Error();
      case cmdUpdatePaddingScheme:
        if (data.empty() || !isClient_) break;
        {
          std::string scheme(Text(data));
          std::string digest = Md5Hex(scheme);
          // The ref is shared, so other sessions using it follow the new scheme from their next
          // shaped packet, and later ones announce its digest in Run.
          if (UpdatePaddingScheme(scheme, *padding_)) log::Debugln("[Update padding succeed] %s\n", digest);
          else log::Warnln("[Update padding failed] %s\n", digest);
        }
        break;
      case cmdSYNACK:
        stopWatchdog();
        // An empty SYNACK means success; data in it is the server's error text.
        if (!data.empty()) {
          if (StreamPtr s = findStream(h.sid)) s->closeWithError(Errorf("remote: %s", std::string(Text(data))));
        }
        break;
      case cmdHeartRequest: {
        IoResult w = co_await writeControlFrame(cmdHeartResponse, h.sid, {});
        if (w.err()) co_return w.err();
        break;
      }
      case cmdHeartResponse: break;
      case cmdServerSettings:
        if (data.empty() || !isClient_) break;
        {
          std::int64_t v = 0;
          // From here on, OpenStream can arm its watchdog for streams after the first.
          if (ParseVersion(StringMapFromBytes(Text(data)), v)) peerVersion_.store(static_cast<std::uint8_t>(v));
        }
        break;
    }
  }
}

// b must hold at most 65535 bytes, which Stream::Write ensures. The count returned leaves out the
// header.
Task<IoResult> Session::writeDataFrame(std::uint32_t sid, std::span<const std::byte> b) {
  std::vector<std::byte> frame(kHeaderSize + b.size());
  EncodeHeader({cmdPSH, sid, static_cast<std::uint16_t>(b.size())}, frame.data());
  if (!b.empty()) std::memcpy(frame.data() + kHeaderSize, b.data(), b.size());
  IoResult r = co_await writeConn(std::move(frame));
  if (r.err()) co_return IoResult{0, r.err()};
  co_return IoResult{b.size(), {}};
}

Task<IoResult> Session::writeControlFrame(std::uint8_t cmd, std::uint32_t sid, std::span<const std::byte> data) {
  // Texts longer than a frame are cut: no control text here comes near.
  std::size_t n = std::min(data.size(), kMaxFrameData);
  std::vector<std::byte> frame(kHeaderSize + n);
  EncodeHeader({cmd, sid, static_cast<std::uint16_t>(n)}, frame.data());
  if (n) std::memcpy(frame.data() + kHeaderSize, data.data(), n);
  bool queued = buffering_.load();
  // A queued frame does not touch the connection and so needs no deadline. After a real write the
  // deadline is reset, or it would also hold for later data.
  if (!queued) (void)conn_->SetWriteDeadline(Clock::now() + kControlWriteTimeout);
  IoResult r = co_await writeConn(std::move(frame));
  if (r.err()) {
    Close();
    co_return IoResult{0, r.err()};
  }
  if (!queued) (void)conn_->SetWriteDeadline({});
  co_return IoResult{n, {}};
}

Task<IoResult> Session::writeConn(std::vector<std::byte> b) {
  // The carrier is driven from its own executor; a writer already on it
  // goes straight in.
  Executor ex = conn_->GetExecutor();
  Executor mine = co_await asio::this_coro::executor;
  if (mine == ex) co_return co_await writeConnOn(shared_from_this(), std::move(b));
  co_return co_await asio::co_spawn(ex, writeConnOn(shared_from_this(), std::move(b)), asio::use_awaitable);
}

// connLock_ is held across the awaits so that the records of two writers cannot mix. The count may
// include frames queued earlier, so callers take just the error from it.
Task<IoResult> Session::writeConnOn(SessionPtr self, std::vector<std::byte> b) {
  co_await self->connLock_.Lock();
  packet::AsyncUnlock unlock(self->connLock_);
  std::size_t n = b.size();
  if (self->buffering_.load()) {
    self->buffer_.insert(self->buffer_.end(), b.begin(), b.end());
    co_return IoResult{n, {}};
  }
  if (!self->buffer_.empty()) {
    self->buffer_.insert(self->buffer_.end(), b.begin(), b.end());
    // b now holds the queued frames followed by the new one, which keeps their order and makes
    // them one packet for the scheme.
    b.swap(self->buffer_);
    self->buffer_.clear();
  }
  if (self->sendPadding_) {
    // Counting starts at 1 because 0 is the preface. With a stop of 8, packets 1 to 7 are shaped;
    // packet 8 turns shaping off for the rest of the session, even if a new scheme comes later.
    std::uint32_t p = self->pktCounter_.fetch_add(1) + 1;
    PaddingFactoryPtr f = self->padding_->Load();
    if (p < f->Stop()) {
      IoResult r = co_await self->sendShaped(b, *f, p);
      co_return r;
    }
    self->sendPadding_ = false;
  }
  co_return co_await self->conn_->Write(b);
}

// Sends b as one write per listed size. With sizes 100, check mark, 400, a b of 250 goes out as
// 100 bytes and then 400: 150 of payload, a 7-byte waste header and 243 zeros. A b of 90 is padded
// to 100 and ends at the check mark.
Task<IoResult> Session::sendShaped(std::vector<std::byte>& b, const PaddingFactory& f, std::uint32_t p) {
  std::vector<std::int64_t> sizes = f.GenerateRecordPayloadSizes(p);
  std::size_t sent = 0;
  std::vector<std::byte> rec;
  for (std::int64_t l : sizes) {
    std::size_t r = b.size() - sent;
    if (l == kCheckMark) {
      if (r == 0) break;
      continue;
    }
    std::size_t size = static_cast<std::size_t>(l);
    std::span<const std::byte> out;
    if (r > size) {
      out = std::span<const std::byte>(b).subspan(sent, size);
      sent += size;
    } else if (r > 0) {
      std::size_t g = size - r;
      // A gap of 7 bytes or less has no room for a waste header and data, so the rest goes out
      // unpadded: 95 bytes for a size of 100 stay 95.
      if (g > kHeaderSize) {
        rec.assign(b.begin() + sent, b.end());
        rec.resize(size);
        EncodeHeader({cmdWaste, 0, static_cast<std::uint16_t>(g - kHeaderSize)}, rec.data() + r);
        out = rec;
      } else {
        out = std::span<const std::byte>(b).subspan(sent);
      }
      sent = b.size();
    } else {
      // With the payload used up, the record is pure waste and the header comes on top: a size of
      // 50 sends 57 bytes.
      rec.assign(kHeaderSize + size, std::byte{0});
      EncodeHeader({cmdWaste, 0, static_cast<std::uint16_t>(size)}, rec.data());
      out = rec;
    }
    IoResult w = co_await conn_->Write(out);
    if (w.err()) co_return IoResult{0, w.err()};
  }
  // Whatever the sizes did not cover goes out in one write; with an empty list that is all of b.
  if (sent < b.size()) {
    IoResult w = co_await conn_->Write(std::span<const std::byte>(b).subspan(sent));
    co_return IoResult{sent + w.value(), w.err()};
  }
  co_return IoResult{sent, {}};
}

Task<Error> Session::streamClosed(std::uint32_t sid) {
  if (IsClosed()) co_return errors::ClosedPipe();
  IoResult w = co_await writeControlFrame(cmdFIN, sid, {});
  {
    std::lock_guard g(streamLock_);
    streams_.erase(sid);
  }
  co_return w.err();
}

// Stream

Stream::Stream(std::uint32_t id, SessionPtr sess)
    : id_(id), sess_(std::move(sess)), writeDeadline_(deadline::MakePipeDeadline()) {
  // The session's receive loop writes to pipeW_ and Read takes from pipeR_.
  auto [r, w] = deadline::Pipe();
  pipeR_ = std::move(r);
  pipeW_ = std::move(w);
}

Stream::~Stream() = default;

Error Stream::dieErr() const {
  std::lock_guard g(mu_);
  return dieErr_;
}

void Stream::SetDieHook(std::function<void()> f) {
  std::lock_guard g(mu_);
  dieHook_ = std::move(f);
}

// The caller must hold mu_. Emptying the member makes the hook run at most once.
std::function<void()> Stream::takeHook() {
  std::function<void()> h = std::move(dieHook_);
  dieHook_ = nullptr;
  return h;
}

Task<IoResult> Stream::Read(std::span<std::byte> p) {
  IoResult r = co_await pipeR_->Read(p);
  // The pipe's own error is replaced by the reason for the close once the stream is dead. On a
  // live stream it passes through, such as an expired read deadline.
  if (r.value() == 0 && r.err()) {
    std::lock_guard g(mu_);
    if (dead_) co_return IoResult{0, readErr_};
  }
  co_return r;
}

Task<IoResult> Stream::Write(std::span<const std::byte> p) {
  if (writeDeadline_.Fired(writeDeadline_.Wait())) co_return IoResult{0, errors::DeadlineExceeded()};
  if (Error e = dieErr()) co_return IoResult{0, e};
  // A frame's length field is 16 bits: larger writes go out as several frames.
  std::size_t done = 0;
  // The body runs at least once, so an empty write still sends an empty frame. A write of 150000
  // bytes becomes frames of 65535, 65535 and 18930.
  do {
    std::size_t n = std::min(p.size() - done, kMaxFrameData);
    IoResult r = co_await sess_->writeDataFrame(id_, p.subspan(done, n));
    if (r.err()) co_return IoResult{done, r.err()};
    done += n;
  } while (done < p.size());
  co_return IoResult{done, {}};
}

void Stream::closeWithError(Error e) {
  std::function<void()> hook;
  {
    std::lock_guard g(mu_);
    // The first close decides the errors that reads and writes report from then on.
    if (dead_) return;
    dead_ = true;
    dieErr_ = e;
    readErr_ = e;
    hook = takeHook();
  }
  // The session goes back to its pool before a reader sees the end.
  if (hook) hook();
  pipeR_->Close();
  // The FIN leaves in the background; Close cannot wait for the carrier.
  SessionPtr s = sess_;
  std::uint32_t id = id_;
  if (s->IsClosed()) return;
  Executor ex = s->conn_->GetExecutor();
  // The values are parameters, not captures: a coroutine copies its parameters into its frame,
  // while captures would vanish with the temporary lambda.
  rt::Spawn(ex, [](SessionPtr s, std::uint32_t id) -> Task<void> {
    co_await s->streamClosed(id);
  }(std::move(s), id), "anytls fin");
}

void Stream::Close() { closeWithError(errors::ClosedPipe()); }

// Sends no FIN and leaves the map alone; both callers have already taken the stream out of it.
void Stream::closeLocally(bool peerFin) {
  std::function<void()> hook;
  {
    std::lock_guard g(mu_);
    if (dead_) return;
    dead_ = true;
    dieErr_ = errors::NetClosed();
    readErr_ = peerFin ? errors::EOF_() : errors::NetClosed();
    hook = takeHook();
  }
  if (hook) hook();
  pipeR_->Close();
}

net::Addr Stream::LocalAddr() const { return sess_->conn_->LocalAddr(); }
net::Addr Stream::RemoteAddr() const { return sess_->conn_->RemoteAddr(); }
// Set on the stream's pipe rather than the shared connection, so other streams are unaffected.
Error Stream::SetReadDeadline(TimePoint t) { return pipeR_->SetReadDeadline(t); }
Error Stream::SetWriteDeadline(TimePoint t) {
  writeDeadline_.Set(t);
  return {};
}
Executor Stream::GetExecutor() const { return sess_->conn_->GetExecutor(); }

// Sends an empty SYNACK, and nothing to a client that has not announced version 2.
Task<Error> Stream::HandshakeSuccess() {
  if (reported_.exchange(true)) co_return Error();
  if (sess_->PeerVersion() < 2) co_return Error();
  IoResult w = co_await sess_->writeControlFrame(cmdSYNACK, id_, {});
  co_return w.err();
}

// The text travels as the SYNACK's data, which the client's recvLoop turns into a "remote: ..."
// error on the stream.
Task<Error> Stream::HandshakeFailure(Error e) {
  if (reported_.exchange(true)) co_return Error();
  if (!e || sess_->PeerVersion() < 2) co_return Error();
  std::string text = e.Text();
  IoResult w = co_await sess_->writeControlFrame(cmdSYNACK, id_, std::as_bytes(std::span(text.data(), text.size())));
  co_return w.err();
}

}  // namespace ostrel::transport::anytls
