/*
 * Carries a byte stream over WebSocket, from the opening HTTP exchange to the close handshake.
 * ClientHandshake and ServerUpgrade do the exchange and hand back a FramedConn, or an unframed
 * connection for a plain upgrade. Reading goes through one buffer: fill adds bytes,
 * ParseFrameHeader finds the next header, and Read hands out payload or passes the frame to
 * control. Data, pongs and close frames go out through sendFrame, whose lock keeps frames whole
 * and the close frame last. The read position sits in plain members without a lock, so calls to
 * Read must not overlap.
 */
#include "core/kernel/transport/http/websocket.hpp"

#include <openssl/rand.h>

#include <algorithm>
#include <cstring>
#include <random>

#include "core/kernel/common/convert/base64.hpp"
#include "core/kernel/common/errors/format.hpp"
#include "core/kernel/common/net/bufio_conn.hpp"
#include "core/kernel/common/net/websocket.hpp"

namespace ostrel::transport::http::ws {

namespace {

std::uint32_t fastKey() {
  thread_local std::mt19937_64 gen{std::random_device{}()};
  return static_cast<std::uint32_t>(gen() >> 32);
}

// Turns the key so that its low byte is the one due at offset. With key 0x44332211 and offset 5, s
// is 8 and the result is 0x11443322. A shift of 0 is handled apart because shifting a 32-bit value
// by 32 is undefined.
std::uint32_t rotateKey(std::uint32_t key, std::uint64_t offset) {
  unsigned s = static_cast<unsigned>(offset % 4) * 8;
  return s == 0 ? key : (key >> s) | (key << (32 - s));
}

// Used twice around a close frame: as the write deadline for sending it and, after CloseWrite, as
// the read deadline for the peer's answer.
constexpr auto kCloseTimeout = std::chrono::seconds(5);
constexpr auto kCloseLinger = std::chrono::seconds(2);

Error wsError(std::string_view what) { return Errorf("websocket error: %s", std::string(what)); }

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

// Canonical names, sorted, as the fields of a request or response go out.
std::string sortedFields(const Fields& f) {
  std::vector<std::pair<std::string, std::string>> all;
  for (const auto& [k, v] : f.All()) all.emplace_back(CanonicalKey(k), v);
  // The sort is stable so that repeated fields keep the order in which All gave them.
  std::stable_sort(all.begin(), all.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out;
  for (const auto& [k, v] : all) out += k + ": " + v + "\r\n";
  return out;
}

}  // namespace

// The first two bytes decide how long the header is. Bytes 0x82 0xFE mean a final binary frame,
// masked, with a 2-byte length, so need is 2 + 2 + 4 = 8. On a return of 0 some fields of h may
// already be set and must not be used.
int ParseFrameHeader(std::span<const std::byte> in, FrameHeader& h) {
  if (in.size() < 2) return 0;
  auto b = [&](std::size_t i) { return std::to_integer<std::uint8_t>(in[i]); };
  h.fin = b(0) & 0x80;
  h.rsv = (b(0) >> 4) & 0x07;
  h.opcode = b(0) & 0x0f;
  h.masked = b(1) & 0x80;
  std::size_t need = 2;
  std::uint64_t len = b(1) & 0x7f;
  if (len == 126) need += 2;
  else if (len == 127) need += 8;
  if (h.masked) need += 4;
  if (in.size() < need) return 0;
  std::size_t pos = 2;
  if (len == 126) {
    // Lengths are big-endian: 0x01 0x2C gives 1 * 256 + 44 = 300.
    len = std::uint64_t{b(2)} << 8 | b(3);
    pos = 4;
  } else if (len == 127) {
    len = 0;
    for (int i = 0; i < 8; ++i) len = len << 8 | b(2 + i);
    pos = 10;
    if (len >> 63) return -1;
  }
  h.length = len;
  h.key = 0;
  if (h.masked) {
    for (int i = 0; i < 4; ++i) h.key |= std::uint32_t{b(pos + i)} << (8 * i);
  }
  return static_cast<int>(need);
}

// Picks the shortest length form: up to 125 in the second byte, up to 65535 in two more, anything
// above in eight. A masked frame of 200 bytes gets 2 + 2 + 4 = 8 header bytes.
std::size_t EncodeFrameHeader(std::byte* out, const FrameHeader& h) {
  out[0] = std::byte((h.fin ? 0x80 : 0) | (h.rsv & 7) << 4 | (h.opcode & 0x0f));
  std::uint8_t mask = h.masked ? 0x80 : 0;
  std::size_t pos = 2;
  if (h.length <= 125) {
    out[1] = std::byte(mask | h.length);
  } else if (h.length <= 0xffff) {
    out[1] = std::byte(mask | 126);
    out[2] = std::byte(h.length >> 8);
    out[3] = std::byte(h.length);
    pos = 4;
  } else {
    out[1] = std::byte(mask | 127);
    for (int i = 0; i < 8; ++i) out[2 + i] = std::byte(h.length >> (56 - 8 * i));
    pos = 10;
  }
  if (h.masked) {
    for (int i = 0; i < 4; ++i) out[pos + i] = std::byte(h.key >> (8 * i));
    pos += 4;
  }
  return pos;
}

// --- framed connection ----------------------------------------------------

FramedConn::FramedConn(net::ConnPtr inner, bool client) : ConnWrapper(std::move(inner)), client_(client), buf_(32 * 1024) {}

// Callers come here with the buffer empty or holding an incomplete header of under 14 bytes. That
// is why moving the unread bytes to the front is sure to free room when w_ has reached the end.
Task<Error> FramedConn::fill() {
  if (r_ == w_) r_ = w_ = 0;
  if (w_ == buf_.size()) {
    std::memmove(buf_.data(), buf_.data() + r_, w_ - r_);
    w_ -= r_;
    r_ = 0;
  }
  IoResult r = co_await conn_->Read(std::span(buf_.data() + w_, buf_.size() - w_));
  w_ += r.value();
  // Received bytes count as success even if an error came with them; no bytes and no error count
  // as the end of the stream.
  if (r.value() > 0) co_return Error{};
  co_return r.err() ? r.err() : errors::EOF_();
}

Task<Error> FramedConn::readExact(std::byte* out, std::size_t n) {
  while (n > 0) {
    if (r_ == w_) {
      // The caller is in the middle of a frame here, so a plain end of stream becomes an
      // unexpected one.
      if (Error e = co_await fill()) co_return e.Is(errors::EOF_()) ? errors::UnexpectedEOF() : e;
    }
    std::size_t take = std::min(n, w_ - r_);
    std::memcpy(out, buf_.data() + r_, take);
    r_ += take;
    out += take;
    n -= take;
  }
  co_return Error{};
}

// Header and payload are copied into one buffer, so the frame goes out in a single Write and
// masking does not touch the caller's bytes.
Task<Error> FramedConn::sendFrame(std::uint8_t opcode, std::span<const std::byte> payload) {
  FrameHeader h;
  h.fin = true;
  h.opcode = opcode;
  h.masked = client_;
  h.key = client_ ? fastKey() : 0;
  h.length = payload.size();
  std::vector<std::byte> frame(kMaxFrameHeader + payload.size());
  std::size_t n = EncodeFrameHeader(frame.data(), h);
  if (!payload.empty()) std::memcpy(frame.data() + n, payload.data(), payload.size());
  frame.resize(n + payload.size());
  if (client_) net::MaskWebSocket(h.key, std::span(frame.data() + n, payload.size()));
  co_await writeMu_->Lock();
  // Nothing follows a close frame.
  const bool after = closeSent_;
  // Set under the lock and before the write, so a frame waiting for the lock sees it. A later
  // close frame then counts as sent, while other frames fail with ClosedPipe.
  if (opcode == kClose) closeSent_ = true;
  IoResult w{0, errors::ClosedPipe()};
  if (!after) w = co_await conn_->Write(frame);
  writeMu_->Unlock();
  if (after && opcode == kClose) co_return Error{};
  co_return w.err();
}

Task<Error> FramedConn::control(const FrameHeader& h) {
  // Checked before reading, since the payload goes into a fixed array of this size.
  if (h.length > kMaxControlPayload) co_return wsError("control frame too large");
  std::array<std::byte, kMaxControlPayload> payload;
  const std::size_t n = static_cast<std::size_t>(h.length);
  if (Error e = co_await readExact(payload.data(), n)) co_return e;
  if (h.masked) net::MaskWebSocket(h.key, std::span(payload.data(), n));
  std::span<const std::byte> body(payload.data(), n);
  switch (h.opcode) {
    case kPing:
      co_return co_await sendFrame(kPong, body);
    case kPong:
      co_return Error{};
    case kClose: {
      // The status is big-endian: 0x03 0xE9 gives 3 * 256 + 233 = 1001. Without one, code is 1005,
      // which is valid just for an empty payload; a payload of one byte is refused.
      int code = n >= 2 ? std::to_integer<int>(body[0]) << 8 | std::to_integer<int>(body[1]) : 1005;
      bool valid = n == 0 || (n >= 2 && code >= 1000 && code < 5000 && code != 1004 && code != 1005 && code != 1006 &&
                              !(code >= 1016 && code < 3000));
      if (!valid) {
        std::array<std::byte, 2> protoErr{std::byte(1002 >> 8), std::byte(1002 & 0xff)};
        co_await sendFrame(kClose, protoErr);
        co_return wsError("invalid close frame");
      }
      // The reader has delivered every frame before this one; the answer
      // goes out behind the frame being written, if any.
      co_await sendFrame(kClose, body.subspan(0, std::min<std::size_t>(n, 2)));
      // A normal end (1000, 1001 or no status) reads as EOF; other codes reach the reader as an
      // error.
      if (code == 1000 || code == 1001 || code == 1005) co_return errors::EOF_();
      co_return wsError(Sprintf("closed by peer with status %d", code));
    }
    default:
      co_return wsError(Sprintf("unknown control opcode %d", static_cast<int>(h.opcode)));
  }
}

// Loops until it has payload or an error, so control frames and empty data frames do not show up
// as reads of 0 bytes. A failure is kept in readErr_ and returned again by later calls.
Task<IoResult> FramedConn::Read(std::span<std::byte> p) {
  if (p.empty()) co_return IoResult{};
  if (readErr_) co_return IoResult{0, readErr_};
  for (;;) {
    if (remaining_ == 0) {
      FrameHeader h;
      int n = ParseFrameHeader(std::span(buf_.data() + r_, w_ - r_), h);
      if (n < 0) {
        readErr_ = wsError("frame length out of range");
        co_return IoResult{0, readErr_};
      }
      if (n == 0) {
        if (Error e = co_await fill()) {
          // EOF between frames stays a plain EOF, but with part of a header in the buffer the
          // stream was cut off.
          if (e.Is(errors::EOF_()) && r_ != w_) e = wsError("unexpected EOF inside a frame header");
          readErr_ = e;
          co_return IoResult{0, e};
        }
        continue;
      }
      r_ += static_cast<std::size_t>(n);
      if (h.opcode >= 8) {
        if (Error e = co_await control(h)) {
          readErr_ = e;
          co_return IoResult{0, e};
        }
        continue;
      }
      if (h.opcode == kContinuation) {
        // A continuation with no message open is skipped, payload included. Control frames between
        // fragments leave fragmented_ as it is.
        discard_ = !fragmented_;
      } else if (h.opcode == kText || h.opcode == kBinary) {
        discard_ = false;
        fragmented_ = !h.fin;
      } else {
        readErr_ = wsError(Sprintf("unknown opcode %d", static_cast<int>(h.opcode)));
        co_return IoResult{0, readErr_};
      }
      // Cleared after discard_ was decided, so the last fragment is still delivered.
      if (h.opcode == kContinuation && h.fin) fragmented_ = false;
      remaining_ = h.length;
      masked_ = h.masked;
      key_ = h.key;
      offset_ = 0;
      continue;
    }
    // The limit stops a read at the end of the frame. With 5000 bytes remaining, room for 1024 in
    // p and 300 buffered, this call returns the 300, and the next can take up to 1024.
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, discard_ ? buf_.size() : p.size()));
    std::size_t got = 0;
    if (r_ < w_) {
      got = std::min(want, w_ - r_);
      if (!discard_) std::memcpy(p.data(), buf_.data() + r_, got);
      r_ += got;
    } else if (discard_) {
      if (Error e = co_await fill()) {
        readErr_ = e.Is(errors::EOF_()) ? errors::UnexpectedEOF() : e;
        co_return IoResult{0, readErr_};
      }
      continue;
    } else {
      // With the buffer empty, payload is read straight into p, which saves a copy.
      IoResult r = co_await conn_->Read(p.subspan(0, want));
      got = r.value();
      if (got == 0) {
        readErr_ = r.err().Is(errors::EOF_()) ? errors::UnexpectedEOF() : r.err();
        co_return IoResult{0, readErr_};
      }
    }
    if (discard_) {
      remaining_ -= got;
      continue;
    }
    // A frame may arrive in pieces, so the key is turned to where this piece starts: at offset 302
    // it starts with the third key byte.
    if (masked_) net::MaskWebSocket(rotateKey(key_, offset_), p.subspan(0, got));
    offset_ += got;
    remaining_ -= got;
    co_return IoResult{got, {}};
  }
}

// An empty write sends no frame. Otherwise p becomes one frame, and the result is its full size or
// an error with 0.
Task<IoResult> FramedConn::Write(std::span<const std::byte> p) {
  if (p.empty()) co_return IoResult{};
  if (Error e = co_await sendFrame(kBinary, p)) co_return IoResult{0, e};
  co_return IoResult{p.size(), {}};
}

// Holds self so that the connection outlives the caller's last reference while the task sleeps or
// writes.
Task<void> FramedConn::closeTask(std::shared_ptr<FramedConn> self, bool thenClose) {
  if (!thenClose) {
    // A client that hears the close frame may drop what it has read and not
    // yet passed on (v2ray does), so it gets time to end the stream itself.
    co_await rt::Sleep(kCloseLinger);
    // Close was called during the linger and sends the close frame itself.
    if (self->closing_.load()) co_return;
  }
  (void)self->conn_->SetWriteDeadline(Clock::now() + kCloseTimeout);
  std::array<std::byte, 2> normal{std::byte(0x03), std::byte(0xE8)};
  co_await self->sendFrame(kClose, normal);
  if (thenClose) self->conn_->Close();
  // The peer answers the close frame; one that does not is not waited for.
  else (void)self->conn_->SetReadDeadline(Clock::now() + kCloseTimeout);
}

// The first call returns at once and leaves the work to closeTask; a second call does not wait for
// that and closes the connection directly. The object must be owned by a shared_ptr, as
// shared_from_this needs it.
void FramedConn::Close() {
  if (closing_.exchange(true)) {
    conn_->Close();
    return;
  }
  auto self = std::static_pointer_cast<FramedConn>(shared_from_this());
  rt::Spawn(conn_->GetExecutor(), closeTask(self, true), "ws.close");
}

Error FramedConn::CloseWrite() {
  // The exchange comes last, so writeClosed_ is set just when a task is really started, and that
  // happens at most once.
  if (client_ || closing_.load() || writeClosed_.exchange(true)) return {};
  auto self = std::static_pointer_cast<FramedConn>(shared_from_this());
  rt::Spawn(conn_->GetExecutor(), closeTask(self, false), "ws.close write");
  return {};
}

// --- handshakes -------------------------------------------------------------

std::string EncodeEarlyData(std::span<const std::byte> data) {
  std::string s = convert::Base64Encode(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()), false);
  for (char& c : s) c = c == '+' ? '-' : c == '/' ? '_' : c;
  return s;
}

// Brings the URL-safe letters back to the standard ones and drops padding, so one decoder serves
// both forms. Text that is empty or nothing but padding gives false.
bool DecodeEarlyData(std::string_view text, std::string& out) {
  std::string s(text);
  for (char& c : s) c = c == '-' ? '+' : c == '_' ? '/' : c;
  while (!s.empty() && s.back() == '=') s.pop_back();
  if (s.empty()) return false;
  return !convert::Base64Decode(s, false, out);
}

std::string BuildClientRequest(const ClientOptions& o, const std::string& key) {
  Fields f = o.headers;
  std::string host = o.host;
  // Host and User-Agent are taken out of the fields because they are written separately, ahead of
  // the sorted ones.
  if (f.Has("Host")) {
    host = f.Get("Host");
    f.Del("Host");
  }
  std::string ua = f.Get("User-Agent");
  if (ua.empty()) ua = o.userAgent;
  f.Del("User-Agent");
  f.Set("Connection", "Upgrade");
  f.Set("Upgrade", "websocket");
  if (!o.rawUpgrade) {
    f.Set("Sec-WebSocket-Version", "13");
    f.Set("Sec-WebSocket-Key", key);
  }
  std::string path = o.path.empty() || o.path.front() != '/' ? "/" + o.path : o.path;
  if (!o.earlyData.empty()) {
    if (!o.earlyDataHeader.empty()) {
      f.Set(o.earlyDataHeader, o.earlyData);
    } else {
      // After the path's last character, before any query.
      auto q = path.find('?');
      // Path "/ws?a=1" with early data "abc" becomes "/wsabc?a=1".
      if (q == std::string::npos) path += o.earlyData;
      else path.insert(q, o.earlyData);
    }
  }
  std::string out = "GET " + path + " HTTP/1.1\r\nHost: " + host + "\r\n";
  if (!ua.empty()) out += "User-Agent: " + ua + "\r\n";
  return out + sortedFields(f) + "\r\n";
}

// On failure err is set, conn stays null, and the connection passed in is not closed here.
Task<HandshakeResult> ClientHandshake(net::ConnPtr conn, ClientOptions o) {
  HandshakeResult out;
  std::string key;
  if (!o.rawUpgrade) {
    std::array<unsigned char, 16> raw;
    if (RAND_bytes(raw.data(), raw.size()) != 1) {
      out.err = Errorf("rand read error: %w", Error::New("no random bytes"));
      co_return out;
    }
    key = convert::Base64Encode(std::string_view(reinterpret_cast<const char*>(raw.data()), raw.size()));
  }
  std::string req = BuildClientRequest(o, key);
  IoResult w = co_await conn->Write(std::as_bytes(std::span(req.data(), req.size())));
  if (w.err()) {
    out.err = w.err();
    co_return out;
  }
  ReadResponseResult r = co_await ReadResponse(conn);
  if (r.err) {
    out.err = r.err;
    co_return out;
  }
  // Stored before the checks, so a caller can look at a refused response too.
  out.response = r.head;
  if (r.head.code != 101 || !equalFold(r.head.fields.Get("Connection"), "upgrade") ||
      !equalFold(r.head.fields.Get("Upgrade"), "websocket")) {
    out.err = Errorf("unexpected status: %s", r.head.Status());
    co_return out;
  }
  if (o.rawUpgrade) {
    out.conn = r.conn;
    co_return out;
  }
  if (o.checkAccept) {
    std::string accept = r.head.fields.Get("Sec-WebSocket-Accept");
    // The accept value is the Base64 text of a 20-byte SHA-1 digest, which takes 28 characters.
    if (accept.size() != 28) {
      out.err = Errorf("unexpected Sec-Websocket-Accept length: %d", accept.size());
      co_return out;
    }
    if (accept != net::GetWebSocketSecAccept(key)) {
      out.err = Error::New("unexpected Sec-Websocket-Accept");
      co_return out;
    }
  }
  out.conn = std::make_shared<FramedConn>(r.conn, true);
  co_return out;
}

bool IsV2rayHttpUpdate(const RequestHead& req) {
  return req.fields.Get("Upgrade") == "websocket" && !req.fields.Has("Sec-WebSocket-Key");
}

// req is held by reference and read again after the write, so it must live until the task has
// finished.
Task<HandshakeResult> ServerUpgrade(net::ConnPtr conn, const RequestHead& req) {
  HandshakeResult out;
  const bool plain = IsV2rayHttpUpdate(req);
  ResponseHead resp;
  resp.code = 101;
  resp.fields.Add("Connection", "upgrade");
  resp.fields.Add("Upgrade", "websocket");
  if (!plain) resp.fields.Add("Sec-WebSocket-Accept", net::GetWebSocketSecAccept(req.fields.Get("Sec-WebSocket-Key")));
  std::string text = resp.proto + " 101 Switching Protocols\r\n" + sortedFields(resp.fields) + "\r\n";
  IoResult w = co_await conn->Write(std::as_bytes(std::span(text.data(), text.size())));
  if (w.err()) {
    out.err = Errorf("flush response: %w", w.err());
    co_return out;
  }
  out.response = resp;
  net::ConnPtr c = plain ? conn : std::make_shared<FramedConn>(conn, false);
  std::string early;
  // A value that does not decode as early data is ignored, and the upgrade still succeeds.
  if (std::string proto = req.fields.Get("Sec-WebSocket-Protocol"); !proto.empty() && DecodeEarlyData(proto, early) &&
                                                                     !early.empty()) {
    const auto* b = reinterpret_cast<const std::byte*>(early.data());
    // Wrapped around the framed connection, not under it: early data is bare payload and must not
    // be parsed as frames.
    c = net::NewCachedConn(c, std::vector<std::byte>(b, b + early.size()));
  }
  out.conn = c;
  co_return out;
}

}  // namespace ostrel::transport::http::ws
