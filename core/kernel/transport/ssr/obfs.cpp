/*
 * Wraps a connection so that its opening bytes look like an HTTP request, a random block or a TLS
 * 1.2 handshake. PickObfs maps a name to an Obfs object, whose StreamConn puts a wrapper with its
 * own Read and Write around each connection. The HTTP wrapper sends payload with its first write.
 * The random-head and TLS wrappers hold payload back until Read has received the peer's first
 * answer and calls Write with an empty span to release it, so the caller must write first and then
 * read.
 */
#include "core/kernel/transport/ssr/obfs.hpp"

#include <chrono>
#include <cstring>

#include "core/kernel/common/clock/clock.hpp"
#include "core/kernel/common/errors/format.hpp"
#include "core/kernel/common/net/conn_wrapper.hpp"

namespace ostrel::transport::ssr {
namespace {

std::span<const std::byte> B(BSpan s) { return std::as_bytes(s); }
std::span<const std::byte> B(std::string_view s) { return std::as_bytes(std::span(s.data(), s.size())); }

// Moves as many bytes as fit from the front of the buffer into p and keeps the rest for the next
// Read.
std::size_t Take(Bytes& from, std::span<std::byte> p) {
  std::size_t n = std::min(p.size(), from.size());
  std::memcpy(p.data(), from.data(), n);
  from.erase(from.begin(), from.begin() + static_cast<std::ptrdiff_t>(n));
  return n;
}

// Yields at least one part, even for empty input, and keeps empty parts: "a,,b" gives three.
// PickOne relies on this for a valid index. The parts are views, so the text behind s must outlive
// them.
std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (;;) {
    std::size_t p = s.find(sep);
    out.push_back(s.substr(0, p));
    if (p == std::string_view::npos) return out;
    s.remove_prefix(p + 1);
  }
}

std::string PickOne(std::string_view list) {
  auto parts = Split(list, ',');
  return std::string(parts[Uniform(0, int(parts.size()) - 1)]);
}

// Browser agents of the HTTP disguise: Chrome-family agents across versions
// and platforms; the first is the most common one.
const std::vector<std::string>& UserAgents() {
  static const std::vector<std::string> v = [] {
    std::vector<std::string> out{
        "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/65.0.3325.162 "
        "Safari/537.36"};
    const char* platforms[] = {"Windows NT 10.0; Win64; x64", "Windows NT 6.1; WOW64", "Windows NT 6.3; Win64; x64",
                               "Windows NT 5.1", "X11; Linux x86_64", "Macintosh; Intel Mac OS X 10_13_4",
                               "Linux; Android 8.0.0; SM-G960F Build/R16NW", "Windows NT 6.2; WOW64",
                               "Linux; Android 7.0; SM-G930V Build/NRD90M", "Macintosh; Intel Mac OS X 10_12_6"};
    // Each round adds one agent per platform until there are 250. The inner test is needed because
    // the list starts with one entry, so the last round has to stop before its tenth platform.
    for (int ver = 5; out.size() < 250; ++ver) {
      for (const char* p : platforms) {
        if (out.size() >= 250) break;
        // Keeps the major version between 5 and 70. For ver = 5 and a 14-character platform it is
        // 5 + 49 % 66 = 54.
        int major = 5 + (ver * 7 + int(std::strlen(p))) % 66;
        out.push_back(std::string("Mozilla/5.0 (") + p + ") AppleWebKit/537.36 (KHTML, like Gecko) Chrome/" +
                      std::to_string(major) + ".0." + std::to_string(1000 + ver * 37 % 2400) + "." +
                      std::to_string(ver % 200) + (std::strstr(p, "Android") ? " Mobile" : "") + " Safari/537.36");
      }
    }
    return out;
  }();
  return v;
}

class PlainObfs final : public Obfs {
 public:
  net::ConnPtr StreamConn(net::ConnPtr c) override { return c; }
};

// Only the first Write and the first response head are changed; afterwards sent_ and recv_ let
// data through untouched, independently of each other.
class HttpConn final : public net::ConnWrapper<HttpConn> {
 public:
  HttpConn(net::ConnPtr c, std::shared_ptr<const ObfsBase> base, bool post)
      : ConnWrapper(std::move(c)), owner_(std::move(base)), base_(*owner_), post_(post) {}

  Task<IoResult> Write(std::span<const std::byte> p) override {
    if (sent_) co_return co_await conn_->Write(p);
    BSpan b(reinterpret_cast<const std::uint8_t*>(p.data()), p.size());
    std::size_t head = b.size();
    // Long writes put only their start into the URL. With IVSize = 16, a write over 110 bytes
    // places 46 to 110 bytes there, so head can't exceed the data; a shorter write goes in whole.
    if (int(b.size()) - base_.IVSize - 30 > 64) head = std::size_t(base_.IVSize + 30 + Uniform(0, 64));
    std::string hosts = base_.Host, custom;
    if (!base_.Param.empty()) {
      // Param may be a host list, or a host list, '#' and custom header text. Without Param the
      // hosts come from Host.
      if (auto hash = base_.Param.find('#'); hash != std::string::npos) {
        hosts = base_.Param.substr(0, hash);
        custom = base_.Param.substr(hash + 1);
        std::string t;
        // Both a real newline and the two characters backslash and n become CRLF, so header lines
        // can be given in either form.
        for (char ch : custom) t += ch == '\n' ? std::string("\r\n") : std::string(1, ch);
        custom.clear();
        for (std::size_t i = 0; i < t.size(); ++i) {
          if (t[i] == '\\' && i + 1 < t.size() && t[i + 1] == 'n') custom += "\r\n", ++i;
          else custom += t[i];
        }
      } else {
        hosts = base_.Param;
      }
    }
    std::string req = post_ ? "POST /" : "GET /";
    static const char hex[] = "0123456789abcdef";
    // Each byte becomes % and two hex digits, so 4F is sent as %4f and any binary value can stand
    // in the URL.
    for (std::size_t i = 0; i < head; ++i) req += '%', req += hex[b[i] >> 4], req += hex[b[i] & 15];
    req += " HTTP/1.1\r\nHost: " + PickOne(hosts);
    if (base_.Port != 80) req += ":" + std::to_string(base_.Port);
    req += "\r\n";
    if (!custom.empty()) {
      // Custom text replaces all the generated headers below, not just some of them, and the blank
      // line ends the request.
      req += custom + "\r\n\r\n";
    } else {
      const auto& ua = UserAgents();
      req += "User-Agent: " + ua[Uniform(0, int(ua.size()) - 1)];
      req += "\r\nAccept: text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8\r\nAccept-Language: "
             "en-US,en;q=0.8\r\nAccept-Encoding: gzip, deflate\r\n";
      if (post_) {
        static const char alpha[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
        req += "Content-Type: multipart/form-data; boundary=";
        for (int i = 0; i < 32; ++i) req += alpha[Uniform(0, 61)];
        req += "\r\n";
      }
      req += "DNT: 1\r\nConnection: keep-alive\r\n\r\n";
    }
    // The bytes that did not go into the URL follow the blank line unencoded. The result reports
    // p.size(), as the caller must not see the added length.
    req.append(reinterpret_cast<const char*>(b.data() + head), b.size() - head);
    IoResult w = co_await conn_->Write(B(req));
    if (w.err()) co_return IoResult{0, w.err()};
    sent_ = true;
    co_return IoResult{p.size(), {}};
  }

  Task<IoResult> Read(std::span<std::byte> p) override {
    if (!buf_.empty()) co_return IoResult{Take(buf_, p), {}};
    if (recv_) co_return co_await conn_->Read(p);
    // The response head may come in pieces; it is held until complete.
    for (;;) {
      std::vector<std::byte> tmp(kMaxObfsRead);
      IoResult r = co_await conn_->Read(tmp);
      // Pieces are collected and searched as a whole, so a blank line split across two reads is
      // still found. The status line is not examined; only the end of the head counts.
      head_.insert(head_.end(), reinterpret_cast<std::uint8_t*>(tmp.data()),
                   reinterpret_cast<std::uint8_t*>(tmp.data()) + r.value());
      if (r.err()) co_return IoResult{0, r.err()};
      std::string_view s(reinterpret_cast<const char*>(head_.data()), head_.size());
      std::size_t at = s.find("\r\n\r\n");
      if (at == std::string_view::npos) {
        if (head_.size() > kMaxObfsRead) co_return IoResult{0, errors::EOF_()};
        continue;
      }
      recv_ = true;
      buf_.assign(head_.begin() + static_cast<std::ptrdiff_t>(at + 4), head_.end());
      head_.clear();
      // Reads on when the head ended exactly with the data, instead of returning zero bytes
      // without an error.
      if (buf_.empty()) co_return co_await conn_->Read(p);
      co_return IoResult{Take(buf_, p), {}};
    }
  }

 private:
  // Keeps the settings behind base_ alive. It must stay declared before base_, which is bound to
  // *owner_ during construction.
  std::shared_ptr<const ObfsBase> owner_;
  const ObfsBase& base_;
  bool post_;
  bool sent_ = false, recv_ = false;
  Bytes buf_, head_;
};

class HttpObfs final : public Obfs {
 public:
  HttpObfs(const ObfsBase& base, bool post) : base_(std::make_shared<const ObfsBase>(base)), post_(post) {}
  net::ConnPtr StreamConn(net::ConnPtr c) override { return std::make_shared<HttpConn>(std::move(c), base_, post_); }

 private:
  std::shared_ptr<const ObfsBase> base_;
  bool post_;
};

// The first Write sends a random block and only buffers its payload. The peer's first answer sets
// rawRecv_, the next Write flushes buf_ and sets rawSent_, and from then on both directions pass
// straight through.
class RandomHeadConn final : public net::ConnWrapper<RandomHeadConn> {
 public:
  using ConnWrapper::ConnWrapper;

  Task<IoResult> Write(std::span<const std::byte> p) override {
    if (rawSent_) co_return co_await conn_->Write(p);
    auto* d = reinterpret_cast<const std::uint8_t*>(p.data());
    buf_.insert(buf_.end(), d, d + p.size());
    if (sentHeader_) {
      // The data is only buffered so far, yet it counts as written.
      if (!rawRecv_) co_return IoResult{p.size(), {}};
      Bytes out = std::move(buf_);
      buf_.clear();
      rawSent_ = true;
      IoResult w = co_await conn_->Write(B(out));
      co_return IoResult{p.size(), w.err()};
    }
    sentHeader_ = true;
    std::size_t n = std::size_t(Uniform(0, 95));
    Bytes block;
    // The block is n + 4 random bytes followed by the inverted CRC32 of them, 8 to 103 bytes in
    // all.
    AppendRandom(block, n + 4);
    std::uint32_t crc = ~CRC32(block);
    PutLE32(block, crc);
    IoResult w = co_await conn_->Write(B(block));
    co_return IoResult{p.size(), w.err()};
  }

  Task<IoResult> Read(std::span<std::byte> p) override {
    if (rawRecv_) co_return co_await conn_->Read(p);
    std::vector<std::byte> tmp(kMaxObfsRead);
    IoResult r = co_await conn_->Read(tmp);
    if (r.err()) co_return IoResult{0, r.err()};
    // The first answer is discarded whole. The flag has to be set before the empty Write, which
    // would otherwise leave the buffered data waiting.
    rawRecv_ = true;
    IoResult w = co_await Write({});
    if (w.err()) co_return IoResult{0, w.err()};
    co_return co_await conn_->Read(p);
  }

 private:
  bool sentHeader_ = false, rawSent_ = false, rawRecv_ = false;
  Bytes buf_;
};

class RandomHead final : public Obfs {
 public:
  net::ConnPtr StreamConn(net::ConnPtr c) override { return std::make_shared<RandomHeadConn>(std::move(c)); }
};

struct TlsShared {
  ObfsBase base;
  std::array<std::uint8_t, 32> clientID{};
};

// status_ is 0 before the hello, 1 while the server's answer is awaited and 8 once the handshake
// is over. Until 8, payload is stored in sendBuf_ as finished records; afterwards each Write is
// framed and sent at once.
class Tls12TicketConn final : public net::ConnWrapper<Tls12TicketConn> {
 public:
  Tls12TicketConn(net::ConnPtr c, std::shared_ptr<const TlsShared> t) : ConnWrapper(std::move(c)), t_(std::move(t)) {}

  Task<IoResult> Write(std::span<const std::byte> p) override {
    BSpan b(reinterpret_cast<const std::uint8_t*>(p.data()), p.size());
    if (status_ == 8) {
      Bytes out;
      while (b.size() > 2048) {
        // Cuts records of 100 to 4195 bytes, bounded by what is left, until at most 2048 remain
        // for the last one. A 5000-byte write with k = 3500 becomes records of 3500 and 1500
        // bytes.
        std::size_t k = std::min<std::size_t>(b.size(), std::size_t(100 + Uniform(0, 4095)));
        PackData(out, b.first(k));
        b = b.subspan(k);
      }
      if (!b.empty()) PackData(out, b);
      IoResult w = co_await conn_->Write(B(out));
      co_return IoResult{w.err() ? 0 : p.size(), w.err()};
    }
    if (!b.empty()) PackData(sendBuf_, b);
    if (status_ == 0) {
      status_ = 1;
      Bytes hello = ClientHello();
      IoResult w = co_await conn_->Write(B(hello));
      co_return IoResult{w.err() ? 0 : p.size(), w.err()};
    }
    // An empty write at this stage is the signal from Read that the server's hello was accepted; a
    // write with data just stays queued.
    if (b.empty()) {
      Bytes out{0x14, 0x03, 0x03, 0x00, 0x01, 0x01, 0x16, 0x03, 0x03, 0x00, 0x20};
      AppendRandom(out, 22);
      // The 22 random bytes and this 10-byte HMAC fill the 32 bytes (0x20) announced by the record
      // header. The HMAC covers everything in out before it, so the order of the appends matters.
      Append(out, Hmac(out));
      Append(out, sendBuf_);
      sendBuf_.clear();
      status_ = 8;
      IoResult w = co_await conn_->Write(B(out));
      co_return IoResult{0, w.err()};
    }
    co_return IoResult{p.size(), {}};
  }

  Task<IoResult> Read(std::span<std::byte> p) override {
    for (;;) {
      if (!decoded_.empty()) co_return IoResult{Take(decoded_, p), {}};
      std::vector<std::byte> tmp(kMaxObfsRead);
      IoResult r = co_await conn_->Read(tmp);
      if (r.err()) co_return IoResult{0, r.err()};
      auto* d = reinterpret_cast<const std::uint8_t*>(tmp.data());
      if (status_ == 8) {
        under_.insert(under_.end(), d, d + r.value());
        while (under_.size() >= 6) {
          if (under_[0] != 0x17 || under_[1] != 0x03 || under_[2] != 0x03) {
            under_.clear();
            co_return IoResult{0, Error::New("tls1.2_ticket_auth incorrect magic number")};
          }
          std::size_t l = BE16(&under_[3]);
          // An incomplete record stays in under_ until later reads supply the rest; only whole
          // records lose their 5-byte header and reach decoded_.
          if (under_.size() < l + 5) break;
          decoded_.insert(decoded_.end(), under_.begin() + 5, under_.begin() + 5 + std::ptrdiff_t(l));
          under_.erase(under_.begin(), under_.begin() + 5 + std::ptrdiff_t(l));
        }
        continue;
      }
      // The server's hello flight, checked then dropped; it is taken whole
      // from one read.
      BSpan f(d, r.value());
      if (f.size() < 76) co_return IoResult{0, Error::New("tls1.2_ticket_auth too short data")};
      // Byte 11 follows the record header (5), handshake header (4) and version (2). From there 22
      // bytes are covered by the 10-byte HMAC after them, the layout ClientHello uses too. The
      // last 10 bytes must be the HMAC of everything before them.
      if (Hmac(f.subspan(11, 22)) != Bytes(f.begin() + 33, f.begin() + 43) ||
          Hmac(f.first(f.size() - 10)) != Bytes(f.end() - 10, f.end()))
        co_return IoResult{0, Error::New("tls1.2_ticket_auth hmac verifying failed")};
      IoResult w = co_await Write({});
      if (w.err()) co_return IoResult{0, w.err()};
    }
  }

 private:
  Bytes Hmac(BSpan msg) const { return TLSTicketHmac(t_->base.Key, t_->clientID, msg); }

  static void PackData(Bytes& out, BSpan d) {
    out.insert(out.end(), {0x17, 0x03, 0x03});
    PutBE16(out, std::uint32_t(d.size()));
    Append(out, d);
  }

  std::string Host() const {
    std::string list = t_->base.Param.empty() ? t_->base.Host : t_->base.Param;
    // A list that ends in a digit, such as one IPv4 address, is dropped and the server name is
    // sent empty. Only the last character of the whole list is looked at.
    if (!list.empty() && list.back() >= '0' && list.back() <= '9') list.clear();
    return PickOne(list);
  }

  Bytes ClientHello() const {
    Bytes body{0x03, 0x03};
    Bytes auth;
    // The hello's 32-byte random field is built as 4 bytes of time, high byte first, 18 random
    // bytes and a 10-byte HMAC over those 22.
    PutBE16(auth, UnixNow() >> 16), PutBE16(auth, UnixNow() & 0xFFFF);
    AppendRandom(auth, 18);
    Append(auth, Hmac(auth));
    Append(body, auth);
    body.push_back(0x20);
    Append(body, t_->clientID);
    body.insert(body.end(), {0x00, 0x1c, 0xc0, 0x2b, 0xc0, 0x2f, 0xcc, 0xa9, 0xcc, 0xa8, 0xcc, 0x14, 0xcc, 0x13, 0xc0,
                             0x0a, 0xc0, 0x14, 0xc0, 0x09, 0xc0, 0x13, 0x00, 0x9c, 0x00, 0x35, 0x00, 0x2f, 0x00, 0x0a,
                             0x01, 0x00});
    Bytes ext{0xff, 0x01, 0x00, 0x01, 0x00};
    std::string host = Host();
    ext.insert(ext.end(), {0x00, 0x00});
    // The nested lengths each count what follows them: for an 11-character host the extension is
    // 16 bytes, the list inside it 14 and the name 11.
    PutBE16(ext, std::uint32_t(host.size() + 5));
    PutBE16(ext, std::uint32_t(host.size() + 3));
    ext.push_back(0);
    PutBE16(ext, std::uint32_t(host.size()));
    Append(ext, AsBytes(host));
    ext.insert(ext.end(), {0x00, 0x17, 0x00, 0x00});
    int r = Uniform(0, 16);
    ext.insert(ext.end(), {0x00, 0x23});
    // Gives a ticket of 128 to 384 random bytes in steps of 16.
    PutBE16(ext, std::uint32_t(16 * (r + 8)));
    AppendRandom(ext, std::size_t(16 * (r + 8)));
    ext.insert(ext.end(), {0x00, 0x0d, 0x00, 0x16, 0x00, 0x14, 0x06, 0x01, 0x06, 0x03, 0x05, 0x01, 0x05, 0x03, 0x04,
                           0x01, 0x04, 0x03, 0x03, 0x01, 0x03, 0x03, 0x02, 0x01, 0x02, 0x03, 0x00, 0x05, 0x00, 0x05,
                           0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x12, 0x00, 0x00, 0x75, 0x50, 0x00, 0x00, 0x00, 0x0b,
                           0x00, 0x02, 0x01, 0x00, 0x00, 0x0a, 0x00, 0x06, 0x00, 0x04, 0x00, 0x17, 0x00, 0x18});
    PutBE16(body, std::uint32_t(ext.size()));
    Append(body, ext);
    Bytes out{0x16, 0x03, 0x01};
    // The extra 4 is the handshake header: the type byte and a 3-byte length, whose top byte is
    // written as a fixed 0.
    PutBE16(out, std::uint32_t(body.size() + 4));
    out.insert(out.end(), {0x01, 0x00});
    PutBE16(out, std::uint32_t(body.size()));
    Append(out, body);
    return out;
  }

  std::shared_ptr<const TlsShared> t_;
  int status_ = 0;
  Bytes decoded_, under_, sendBuf_;
};

// clientID is drawn once here and shared by all connections of this object, both as the session id
// in the hello and as part of the HMAC key.
class Tls12Ticket final : public Obfs {
 public:
  explicit Tls12Ticket(const ObfsBase& base) : t_(std::make_shared<TlsShared>()) {
    t_->base = base;
    SecureRandom(t_->clientID);
  }
  net::ConnPtr StreamConn(net::ConnPtr c) override { return std::make_shared<Tls12TicketConn>(std::move(c), t_); }

 private:
  std::shared_ptr<TlsShared> t_;
};

}  // namespace

std::uint32_t UnixNow() {
  return std::uint32_t(std::chrono::duration_cast<std::chrono::seconds>(clock::Now().time_since_epoch()).count());
}

Bytes TLSTicketHmac(BSpan key, BSpan clientID, BSpan msg) {
  Bytes k(key.begin(), key.end());
  Append(k, clientID);
  Bytes h = HmacSHA1(k, msg);
  // Keeps 10 of the 20 SHA-1 bytes, the size that the hello, the finish message and the checks in
  // Read all count on.
  h.resize(10);
  return h;
}

errors::Result<PickedObfs> PickObfs(std::string_view name, const ObfsBase& base) {
  if (name == "plain") return {PickedObfs{std::make_shared<PlainObfs>(), 0}, {}};
  if (name == "http_simple" || name == "http_post") {
    return {PickedObfs{std::make_shared<HttpObfs>(base, name == "http_post"), 0}, {}};
  }
  if (name == "random_head") return {PickedObfs{std::make_shared<RandomHead>(), 0}, {}};
  // Both names give the same behaviour. The 5 equals the header that PackData puts before each
  // record; the other choices add nothing once their opening exchange is done.
  if (name == "tls1.2_ticket_auth" || name == "tls1.2_ticket_fastauth")
    return {PickedObfs{std::make_shared<Tls12Ticket>(base), 5}, {}};
  return Error::New(Sprintf("Obfs %s not supported", std::string(name)));
}

}  // namespace ostrel::transport::ssr
