/*
 * Puts HTTP dressing around a tunnel and takes it off again. One part draws a random request head
 * from the text tables below, and ConsumeHeader reads such a head off a stream while keeping every
 * byte. The path helpers all go through NormalizePathRoot, so joining and stripping agree on what
 * counts as a root. TunnelAuth signs mode, method, path and time into a short token, and Verify
 * accepts it only when given the same three values within the allowed time window. The remaining
 * functions read the authorize response and tag a connection with a user hash.
 */
#include "core/kernel/transport/sudoku/httpmask/mask.hpp"

#include <algorithm>
#include <cstring>

#include "core/kernel/common/convert/base64.hpp"
#include "core/kernel/common/convert/url.hpp"
#include "core/kernel/common/errors/format.hpp"
#include "core/kernel/common/net/addr.hpp"
#include "core/kernel/common/net/conn_wrapper.hpp"
#include "core/kernel/transport/sudoku/constants.hpp"
#include "core/kernel/transport/sudoku/table.hpp"
#include "core/kernel/transport/tls13/crypto.hpp"

namespace ostrel::transport::sudoku::httpmask {

const std::array<std::string_view, 10> kMaskPaths = {
    "/api/v1/upload", "/data/sync", "/uploads/raw", "/api/report", "/feed/update",
    "/v2/events",     "/v1/telemetry", "/session", "/stream",     "/ws"};
const std::array<std::string_view, 3> kMaskContentTypes = {"application/octet-stream", "application/x-protobuf",
                                                           "application/json"};
const std::array<std::string_view, 8> kMaskUserAgents = {
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.0.0 Safari/537.36",
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/121.0.0.0 Safari/537.36",
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64; rv:121.0) Gecko/20100101 Firefox/121.0",
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.2 "
    "Safari/605.1.15",
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 14_2_1) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.2 "
    "Safari/605.1.15",
    "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.0.0 Safari/537.36",
    "Mozilla/5.0 (iPhone; CPU iPhone OS 17_2 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.2 "
    "Mobile/15E148 Safari/604.1",
    "Mozilla/5.0 (Linux; Android 14; Pixel 7) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/121.0.0.0 Mobile "
    "Safari/537.36"};
const std::array<std::string_view, 4> kMaskAccepts = {
    "text/html,application/xhtml+xml,application/xml;q=0.9,image/avif,image/webp,*/*;q=0.8",
    "application/json, text/plain, */*", "application/octet-stream", "*/*"};
const std::array<std::string_view, 5> kMaskAcceptLanguages = {
    "en-US,en;q=0.9", "en-GB,en;q=0.9", "zh-CN,zh;q=0.9,en-US;q=0.8,en;q=0.7", "ja-JP,ja;q=0.9,en-US;q=0.8,en;q=0.7",
    "de-DE,de;q=0.9,en-US;q=0.8,en;q=0.7"};
const std::array<std::string_view, 3> kMaskAcceptEncodings = {"gzip, deflate, br", "gzip, deflate",
                                                              "br, gzip, deflate"};

// The seed is the clock in nanoseconds, so two generators built at the same clock reading draw the
// same sequence.
MaskRand::MaskRand()
    : g_(static_cast<std::uint64_t>(
          std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
              .count())) {}

// The distribution needs lo <= hi. Pick passes size - 1 as hi, so it must not be given an empty
// array.
std::int64_t MaskRand::Range(std::int64_t lo, std::int64_t hi) {
  return std::uniform_int_distribution<std::int64_t>(lo, hi)(g_);
}

namespace {

// Goes directly after the request line and ends with a line break, so the caller can append its
// next header name at once.
void AppendCommonHeaders(std::string& b, std::string_view host, MaskRand& r) {
  b += "Host: ";
  b += host;
  b += "\r\nUser-Agent: ";
  b += r.Pick(kMaskUserAgents);
  b += "\r\nAccept: ";
  b += r.Pick(kMaskAccepts);
  b += "\r\nAccept-Language: ";
  b += r.Pick(kMaskAcceptLanguages);
  b += "\r\nAccept-Encoding: ";
  b += r.Pick(kMaskAcceptEncodings);
  b += "\r\nConnection: keep-alive\r\nCache-Control: no-cache\r\nPragma: no-cache\r\n";
}

// These are exactly the characters of URL-safe Base64. The same test limits a path root to one
// plain segment and finds the end of a token in ParseAuthorizeResponse.
bool SegmentByte(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

}  // namespace

// Produces the head only, up to and including the blank line. The Content-Length of the POST form
// is a random draw, not the size of anything written here.
std::string RandomRequestHeader(std::string_view host, std::string_view pathRoot, MaskRand& r) {
  std::string b;
  b.reserve(1024);
  std::string path = JoinPathRoot(pathRoot, r.Pick(kMaskPaths));
  std::string_view ctype = r.Pick(kMaskContentTypes);
  // Draws 2 to 9 out of 0 to 9 give a POST, so about eight heads in ten are uploads and the rest
  // are WebSocket upgrades.
  if (r.Range(0, 9) >= 2) {
    auto length = r.Range(4096, 10485760);
    b += "POST " + path + " HTTP/1.1\r\n";
    AppendCommonHeaders(b, host, r);
    b += "Content-Type: ";
    b += ctype;
    // No line break is added here because each optional header below begins with its own. The
    // final double break then ends whichever header came last.
    b += "\r\nContent-Length: " + std::to_string(length);
    if (r.Range(0, 1) == 0) b += "\r\nX-Requested-With: XMLHttpRequest";
    if (r.Range(0, 2) == 0) b += "\r\nReferer: https://" + TrimPortForHost(host) + "/";
    b += "\r\n\r\n";
  } else {
    // RFC 6455 asks for a key of 16 random bytes in Base64, which comes to 24 characters.
    std::string key(16, '\0');
    for (auto& c : key) c = static_cast<char>(r.Range(0, 255));
    b += "GET " + path + " HTTP/1.1\r\n";
    AppendCommonHeaders(b, host, r);
    b += "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Key: ";
    b += convert::Base64Encode(key);
    b += "\r\nOrigin: https://" + TrimPortForHost(host) + "\r\n\r\n";
  }
  return b;
}

// The head is a local of the coroutine, so it stays alive until the awaited write has finished
// with the span.
Task<Error> WriteRandomRequestHeaderWithPathRoot(net::Conn& w, std::string_view host, std::string_view pathRoot) {
  MaskRand r;
  std::string head = RandomRequestHeader(host, pathRoot, r);
  auto res = co_await w.Write(std::as_bytes(std::span(head.data(), head.size())));
  co_return res.err();
}

// Succeeds at the first empty line, ended by either CRLF or a bare LF. Bytes in `first` that lie
// beyond that line stay in `consumed`, so the caller has to expect payload after the head.
Task<ConsumeResult> ConsumeHeader(net::Conn& r, Bytes first, std::size_t maxLine) {
  static constexpr std::string_view kMethods[] = {"POST ", "GET ", "HEAD ", "PUT ", "DELETE ", "OPTIONS ", "PATCH "};
  ConsumeResult out;
  out.consumed = std::move(first);
  std::size_t lineStart = 0;
  bool firstLine = true;
  std::uint8_t c = 0;
  std::size_t scan = 0;
  for (;;) {
    // Scan what is there for a line end before reading more.
    while (scan < out.consumed.size() && out.consumed[scan] != '\n') ++scan;
    // Everything held has been scanned, and scan - lineStart is the length of the unfinished line.
    // With the default limit, 4096 bytes without a line end fail before another read.
    if (scan == out.consumed.size()) {
      if (scan - lineStart >= maxLine) {
        out.err = Error::New("bufio: buffer full");
        co_return out;
      }
      // Reading a single byte at a time leaves whatever follows the blank line on the stream for
      // the next reader.
      auto [n, err] = co_await r.Read(std::as_writable_bytes(std::span(&c, 1)));
      // The byte count is looked at before the error, so a byte that arrives together with an
      // error is still kept.
      if (n == 1) out.consumed.push_back(c);
      else if (err) {
        out.err = err;
        co_return out;
      }
      continue;
    }
    // This view points into `consumed`, which may reallocate on push_back, so it is rebuilt for
    // each line and must not be kept across a read.
    std::string_view line(reinterpret_cast<const char*>(out.consumed.data()) + lineStart, scan + 1 - lineStart);
    // The method is checked once the first line is complete, so input that is not HTTP is turned
    // away without waiting for a blank line.
    if (firstLine) {
      bool ok = std::any_of(std::begin(kMethods), std::end(kMethods), [&](auto m) { return line.starts_with(m); });
      if (!ok) {
        out.err = Errorf("invalid method or garbage: %s", Trim(line));
        co_return out;
      }
      firstLine = false;
    } else if (line == "\r\n" || line == "\n") {
      co_return out;
    }
    ++scan;
    lineStart = scan;
  }
}

// A cheap probe on four bytes, with longer methods cut to fit, so "OPTI" stands for OPTIONS. It
// can accept text that ConsumeHeader later rejects, since that compares the whole method and its
// space.
bool LooksLikeHTTPRequestStart(std::span<const std::uint8_t> b) {
  if (b.size() < 4) return false;
  std::string_view s(reinterpret_cast<const char*>(b.data()), 4);
  return s == "GET " || s == "POST" || s == "HEAD" || s == "PUT " || s == "OPTI" || s == "PATC" || s == "DELE";
}

// Falls back to the input unchanged when it does not split into host and port, so a host without a
// port passes through.
std::string TrimPortForHost(std::string_view host) {
  if (host.empty()) return std::string(host);
  auto [hp, err] = net::SplitHostPort(host);
  if (err || hp.host.empty()) return std::string(host);
  return hp.host;
}

// "//edge/" becomes "/edge". A root with an inner slash or a dot, such as "a/b", gives the empty
// string, which the two functions below treat as no root at all.
std::string NormalizePathRoot(std::string_view root) {
  std::string t = Trim(root);
  std::string_view v = t;
  while (!v.empty() && v.front() == '/') v.remove_prefix(1);
  while (!v.empty() && v.back() == '/') v.remove_suffix(1);
  if (v.empty() || !std::all_of(v.begin(), v.end(), SegmentByte)) return {};
  return "/" + std::string(v);
}

// Root "edge" with path "ws" gives "/edge/ws", and with an empty path "/edge". Without a usable
// root the path comes back untouched, even if it lacks a leading slash.
std::string JoinPathRoot(std::string_view root, std::string_view path) {
  std::string r = NormalizePathRoot(root);
  if (r.empty()) return std::string(path);
  if (path.empty()) return r;
  if (path.front() != '/') return r + "/" + std::string(path);
  return r + std::string(path);
}

// The slash is part of the prefix test, so with root "edge" the path "/edge/ws" gives "/ws", while
// "/edgex/ws" and a bare "/edge" count as outside.
std::optional<std::string> StripPathRoot(std::string_view root, std::string_view path) {
  std::string r = NormalizePathRoot(root);
  if (r.empty()) return std::string(path);
  if (!path.starts_with(r + "/")) return std::nullopt;
  return std::string(path.substr(r.size()));
}

// Compares the whole string, so a configured root has to be stripped first.
bool IsMaskPath(std::string_view p) { return std::find(kMaskPaths.begin(), kMaskPaths.end(), p) != kMaskPaths.end(); }

std::string Base64URL(std::string_view s) {
  std::string b = convert::Base64Encode(s, false);
  for (auto& c : b) {
    if (c == '+') c = '-';
    else if (c == '/') c = '_';
  }
  while (!b.empty() && b.back() == '=') b.pop_back();
  return b;
}

std::string Base64URL(std::span<const std::uint8_t> b) {
  return Base64URL(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
}

// The input must use the URL-safe alphabet without padding. The standard characters are refused
// instead of being passed on, as the decoder below would otherwise see them as valid input.
bool DecodeBase64URL(std::string_view s, std::string& out) {
  std::string t(s);
  for (auto& c : t) {
    if (c == '-') c = '+';
    else if (c == '_') c = '/';
    else if (c == '+' || c == '/' || c == '=' || c == '\r' || c == '\n') return false;
  }
  // Four characters carry three bytes. One left over holds only 6 bits, too few for a byte, so
  // that length cannot be valid.
  if (t.size() % 4 == 1) return false;
  return !convert::Base64Decode(t, false, out);
}

// The key is the SHA-256 of a fixed label followed by the trimmed secret, so blanks around the
// secret make no difference between the two ends. A zero or negative skew keeps the default of 60
// seconds.
std::shared_ptr<TunnelAuth> TunnelAuth::New(std::string_view secret, std::chrono::seconds skew) {
  std::string s = Trim(secret);
  if (s.empty()) return nullptr;
  auto a = std::make_shared<TunnelAuth>();
  std::string in(kTunnelAuthLabel);
  in += s;
  a->key_ = tls13::Digest(tls13::HashKind::kSha256, tls13::View(in));
  if (skew.count() > 0) a->skew_ = skew;
  return a;
}

// The NUL after each text field keeps the boundaries distinct: mode "ab" with method "C" signs
// differently from mode "a" with method "BC". Method case and blanks around method and path do not
// matter, and a blank method counts as GET. Changing this layout invalidates tokens made by the
// other end.
std::array<std::uint8_t, 16> TunnelAuth::Sign(std::string_view mode, std::string_view method, std::string_view path,
                                              std::int64_t unix) const {
  std::string m = Trim(method);
  for (auto& ch : m) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  if (m.empty()) m = "GET";
  std::string msg(mode);
  msg.push_back('\0');
  msg += m;
  msg.push_back('\0');
  msg += Trim(path);
  msg.push_back('\0');
  for (int i = 7; i >= 0; --i) msg.push_back(static_cast<char>(static_cast<std::uint64_t>(unix) >> (i * 8)));
  auto mac = tls13::Hmac(tls13::HashKind::kSha256, key_, tls13::View(msg));
  std::array<std::uint8_t, 16> out{};
  // Only the first 16 of the 32 HMAC bytes are kept, which is the length Token and Verify rely on.
  std::copy(mac.begin(), mac.begin() + 16, out.begin());
  return out;
}

// The raw token is 8 bytes of big-endian seconds followed by the 16-byte signature. These 24 bytes
// encode to 32 characters with no padding to strip.
std::string TunnelAuth::Token(std::string_view mode, std::string_view method, std::string_view path,
                              std::chrono::system_clock::time_point now) const {
  std::int64_t t = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  std::array<std::uint8_t, 24> raw{};
  for (int i = 0; i < 8; ++i) raw[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(static_cast<std::uint64_t>(t) >> ((7 - i) * 8));
  auto sig = Sign(mode, method, path, t);
  std::copy(sig.begin(), sig.end(), raw.begin() + 8);
  return Base64URL(raw);
}

// Takes the issue time from the token, then signs the expected mode, method and path with that
// time and compares. A changed time therefore breaks the signature.
bool TunnelAuth::Verify(std::string_view value, std::string_view mode, std::string_view method, std::string_view path,
                        std::chrono::system_clock::time_point now) const {
  std::string v = Trim(value);
  if (v.empty()) return false;
  // The value is already trimmed, so a lone "Bearer" has no trailing space, is treated as token
  // text and fails the length check below.
  if (v.size() > 7 && Lower(v.substr(0, 7)) == "bearer ") v = Trim(v.substr(7));
  if (v.empty()) return false;
  std::string raw;
  if (!DecodeBase64URL(v, raw) || raw.size() != 24) return false;
  std::uint64_t t = 0;
  for (int i = 0; i < 8; ++i) t = (t << 8) | static_cast<std::uint8_t>(raw[static_cast<std::size_t>(i)]);
  std::int64_t issued = static_cast<std::int64_t>(t);
  std::int64_t nowS = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  // Compared in unsigned form so an absurd issue time cannot overflow.
  std::uint64_t diff = nowS >= issued ? static_cast<std::uint64_t>(nowS) - static_cast<std::uint64_t>(issued)
                                      : static_cast<std::uint64_t>(issued) - static_cast<std::uint64_t>(nowS);
  // The window is open to both sides: with a skew of 60, a token issued 60 seconds ago or 60
  // seconds ahead passes, and 61 fails.
  if (diff > static_cast<std::uint64_t>(skew_.count())) return false;
  auto sig = Sign(mode, method, path, issued);
  // Differences from all 16 bytes are gathered before deciding, so the running time does not show
  // where the first mismatch was.
  std::uint8_t acc = 0;
  for (std::size_t i = 0; i < 16; ++i) acc |= static_cast<std::uint8_t>(sig[i] ^ static_cast<std::uint8_t>(raw[8 + i]));
  return acc == 0;
}

bool VerifyTunnelAuth(const TunnelAuthPtr& a, std::string_view value, std::string_view mode, std::string_view method,
                      std::string_view path) {
  if (!a) return true;
  return a->Verify(value, mode, method, path, std::chrono::system_clock::now());
}

// The prefix is case-sensitive and must open the line once blanks are trimmed. An empty result
// means either no such line or a line with no value.
std::string FindAuthorizeField(std::string_view body, std::string_view prefix) {
  std::string t = Trim(body);
  std::string_view v = t;
  while (!v.empty()) {
    auto nl = v.find('\n');
    std::string line = Trim(v.substr(0, nl));
    if (line.starts_with(prefix)) return Trim(std::string_view(line).substr(prefix.size()));
    if (nl == std::string_view::npos) break;
    v.remove_prefix(nl + 1);
  }
  return {};
}

// The token may stand anywhere in the body and runs to the first byte outside the segment set, so
// "token=ab_1;x" yields "ab_1". The "ed=" field is optional and needs its own line, but once
// present it must decode or the whole response fails.
errors::Result<AuthorizeResponse> ParseAuthorizeResponse(std::string_view body) {
  std::string t = Trim(body);
  auto at = t.find("token=");
  if (at == std::string::npos) return Error::New("missing token");
  std::size_t i = at + 6, j = i;
  while (j < t.size() && SegmentByte(t[j])) ++j;
  if (j == i) return Error::New("empty token");
  AuthorizeResponse r;
  r.token = t.substr(i, j - i);
  std::string ed = FindAuthorizeField(t, "ed=");
  if (!ed.empty() && !DecodeBase64URL(ed, r.earlyPayload))
    return Errorf("decode early authorize payload failed: %w", Error::New("illegal base64 data"));
  return errors::Result<AuthorizeResponse>(std::move(r), Error{});
}

// Carries the user hash along with the connection, so code that holds just a ConnPtr can ask for
// it later.
class EarlyHandshakeConn final : public net::ConnWrapper<EarlyHandshakeConn> {
 public:
  EarlyHandshakeConn(net::ConnPtr c, std::string user) : ConnWrapper(std::move(c)), user_(std::move(user)) {}
  const std::string& UserHash() const { return user_; }

 private:
  std::string user_;
};

net::ConnPtr WrapEarlyHandshakeConn(net::ConnPtr c, std::string userHash) {
  return std::make_shared<EarlyHandshakeConn>(std::move(c), std::move(userHash));
}

// Looks at the outermost object only. Another wrapper placed around the tagged connection hides
// the hash, and the result is nullopt.
std::optional<std::string> EarlyHandshakeUserHash(const net::ConnPtr& c) {
  if (auto* e = dynamic_cast<EarlyHandshakeConn*>(c.get())) return e->UserHash();
  return std::nullopt;
}

}  // namespace ostrel::transport::sudoku::httpmask
