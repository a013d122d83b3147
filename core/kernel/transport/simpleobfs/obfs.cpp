/*
 * Disguises a byte stream as an HTTP WebSocket upgrade or as TLS records, with a client and a
 * server half for each. The HTTP halves put a fake head before their first bytes, strip the peer's
 * head, and then pass data straight through. The TLS halves frame each piece as a record, with the
 * first piece inside the fake ClientHello or just behind the fake ServerHello. The TLS reader
 * skips those hellos by fixed byte counts, so the two builder functions and NextRecord have to
 * change together.
 */
#include "core/kernel/transport/simpleobfs/obfs.hpp"

#include <cstring>
#include <ctime>
#include <random>

#include "core/kernel/common/clock/clock.hpp"
#include "core/kernel/common/convert/base64.hpp"
#include "core/kernel/common/net/conn_wrapper.hpp"
#include "core/kernel/transport/sscipher/crypto.hpp"

namespace ostrel::transport::simpleobfs {
namespace {

// The TLS limit for the plaintext of one record; longer writes are cut into several.
constexpr std::size_t kMaxRecord = 16384;
// The longest fake head a server or client reads before giving up.
constexpr std::size_t kMaxHead = 32768;

std::span<const std::byte> B(std::string_view s) { return std::as_bytes(std::span(s.data(), s.size())); }

std::string RandomText(std::size_t n) {
  std::string s(n, '\0');
  shadowsocks::RandomBytes({reinterpret_cast<std::uint8_t*>(s.data()), n});
  return s;
}

std::string UrlBase64(std::string_view in) {
  std::string s = convert::Base64Encode(in, true);
  for (char& c : s) c = c == '+' ? '-' : c == '/' ? '_' : c;
  return s;
}

std::mt19937& Prng() {
  // One generator per thread, so no lock is needed. It picks just the fake version numbers, while
  // the random fields come from RandomBytes.
  thread_local std::mt19937 g{std::random_device{}()};
  return g;
}
int Uniform(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(Prng()); }

// Big-endian, as TLS lengths are: 300 becomes 0x01 0x2C. Bits above the 16th are dropped, so v has
// to stay below 65536.
void Put16(std::string& s, std::size_t v) {
  s.push_back(static_cast<char>(v >> 8));
  s.push_back(static_cast<char>(v));
}
void Put32(std::string& s, std::uint32_t v) {
  for (int i = 3; i >= 0; --i) s.push_back(static_cast<char>(v >> (8 * i)));
}
// Takes numbers rather than a string literal because the byte runs contain zeros, where a literal
// converted to std::string would end.
std::string Hex(std::initializer_list<int> v) {
  std::string s;
  for (int c : v) s.push_back(static_cast<char>(c));
  return s;
}


Task<Error> Skip(net::Conn& c, std::size_t n) {
  std::byte b[512];
  while (n) {
    std::size_t k = std::min(n, sizeof b);
    if (Error e = co_await net::ReadExact(c, std::span(b, k))) co_return e;
    n -= k;
  }
  co_return Error{};
}

// Reads until the end of an HTTP head; the bytes after it stay in `rest`.
Task<Error> ReadHead(net::Conn& c, std::string& head, std::string& rest) {
  std::string buf;
  std::byte b[4096];
  for (;;) {
    // The search covers the whole buffer on each round, so a blank line split across two reads is
    // still found.
    if (auto p = buf.find("\r\n\r\n"); p != std::string::npos) {
      head = buf.substr(0, p + 4);
      rest = buf.substr(p + 4);
      co_return Error{};
    }
    // Tested before each further read of up to 4096 bytes, so the buffer can reach 32768 + 4096 =
    // 36864 bytes.
    if (buf.size() > kMaxHead) co_return errors::EOF_();
    IoResult r = co_await c.Read(b);
    buf.append(reinterpret_cast<const char*>(b), r.value());
    if (r.err()) co_return r.err();
  }
}

// Bytes read ahead of the stream that later reads hand out first.
struct PendingData {
  std::string buf;
  std::size_t off = 0;
  std::size_t Take(std::span<std::byte> p) {
    std::size_t n = std::min(p.size(), buf.size() - off);
    std::memcpy(p.data(), buf.data() + off, n);
    off += n;
    // Resetting both fields at the last byte lets Empty look at buf alone, and lets ReadHead
    // assign new bytes to buf with off back at 0.
    if (off == buf.size()) buf.clear(), off = 0;
    return n;
  }
  bool Empty() const { return buf.empty(); }
};

class HttpObfs final : public net::ConnWrapper<HttpObfs> {
 public:
  HttpObfs(net::ConnPtr c, std::string host, std::string port)
      : ConnWrapper(std::move(c)), host_(std::move(host)), port_(std::move(port)) {}

  Task<IoResult> Write(std::span<const std::byte> p) override {
    if (!firstRequest_) co_return co_await conn_->Write(p);
    firstRequest_ = false;
    std::string req = "GET / HTTP/1.1\r\nHost: " + (port_ == "80" ? host_ : host_ + ":" + port_) + "\r\n";
    req += "User-Agent: curl/7." + std::to_string(Uniform(0, 53)) + "." + std::to_string(Uniform(0, 1)) + "\r\n";
    // The first payload is sent as the body of this GET, and its length tells the server how many
    // bytes after the head it must wait for.
    if (!p.empty()) req += "Content-Length: " + std::to_string(p.size()) + "\r\n";
    req += "Connection: Upgrade\r\nSec-Websocket-Key: " + UrlBase64(RandomText(16)) + "\r\nUpgrade: websocket\r\n\r\n";
    req.append(reinterpret_cast<const char*>(p.data()), p.size());
    IoResult w = co_await conn_->Write(B(req));
    // Reports the caller's bytes without the head, so a 100-byte payload counts as 100 however
    // long the request was.
    co_return IoResult{w.err() ? 0 : p.size(), w.err()};
  }

  Task<IoResult> Read(std::span<std::byte> p) override {
    if (!rest_.Empty()) co_return IoResult{rest_.Take(p), {}};
    if (!firstResponse_) co_return co_await conn_->Read(p);
    std::string head;
    if (Error e = co_await ReadHead(*conn_, head, rest_.buf)) co_return IoResult{0, e};
    firstResponse_ = false;
    // The head may have ended exactly where a read did; going on to the connection avoids
    // returning zero bytes without an error.
    if (rest_.Empty()) co_return co_await conn_->Read(p);
    co_return IoResult{rest_.Take(p), {}};
  }

 private:
  std::string host_, port_;
  bool firstRequest_ = true, firstResponse_ = true;
  PendingData rest_;
};

// Which fake record head a TLS reader skips next.
enum class tlsSkip { ClientFirst, ServerFirst, ServerHelloRest, Record };

class TlsObfs final : public net::ConnWrapper<TlsObfs> {
 public:
  // The starting skip_ follows from the role: a server first meets a ClientHello, a client a
  // ServerHello.
  TlsObfs(net::ConnPtr c, std::string server, bool isServer)
      : ConnWrapper(std::move(c)), server_(std::move(server)), isServer_(isServer),
        skip_(isServer ? tlsSkip::ServerFirst : tlsSkip::ClientFirst) {}

  Task<IoResult> Write(std::span<const std::byte> p) override {
    std::size_t done = 0;
    while (done < p.size()) {
      std::size_t k = std::min(kMaxRecord, p.size() - done);
      std::string_view piece(reinterpret_cast<const char*>(p.data() + done), k);
      std::string out;
      // The first piece rides in the hello, so a first write of 20000 bytes becomes a hello
      // carrying 16384 and a plain record carrying 3616. first_ is cleared before the write, so
      // the hello is not built again even if sending fails.
      if (first_) {
        first_ = false;
        out = isServer_ ? MakeServerHello(piece) : MakeClientHelloMsg(piece, server_);
      } else {
        out = Hex({0x17, 0x03, 0x03});
        Put16(out, k);
        out.append(piece);
      }
      IoResult w = co_await conn_->Write(B(out));
      if (w.err()) co_return IoResult{done, w.err()};
      done += k;
    }
    co_return IoResult{p.size(), {}};
  }

  Task<IoResult> Read(std::span<std::byte> p) override {
    if (p.empty()) co_return IoResult{};
    // remain_ counts the payload bytes of the current record not yet handed out. This is a loop
    // because a record may be empty.
    while (remain_ == 0) {
      if (Error e = co_await NextRecord()) co_return IoResult{0, e};
    }
    std::size_t k = std::min(remain_, p.size());
    IoResult r = co_await conn_->Read(p.first(k));
    remain_ -= r.value();
    // remain_ was above zero before this read, so an end here cuts a record short and must not
    // look like a clean close.
    if (r.err() && r.err().Is(errors::EOF_())) r.err() = errors::UnexpectedEOF();
    co_return r;
  }

 private:
  // Skips the fake heads in front of the next record and learns its length.
  Task<Error> NextRecord() {
    std::size_t head = 3;  // record type and version
    // 96 bytes of ServerHello record, 6 of ChangeCipherSpec and 3 of the next record's type and
    // version make 105.
    if (skip_ == tlsSkip::ClientFirst) head = 105;  // ServerHello, ChangeCipherSpec, record head
    // 9 bytes of record and handshake heads, 34 of version and random, 33 of session id, 58 of
    // cipher suites, and 6 of compression, extensions length and ticket type make 140.
    if (skip_ == tlsSkip::ServerFirst) head = 140;  // the ClientHello up to the ticket's length
    // Reached when the ticket's data has been read in full. The 7 bytes skipped first are the
    // extension's type, its two outer lengths and the name type; the length of the name itself
    // follows.
    if (skip_ == tlsSkip::ServerHelloRest) {
      // The rest of the ClientHello after the ticket: the server name, then
      // the fixed extensions.
      if (Error e = co_await Skip(*conn_, 7)) co_return e;
      std::byte l[2];
      if (Error e = co_await net::ReadExact(*conn_, l)) co_return e;
      std::size_t name = std::size_t(l[0]) << 8 | std::size_t(l[1]);
      if (name > 256) co_return Error::New("bad obfs client hello");
      // The 66 bytes are the extensions MakeClientHelloMsg appends after the name, 8 + 14 + 36 +
      // 8. An ordinary record head comes next, which is why head stays 3 in this state.
      if (Error e = co_await Skip(*conn_, name + 66)) co_return e;
    }
    if (Error e = co_await Skip(*conn_, head)) co_return e;
    std::byte l[2];
    if (Error e = co_await net::ReadExact(*conn_, l)) co_return e;
    remain_ = std::size_t(l[0]) << 8 | std::size_t(l[1]);
    // The server's first data is the ticket; the rest of the ClientHello
    // follows it.
    skip_ = skip_ == tlsSkip::ServerFirst ? tlsSkip::ServerHelloRest : tlsSkip::Record;
    co_return Error{};
  }

  std::string server_;
  bool isServer_;
  bool first_ = true;
  tlsSkip skip_;
  std::size_t remain_ = 0;
};

std::string HttpDate() {
  std::time_t t = std::chrono::system_clock::to_time_t(clock::Now());
  std::tm tm{};
  localtime_r(&t, &tm);
  char b[64];
  std::strftime(b, sizeof b, "%a, %d %b %Y %H:%M:%S %Z", &tm);
  return b;
}

// Drawn once at start-up, so the responses of one process agree on the server version.
const int kNginxMinor = Uniform(0, 10), kNginxPatch = Uniform(0, 11);

class HttpObfsServer final : public net::ConnWrapper<HttpObfsServer> {
 public:
  using ConnWrapper::ConnWrapper;

  Task<IoResult> Read(std::span<std::byte> p) override {
    if (!rest_.Empty()) co_return IoResult{rest_.Take(p), {}};
    if (!firstRequest_) co_return co_await conn_->Read(p);
    std::string head;
    if (Error e = co_await ReadHead(*conn_, head, rest_.buf)) co_return IoResult{0, e};
    firstRequest_ = false;
    // Only a GET upgrade is a client of ours; anything else ends here.
    if (head.rfind("GET ", 0) != 0 || Header(head, "connection") != "Upgrade") {
      rest_.buf.clear();
      co_return IoResult{0, errors::EOF_()};
    }
    std::size_t body = 0;
    if (std::string cl = Header(head, "content-length"); !cl.empty()) {
      char* end = nullptr;
      unsigned long v = std::strtoul(cl.c_str(), &end, 10);
      // strtoul stops at the first character that is not a digit, so the test of *end rejects a
      // value such as 12x. The bound keeps the peer from making this side allocate more than 1 MiB
      // for the body.
      if (!end || *end || v > (1u << 20)) co_return IoResult{0, Error::New("bad Content-Length")};
      body = v;
    }
    // The body is the first payload; what follows it is the stream itself.
    if (rest_.buf.size() < body) {
      std::string more(body - rest_.buf.size(), '\0');
      if (Error e = co_await net::ReadExact(*conn_, std::as_writable_bytes(std::span(more.data(), more.size()))))
        co_return IoResult{0, e};
      rest_.buf += more;
    }
    if (rest_.Empty()) co_return co_await conn_->Read(p);
    co_return IoResult{rest_.Take(p), {}};
  }

  Task<IoResult> Write(std::span<const std::byte> p) override {
    if (firstResponse_) {
      std::string resp = "HTTP/1.1 101 Switching Protocols\r\nServer: nginx/1." + std::to_string(kNginxMinor) + "." +
                         std::to_string(kNginxPatch) + "\r\nDate: " + HttpDate() +
                         "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " +
                         UrlBase64(RandomText(16)) + "\r\n\r\n";
      // The head goes out in a write of its own, and the flag clears after that succeeded, so a
      // failed attempt leaves the head still due.
      IoResult w = co_await conn_->Write(B(resp));
      if (w.err()) co_return IoResult{0, w.err()};
      firstResponse_ = false;
    }
    co_return co_await conn_->Write(p);
  }

 private:
  // The value of a header (name in lower case), or empty.
  static std::string Header(const std::string& head, std::string_view name) {
    // Starting at the first line end leaves out the request line. pos stays on the CRLF in front
    // of the line being examined.
    std::size_t pos = head.find("\r\n");
    while (pos != std::string::npos && pos + 2 < head.size()) {
      std::size_t end = head.find("\r\n", pos + 2);
      if (end == std::string::npos) break;
      std::string line = head.substr(pos + 2, end - pos - 2);
      std::size_t colon = line.find(':');
      if (colon != std::string::npos && colon == name.size()) {
        bool same = true;
        for (std::size_t i = 0; i < colon && same; ++i)
          same = std::tolower(static_cast<unsigned char>(line[i])) == name[i];
        if (same) {
          // The value comes back as sent, apart from blanks trimmed at both ends; a header with a
          // blank value looks the same as a missing one.
          std::size_t v = line.find_first_not_of(" \t", colon + 1);
          return v == std::string::npos ? std::string() : line.substr(v, line.find_last_not_of(" \t") + 1 - v);
        }
      }
      pos = end;
    }
    return {};
  }
  bool firstRequest_ = true, firstResponse_ = true;
  PendingData rest_;
};

std::uint32_t UnixLow32() {
  return static_cast<std::uint32_t>(
      std::chrono::duration_cast<std::chrono::seconds>(clock::Now().time_since_epoch()).count());
}

}  // namespace

// The lengths nest. With d bytes of data and h of server name, the extensions take d + h + 79, the
// handshake body 129 more, and the record another 4 for the handshake head. For d = 100 and h = 11
// that gives 190, 319 and 323.
std::string MakeClientHelloMsg(std::string_view data, std::string_view server) {
  std::size_t d = data.size(), h = server.size();
  std::string s = Hex({0x16, 0x03, 0x01});
  Put16(s, d + h + 212);
  s += Hex({0x01, 0x00});
  Put16(s, d + h + 208);
  s += Hex({0x03, 0x03});
  Put32(s, UnixLow32());
  s += RandomText(28);
  s.push_back(0x20);
  s += RandomText(32);
  s += Hex({0x00, 0x38});
  static const int suites[] = {0xC02C, 0xC030, 0x009F, 0xCCA9, 0xCCA8, 0xCCAA, 0xC02B, 0xC02F, 0x009E, 0xC024,
                               0xC028, 0x006B, 0xC023, 0xC027, 0x0067, 0xC00A, 0xC014, 0x0039, 0xC009, 0xC013,
                               0x0033, 0x009D, 0x009C, 0x003D, 0x003C, 0x0035, 0x002F, 0x00FF};
  for (int c : suites) Put16(s, static_cast<std::size_t>(c));
  s += Hex({0x01, 0x00});
  Put16(s, d + h + 79);
  // The ticket comes first among the extensions, so the data begins at offset 142 whatever the
  // server name is; the reader's fixed skip depends on it.
  s += Hex({0x00, 0x23});
  Put16(s, d);
  s.append(data);
  s += Hex({0x00, 0x00});
  // The extension holds a 2-byte list length and the list; the list holds a type byte, a 2-byte
  // length and the name. Hence h + 5 around h + 3.
  Put16(s, h + 5);
  Put16(s, h + 3);
  s.push_back(0);
  Put16(s, h);
  s.append(server);
  s += Hex({0x00, 0x0B, 0x00, 0x04, 0x03, 0x01, 0x00, 0x02});
  s += Hex({0x00, 0x0A, 0x00, 0x0A, 0x00, 0x08, 0x00, 0x1D, 0x00, 0x17, 0x00, 0x19, 0x00, 0x18});
  s += Hex({0x00, 0x0D, 0x00, 0x20, 0x00, 0x1E});
  static const int schemes[] = {0x0601, 0x0602, 0x0603, 0x0501, 0x0502, 0x0503, 0x0401, 0x0402,
                                0x0403, 0x0301, 0x0302, 0x0303, 0x0201, 0x0202, 0x0203};
  for (int c : schemes) Put16(s, static_cast<std::size_t>(c));
  s += Hex({0x00, 0x16, 0x00, 0x00, 0x00, 0x17, 0x00, 0x00});
  return s;
}

// The hello and ChangeCipherSpec have a fixed size of 102 bytes because the data sits behind them,
// in a record of its own whose length is the one that varies here.
std::string MakeServerHello(std::string_view data) {
  std::string s = Hex({0x16, 0x03, 0x01, 0x00, 0x5B, 0x02, 0x00, 0x00, 0x57, 0x03, 0x03});
  Put32(s, UnixLow32());
  s += RandomText(28);
  s.push_back(0x20);
  s += RandomText(32);
  s += Hex({0xCC, 0xA8, 0x00, 0x00, 0x00});
  s += Hex({0xFF, 0x01, 0x00, 0x01, 0x00, 0x00, 0x17, 0x00, 0x00, 0x00, 0x0B, 0x00, 0x02, 0x01, 0x00});
  s += Hex({0x14, 0x03, 0x03, 0x00, 0x01, 0x01, 0x16, 0x03, 0x03});
  Put16(s, data.size());
  s.append(data);
  return s;
}

net::ConnPtr NewHTTPObfs(net::ConnPtr c, std::string host, std::string port) {
  return std::make_shared<HttpObfs>(std::move(c), std::move(host), std::move(port));
}
net::ConnPtr NewTLSObfs(net::ConnPtr c, std::string server) {
  return std::make_shared<TlsObfs>(std::move(c), std::move(server), false);
}
net::ConnPtr NewHTTPObfsServer(net::ConnPtr c) { return std::make_shared<HttpObfsServer>(std::move(c)); }
net::ConnPtr NewTLSObfsServer(net::ConnPtr c) { return std::make_shared<TlsObfs>(std::move(c), "", true); }

}  // namespace ostrel::transport::simpleobfs
