/*
 * Parses and writes HTTP/1.x message heads for a proxy, along with chunk sizes and Basic proxy
 * credentials. FindHeadEnd tells where a buffered head stops; the two head parsers split it into
 * lines, check the fields and reduce Content-Length and Transfer-Encoding to one Framing. The
 * write functions produce those two headers from a Framing and skip the parsed ones, so a
 * forwarded head has one statement of its body length. The remove functions edit a message between
 * parsing and writing. Nothing here does I/O.
 */
#include "core/kernel/listener/http/message.hpp"

#include <algorithm>
#include <charconv>

#include "core/kernel/common/errors/format.hpp"
#include "core/kernel/common/net/addr.hpp"

namespace ostrel::listener::http {

namespace {

// Folds ASCII letters only and ignores the locale, so header names compare the same on every
// system.
char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (Lower(a[i]) != Lower(b[i])) return false;
  return true;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// RFC 7230 token characters.
bool IsTokenChar(char c) {
  if (c >= 'a' && c <= 'z') return true;
  if (c >= 'A' && c <= 'Z') return true;
  if (c >= '0' && c <= '9') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}
// The empty check matters because all_of is true for an empty range, which would let a line such
// as ": x" pass as a header.
bool IsToken(std::string_view s) { return !s.empty() && std::all_of(s.begin(), s.end(), IsTokenChar); }

// The head and chunk size parsers report bad input through here, so those errors all wrap the one
// ErrMalformed value.
Error Malformed(std::string_view what) { return Error::Wrap("malformed HTTP " + std::string(what), ErrMalformed()); }

// Splits the head into lines without their line ends; the last (blank) line
// is dropped.
std::vector<std::string_view> Lines(std::string_view head) {
  std::vector<std::string_view> out;
  while (!head.empty()) {
    std::size_t nl = head.find('\n');
    std::string_view line = head.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // Stops at the first blank line, so body bytes after it are never read as headers, and
    // ParseHeaderLines can call front() on any line it gets.
    if (line.empty()) break;
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    head.remove_prefix(nl + 1);
  }
  return out;
}

// Takes exactly eight characters with one digit on each side of the dot, and only major version 1:
// HTTP/1.0 and HTTP/1.1 pass, HTTP/2.0 and HTTP/1.10 do not.
bool ParseVersion(std::string_view v, int& major, int& minor) {
  if (v.size() != 8 || v.substr(0, 5) != "HTTP/" || v[6] != '.') return false;
  if (v[5] < '0' || v[5] > '9' || v[7] < '0' || v[7] > '9') return false;
  major = v[5] - '0';
  minor = v[7] - '0';
  return major == 1;
}

Error ParseHeaderLines(const std::vector<std::string_view>& lines, std::size_t from, Headers& h) {
  for (std::size_t i = from; i < lines.size(); ++i) {
    std::string_view l = lines[i];
    if (l.front() == ' ' || l.front() == '\t') return Malformed("header continuation");
    std::size_t colon = l.find(':');
    if (colon == std::string_view::npos) return Malformed("header line");
    std::string_view key = l.substr(0, colon);
    // A space is no token character, so "Host : x" is refused instead of being stored under a key
    // that lookups would miss.
    if (!IsToken(key)) return Malformed("header key");
    std::string_view value = Trim(l.substr(colon + 1));
    // A bare CR or another control character in a value is refused, because WriteFields copies
    // values out unchanged and a receiver could take it for a line end.
    for (char c : value)
      if ((static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7f) return Malformed("header value");
    h.Add(key, value);
  }
  return {};
}

bool ParseUint(std::string_view s, std::uint64_t& out) {
  // Nineteen digits are at most 9999999999999999999, which still fits 64 unsigned bits. Signs and
  // spaces fail the digit check below.
  if (s.empty() || s.size() > 19) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  auto r = std::from_chars(s.data(), s.data() + s.size(), out);
  return r.ec == std::errc();
}

// Content-Length and Transfer-Encoding of a message.
Error ReadFraming(const Headers& h, Framing& out, bool untilCloseDefault) {
  std::vector<std::string> te = h.Values("Transfer-Encoding");
  // Transfer-Encoding is looked at first and wins: when it is present, Content-Length is not read
  // at all. Only a single value "chunked" is taken, so "gzip, chunked" is an error.
  if (!te.empty()) {
    if (te.size() != 1 || !EqualFold(Trim(te[0]), "chunked")) return Malformed("transfer encoding");
    out.kind = Framing::Chunked;
    return {};
  }
  std::vector<std::string> cl = h.Values("Content-Length");
  if (!cl.empty()) {
    std::uint64_t n = 0;
    for (std::size_t i = 0; i < cl.size(); ++i) {
      std::uint64_t v = 0;
      if (!ParseUint(Trim(cl[i]), v)) return Malformed("content length");
      // Repeated lengths must agree: 5 and 5 give 5, while 5 and 6 are an error, since two readers
      // could pick different ends of the body.
      if (i > 0 && v != n) return Malformed("content length");
      n = v;
    }
    out.kind = n == 0 ? Framing::None : Framing::Length;
    out.length = n;
    return {};
  }
  // With neither header a request has no body, while a response runs until the connection closes;
  // the callers pass false and true for that.
  out.kind = untilCloseDefault ? Framing::UntilClose : Framing::None;
  return {};
}

// Compares whole list elements over all fields of that name, ignoring case: "keep-alive, Upgrade"
// has the token upgrade, "upgraded" does not.
bool HasToken(const Headers& h, std::string_view key, std::string_view token) {
  for (const auto& v : h.Values(key)) {
    std::string_view s = v;
    while (!s.empty()) {
      std::size_t c = s.find(',');
      if (EqualFold(Trim(s.substr(0, c)), token)) return true;
      if (c == std::string_view::npos) break;
      s.remove_prefix(c + 1);
    }
  }
  return false;
}

// Connection: close, or HTTP/1.0 without keep-alive.
bool ShouldClose(int major, int minor, const Headers& h) {
  if (HasToken(h, "Connection", "close")) return true;
  if (major == 1 && minor == 0) return !HasToken(h, "Connection", "keep-alive");
  return false;
}

}  // namespace

const Error& ErrHeadTooLarge() {
  static const Error e = Error::New("http: header too large");
  return e;
}
const Error& ErrMalformed() {
  static const Error e = Error::New("malformed HTTP message");
  return e;
}

// Capitalizes the first letter and each letter after a dash, and lowers the rest: content-LENGTH
// becomes Content-Length, TE becomes Te. Lookups ignore case, so this only affects how keys are
// written.
std::string CanonicalKey(std::string_view key) {
  std::string out(key);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    else if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
  return out;
}

std::string Headers::Get(std::string_view key) const {
  for (const auto& f : f_)
    if (EqualFold(f.key, key)) return f.value;
  return {};
}
bool Headers::Has(std::string_view key) const {
  return std::any_of(f_.begin(), f_.end(), [&](const Field& f) { return EqualFold(f.key, key); });
}
std::vector<std::string> Headers::Values(std::string_view key) const {
  std::vector<std::string> out;
  for (const auto& f : f_)
    if (EqualFold(f.key, key)) out.push_back(f.value);
  return out;
}
void Headers::Add(std::string_view key, std::string_view value) { f_.push_back({CanonicalKey(key), std::string(value)}); }
// Removes every field of that name first, so one value remains, placed at the end of the list.
void Headers::Set(std::string_view key, std::string_view value) {
  Del(key);
  Add(key, value);
}
void Headers::Del(std::string_view key) {
  std::erase_if(f_, [&](const Field& f) { return EqualFold(f.key, key); });
}

// Chunked and until-close bodies give -1, as their length is not known from the head.
std::int64_t Response::ContentLength() const {
  switch (Body.kind) {
    case Framing::None: return 0;
    case Framing::Length: return static_cast<std::int64_t>(Body.length);
    default: return -1;
  }
}

// Returns the offset just past the blank line, or npos while more data is needed. Bare LF is
// accepted as well as CRLF: in "A\r\n\r\n" the LF at 2 is followed by CR and LF, so the result is
// 5.
std::size_t FindHeadEnd(std::string_view d) {
  for (std::size_t i = d.find('\n'); i != std::string_view::npos; i = d.find('\n', i + 1)) {
    if (i + 1 < d.size() && d[i + 1] == '\n') return i + 2;
    if (i + 2 < d.size() && d[i + 1] == '\r' && d[i + 2] == '\n') return i + 3;
  }
  return std::string_view::npos;
}

errors::Result<Request> ParseRequestHead(std::string_view head) {
  Request out;
  // Empty lines before the request line are tolerated (RFC 7230 3.5).
  while (head.starts_with("\r\n") || head.starts_with("\n")) head.remove_prefix(head[0] == '\r' ? 2 : 1);
  auto lines = Lines(head);
  if (lines.empty()) return Malformed("request line");
  std::string_view rl = lines[0];
  // Only the first two spaces split the line; a third one stays in the version part and fails
  // ParseVersion.
  std::size_t s1 = rl.find(' ');
  std::size_t s2 = s1 == std::string_view::npos ? s1 : rl.find(' ', s1 + 1);
  if (s2 == std::string_view::npos) return Malformed("request line");
  std::string_view method = rl.substr(0, s1), uri = rl.substr(s1 + 1, s2 - s1 - 1), proto = rl.substr(s2 + 1);
  if (!IsToken(method)) return Malformed("method");
  if (uri.empty()) return Malformed("request URI");
  for (char c : uri)
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return Malformed("request URI");
  if (!ParseVersion(proto, out.ProtoMajor, out.ProtoMinor)) return Malformed("version");
  out.Method = method;
  out.RequestURI = uri;

  // A CONNECT target that starts with a slash is not an authority and is handled as a path below.
  if (method == "CONNECT" && uri.front() != '/') {
    // The authority form.
    out.URLHost = uri;
  } else if (uri.front() == '/' || uri == "*") {
    out.Path = uri == "*" ? "" : std::string(uri);
  } else {
    std::size_t sep = uri.find("://");
    if (sep == std::string_view::npos) {
      // "scheme:opaque": a URL without a host, which the proxy answers 400.
      std::size_t colon = uri.find(':');
      if (colon == std::string_view::npos || colon == 0) return Malformed("request URI");
      sep = colon;
      // Cutting the URI just after the colon leaves fewer than three characters from sep on, so
      // rest and URLHost come out empty: "mailto:x" keeps only the scheme mailto.
      uri = uri.substr(0, colon + 1);
    }
    if (sep == 0) return Malformed("request URI");
    std::string_view scheme = uri.substr(0, sep);
    for (char c : scheme)
      if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
            c == '.'))
        return Malformed("scheme");
    std::string_view rest = sep + 3 <= uri.size() ? uri.substr(sep + 3) : std::string_view();
    std::size_t slash = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, slash);
    // User info is dropped up to the last @, so an @ inside a password does not end up in the
    // host.
    if (std::size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    out.Scheme.resize(scheme.size());
    std::transform(scheme.begin(), scheme.end(), out.Scheme.begin(), Lower);
    out.URLHost = authority;
    if (slash != std::string_view::npos) {
      std::string_view path = rest.substr(slash);
      if (std::size_t hash = path.find('#'); hash != std::string_view::npos) path = path.substr(0, hash);
      out.Path = path;
      if (!out.Path.empty() && out.Path.front() == '?') out.Path.insert(0, "/");
    }
  }
  if (Error e = ParseHeaderLines(lines, 1, out.Header)) return e;
  // The host in the request line wins over the Host header, which counts only when the target
  // names none.
  out.Host = out.URLHost.empty() ? out.Header.Get("Host") : out.URLHost;
  if (Error e = ReadFraming(out.Header, out.Body, false)) return e;
  out.Close = ShouldClose(out.ProtoMajor, out.ProtoMinor, out.Header);
  return {std::move(out), {}};
}

errors::Result<Response> ParseResponseHead(std::string_view head, std::string_view requestMethod) {
  Response out;
  auto lines = Lines(head);
  if (lines.empty()) return Malformed("status line");
  std::string_view sl = lines[0];
  std::size_t s1 = sl.find(' ');
  if (s1 == std::string_view::npos) return Malformed("status line");
  if (!ParseVersion(sl.substr(0, s1), out.ProtoMajor, out.ProtoMinor)) return Malformed("version");
  std::string_view rest = sl.substr(s1 + 1);
  std::string_view code = rest.substr(0, rest.find(' '));
  if (code.size() != 3 || !std::all_of(code.begin(), code.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return Malformed("status code");
  out.StatusCode = (code[0] - '0') * 100 + (code[1] - '0') * 10 + (code[2] - '0');
  if (out.StatusCode < 100) return Malformed("status code");
  // The reason starts after the three digits and a space: "200 OK" gives "OK". A bare "404" takes
  // the text from StatusText.
  out.Status = rest.size() > 4 ? std::string(rest.substr(4)) : std::string(StatusText(out.StatusCode));
  if (Error e = ParseHeaderLines(lines, 1, out.Header)) return e;
  // These responses end at the head whatever their headers say; an answer to HEAD may state a
  // length of 500 with no bytes following. Reading its framing would make the proxy wait for a
  // body that does not come.
  bool noBody = requestMethod == "HEAD" || out.StatusCode / 100 == 1 || out.StatusCode == 204 ||
                out.StatusCode == 304 || (requestMethod == "CONNECT" && out.StatusCode / 100 == 2);
  if (noBody) {
    out.Body.kind = Framing::None;
  } else if (Error e = ReadFraming(out.Header, out.Body, true)) {
    return e;
  }
  // A body that ends with the connection leaves nothing to reuse, so Close is set even without a
  // Connection header.
  out.Close = ShouldClose(out.ProtoMajor, out.ProtoMinor, out.Header) || out.Body.kind == Framing::UntilClose;
  return {std::move(out), {}};
}

// An unlisted code gives an empty text, and the status line then ends in a space after the code.
std::string_view StatusText(int code) {
  switch (code) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 413: return "Request Entity Too Large";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "";
  }
}

namespace {
void WriteFields(std::string& out, const Headers& h) {
  for (const auto& f : h.Fields()) {
    // Left to WriteFraming or WriteResponseHead, so that a length from the parsed head cannot
    // stand beside a different framing.
    if (EqualFold(f.key, "Content-Length") || EqualFold(f.key, "Transfer-Encoding")) continue;
    out += f.key;
    out += ": ";
    out += f.value;
    out += "\r\n";
  }
}
void WriteFraming(std::string& out, const Framing& b) {
  if (b.kind == Framing::Length) out += "Content-Length: " + std::to_string(b.length) + "\r\n";
  else if (b.kind == Framing::Chunked) out += "Transfer-Encoding: chunked\r\n";
}
}  // namespace

// The framing is a separate argument, so a caller may send the body in another form than it
// arrived in. The version is always HTTP/1.1, whatever the client sent.
std::string WriteRequestHead(const Request& r, const Framing& b) {
  std::string out = r.Method + " " + (r.Method == "CONNECT" ? r.Host : r.OriginForm()) + " HTTP/1.1\r\n";
  out += "Host: " + r.Host + "\r\n";
  Headers h = r.Header;
  // Host was already written from r.Host; without this the copy among the headers would be a
  // second one.
  h.Del("Host");
  WriteFields(out, h);
  WriteFraming(out, b);
  out += "\r\n";
  return out;
}

std::string WriteResponseHead(const Response& r) {
  std::string out = Sprintf("HTTP/%d.%d %03d %s\r\n", r.ProtoMajor, r.ProtoMinor, r.StatusCode, r.Status);
  WriteFields(out, r.Header);
  bool bodyless = r.StatusCode / 100 == 1 || r.StatusCode == 204 || r.StatusCode == 304;
  if (!bodyless) {
    // A response with neither framing header is read until the connection closes, so an empty body
    // has to be stated as length 0.
    if (r.Body.kind == Framing::None) out += "Content-Length: 0\r\n";
    else WriteFraming(out, r.Body);
  }
  if (r.Close && !HasToken(r.Header, "Connection", "close")) out += "Connection: close\r\n";
  out += "\r\n";
  return out;
}

// Drops extensions after the semicolon, then reads hex: "1A;x=y" gives 1 * 16 + 10 = 26. At most
// 15 digits, or 60 bits, are taken, so the sum cannot overflow. Trim leaves a CR in place, so one
// right after the digits is refused.
errors::Result<ChunkHeader> ParseChunkSize(std::string_view line) {
  line = line.substr(0, line.find(';'));
  line = Trim(line);
  if (line.empty() || line.size() > 15) return Malformed("chunk size");
  std::uint64_t v = 0;
  for (char c : line) {
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else return Malformed("chunk size");
    v = v * 16 + static_cast<std::uint64_t>(d);
  }
  return {ChunkHeader{v}, {}};
}

void removeProxyHeaders(Headers& h) {
  h.Del("Proxy-Connection");
  h.Del("Proxy-Authenticate");
  h.Del("Proxy-Authorization");
}

// Removes what concerns only this connection, including each header named in Connection. The body
// framing survives in the message's Body, from which the write functions restore it.
void removeHopByHopHeaders(Headers& h) {
  removeProxyHeaders(h);
  h.Del("TE");
  h.Del("Trailers");
  h.Del("Transfer-Encoding");
  h.Del("Upgrade");
  // Copied out before the delete, since its value is the list of further names to remove: "close,
  // X-Foo" also takes X-Foo away.
  std::string connections = h.Get("Connection");
  h.Del("Connection");
  std::string_view s = connections;
  while (!s.empty()) {
    std::size_t c = s.find(',');
    std::string_view name = Trim(s.substr(0, c));
    if (!name.empty()) h.Del(name);
    if (c == std::string_view::npos) break;
    s.remove_prefix(c + 1);
  }
}

// Drops only port 80, so "example.com:80" becomes "example.com" and "example.com:8080" stays. Host
// and URLHost end up equal, and URLHost fills in for an empty Host.
void removeExtraHTTPHostPort(Request& r) {
  std::string host = r.Host.empty() ? r.URLHost : r.Host;
  if (auto [hp, err] = net::SplitHostPort(host); !err && hp.port == "80") {
    const std::string& h = hp.host;
    boost::asio::ip::address a;
    // An IPv6 address gets its brackets back, as its own colons would otherwise read as a port
    // separator.
    host = h.find(':') != std::string::npos && net::ParseIp(h, a) ? "[" + h + "]" : h;
  }
  r.Host = host;
  r.URLHost = host;
}

// Depends on the Connection header, so it must be asked before removeHopByHopHeaders deletes it.
bool isUpgradeRequest(const Request& r) { return HasToken(r.Header, "Connection", "Upgrade"); }

// The scheme matches in any case. A missing header or another scheme gives an empty string, which
// decodeBasicProxyAuthorization turns into "invalid login".
std::string parseBasicProxyAuthorization(const Request& r) {
  std::string v = r.Header.Get("Proxy-Authorization");
  if (v.size() < 6 || !EqualFold(std::string_view(v).substr(0, 6), "Basic ")) return {};
  return v.substr(6);
}

namespace {
// Standard Base64 with padding, strictly: length a multiple of 4, "=" only
// at the end.
Error DecodeBase64(std::string_view in, std::string& out) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  if (in.size() % 4 != 0) return Error::New("illegal base64 data at input byte " + std::to_string(in.size()));
  out.clear();
  for (std::size_t i = 0; i < in.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      char c = in[i + k];
      bool last = i + 4 == in.size();
      // Padding is allowed only in the last group, at its fourth place, or at the third if the
      // fourth is "=" too. The length check above makes the look at i + 3 stay in range.
      if (c == '=' && last && k >= 2 && (k == 3 || in[i + 3] == '=')) {
        v[k] = 0;
        ++pad;
        continue;
      }
      v[k] = pad ? -1 : value(c);
      if (v[k] < 0) return Error::New("illegal base64 data at input byte " + std::to_string(i + k));
    }
    // Four 6-bit values make three bytes: "dTpw" is 29, 19, 41, 48, so n is 0x753a70, the text
    // "u:p". Each padding sign drops one byte from the end.
    std::uint32_t n = (std::uint32_t(v[0]) << 18) | (std::uint32_t(v[1]) << 12) | (std::uint32_t(v[2]) << 6) |
                      std::uint32_t(v[3]);
    out.push_back(static_cast<char>(n >> 16));
    if (pad < 2) out.push_back(static_cast<char>((n >> 8) & 0xff));
    if (pad < 1) out.push_back(static_cast<char>(n & 0xff));
  }
  return {};
}
}  // namespace

errors::Result<BasicCredentials> decodeBasicProxyAuthorization(std::string_view credential) {
  std::string plain;
  if (Error e = DecodeBase64(credential, plain)) return e;
  // Splits at the first colon, so a password may contain colons: "u:a:b" is the user u with the
  // password "a:b". Either part may be empty.
  std::size_t colon = plain.find(':');
  if (colon == std::string::npos) return Error::New("invalid login");
  return {BasicCredentials{plain.substr(0, colon), plain.substr(colon + 1)}, {}};
}

}  // namespace ostrel::listener::http
