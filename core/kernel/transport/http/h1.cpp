/*
 * Parses and writes HTTP/1.x message heads and works out how a body is framed. parseHead splits
 * the bytes into a start line and fields, and the request and response parsers then take the start
 * line apart. readHead collects what has arrived and parses it again from the front after a read,
 * until the parser reports Done or Bad. Bytes read past the head go back through a wrapped
 * connection, so callers must go on with the returned conn, not the one they passed in.
 */
#include "core/kernel/transport/http/h1.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cstring>

#include "core/kernel/common/errors/format.hpp"
#include "core/kernel/common/net/bufio_conn.hpp"

namespace ostrel::transport::http {

namespace {

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

// The form HTTP asks of methods and field names. Space, tab and colon are outside the set, so
// "Host " with a trailing space fails, and so does an empty string.
bool isToken(std::string_view s) {
  if (s.empty()) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
  });
}

std::string_view trimOWS(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool validValue(std::string_view v) {
  return std::none_of(v.begin(), v.end(), [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

// Walks the lines of a head: the start line, then field lines to the blank
// line. Limits are checked before more input is asked for, so an endless line
// or an endless list of fields ends as soon as it crosses them.
ParseResult parseHead(std::string_view data, const Limits& limits, std::string& startLine, Fields& fields) {
  ParseResult r;
  std::size_t pos = 0;
  bool first = true;
  // Parsing restarts at the first byte, so fields kept from an earlier NeedMore would be added
  // twice without this reset.
  fields = Fields{};
  for (;;) {
    std::size_t nl = data.find('\n', pos);
    if (nl == std::string_view::npos) {
      // Counts just the unfinished line: with 20 bytes of finished lines and 8,200 bytes after
      // them, the default limit of 8,192 is crossed and parsing stops here.
      if (data.size() - pos > limits.maxLine) return {ParseState::Bad, 0, Error::New("http: header line too long")};
      if (data.size() > limits.maxHeadBytes) return {ParseState::Bad, 0, Error::New("http: message head too large")};
      return r;
    }
    std::string_view line = data.substr(pos, nl - pos);
    // One CR before the LF is dropped, so CRLF and a bare LF both end a line. A second CR stays in
    // the line.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.size() > limits.maxLine) return {ParseState::Bad, 0, Error::New("http: header line too long")};
    pos = nl + 1;
    if (pos > limits.maxHeadBytes) return {ParseState::Bad, 0, Error::New("http: message head too large")};
    if (first) {
      // Blank lines before the start line are tolerated (RFC 9112 2.2).
      if (line.empty() && pos <= 4) continue;
      // Two CRLF pairs bring pos to 4 and are skipped. A third brings it to 6, so an empty start
      // line is stored, which both callers turn down.
      startLine.assign(line);
      first = false;
      continue;
    }
    if (line.empty()) return {ParseState::Done, pos, {}};
    if (line.front() == ' ' || line.front() == '\t')
      return {ParseState::Bad, 0, Error::New("http: obsolete line folding")};
    // The name must be a token right up to the colon, so "Host : a" and ": a" are malformed.
    auto colon = line.find(':');
    if (colon == std::string_view::npos || !isToken(line.substr(0, colon)))
      return {ParseState::Bad, 0, Errorf("http: malformed header line %q", std::string(line.substr(0, 64)))};
    std::string_view value = trimOWS(line.substr(colon + 1));
    if (!validValue(value)) return {ParseState::Bad, 0, Error::New("http: invalid header value")};
    // Tested before adding, so with the default limit field 100 is accepted and field 101 fails.
    if (fields.Size() >= limits.maxFields) return {ParseState::Bad, 0, Error::New("http: too many header fields")};
    fields.Add(std::string(line.substr(0, colon)), std::string(value));
  }
}

bool parseProto(std::string_view p) { return p == "HTTP/1.1" || p == "HTTP/1.0"; }

std::string_view asChars(std::span<const std::byte> b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

// Reads until parse settles on Done or Bad. After Bad or a read error conn is left as it was. conn
// and head refer into the calling coroutine, which waits here and so outlives the reads.
template <class Head, class Parse>
Task<Error> readHead(net::ConnPtr& conn, Head& head, const Limits& limits, Parse parse) {
  std::string data;
  std::array<std::byte, 4096> tmp;
  for (;;) {
    IoResult r = co_await conn->Read(tmp);
    if (r.value() > 0) data.append(asChars(std::span(tmp.data(), r.value())));
    // Bytes are parsed before the read error is looked at, so a head whose last bytes arrive
    // together with EOF still succeeds.
    if (r.value() > 0 || !r.err()) {
      ParseResult p = parse(std::string_view(data), head, limits);
      if (p.state == ParseState::Bad) co_return p.err;
      if (p.state == ParseState::Done) {
        // With 120 bytes held and a head of 100, the last 20 are copied into the wrapper. Without
        // that, the body or the next message would lose its start.
        if (p.consumed < data.size()) {
          const auto* b = reinterpret_cast<const std::byte*>(data.data());
          conn = net::NewCachedConn(conn, std::vector<std::byte>(b + p.consumed, b + data.size()));
        }
        co_return Error{};
      }
    }
    if (r.err()) {
      // EOF before the first byte is passed on as it is, so a caller can tell a connection closed
      // between messages from one cut off inside a head.
      if (r.err().Is(errors::EOF_())) co_return data.empty() ? r.err() : errors::UnexpectedEOF();
      co_return r.err();
    }
  }
}

}  // namespace

std::string CanonicalKey(std::string_view name) {
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    unsigned char u = static_cast<unsigned char>(c);
    c = static_cast<char>(upper ? std::toupper(u) : std::tolower(u));
    upper = c == '-';
  }
  return out;
}

std::string Fields::Get(std::string_view name) const {
  for (const auto& [k, v] : fields_)
    if (equalFold(k, name)) return v;
  return {};
}

bool Fields::Has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(), [&](const Field& f) { return equalFold(f.first, name); });
}

std::vector<std::string> Fields::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : fields_)
    if (equalFold(k, name)) out.push_back(v);
  return out;
}

void Fields::Add(std::string name, std::string value) { fields_.emplace_back(std::move(name), std::move(value)); }

void Fields::Set(std::string name, std::string value) {
  auto it = std::find_if(fields_.begin(), fields_.end(), [&](const Field& f) { return equalFold(f.first, name); });
  if (it == fields_.end()) {
    fields_.emplace_back(std::move(name), std::move(value));
    return;
  }
  it->first = std::move(name);
  it->second = std::move(value);
  std::string_view key = it->first;
  // For fields A, B, a, C and a Set of "A", keep is 0 and index 2 is erased. Elements up to keep
  // do not move, so key, a view into the kept name, stays valid. i is captured by reference so the
  // count survives a copy of the predicate.
  std::size_t keep = static_cast<std::size_t>(it - fields_.begin());
  std::size_t i = 0;
  std::erase_if(fields_, [&](const Field& f) { return i++ > keep && equalFold(f.first, key); });
}

void Fields::Del(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return equalFold(f.first, name); });
}

std::string ResponseHead::Status() const {
  std::string s = std::to_string(code);
  return reason.empty() ? s : s + " " + reason;
}

// out is filled in steps: its fields may hold part of a head after NeedMore or Bad, so it is
// meaningful only on Done.
ParseResult ParseRequestHead(std::string_view data, RequestHead& out, const Limits& limits) {
  std::string line;
  ParseResult r = parseHead(data, limits, line, out.fields);
  if (r.state != ParseState::Done) return r;
  // Exactly two spaces are required: in "GET /a HTTP/1.1" they sit at 3 and 6. One or three make
  // the line malformed, so a target cannot hold a space.
  auto sp1 = line.find(' ');
  auto sp2 = sp1 == std::string::npos ? std::string::npos : line.find(' ', sp1 + 1);
  if (sp2 == std::string::npos || line.find(' ', sp2 + 1) != std::string::npos)
    return {ParseState::Bad, 0, Errorf("http: malformed request line %q", line.substr(0, 64))};
  out.method = line.substr(0, sp1);
  out.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  out.proto = line.substr(sp2 + 1);
  if (!isToken(out.method) || out.target.empty() || !parseProto(out.proto))
    return {ParseState::Bad, 0, Errorf("http: malformed request line %q", line.substr(0, 64))};
  return r;
}

ParseResult ParseResponseHead(std::string_view data, ResponseHead& out, const Limits& limits) {
  std::string line;
  ParseResult r = parseHead(data, limits, line, out.fields);
  if (r.state != ParseState::Done) return r;
  auto bad = [&] { return ParseResult{ParseState::Bad, 0, Errorf("http: malformed status line %q", line.substr(0, 64))}; };
  // In "HTTP/1.1 204 No Content" sp is 8, the code is at 9 to 11 and the reason starts at 13.
  // "HTTP/1.1 204" alone passes with an empty reason, while "HTTP/1.1 2040" fails because byte 12
  // is not a space.
  auto sp = line.find(' ');
  if (sp == std::string::npos || !parseProto(std::string_view(line).substr(0, sp))) return bad();
  std::string_view code = std::string_view(line).substr(sp + 1, 3);
  if (code.size() != 3 || !std::all_of(code.begin(), code.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return bad();
  if (line.size() > sp + 4 && line[sp + 4] != ' ') return bad();
  out.proto = line.substr(0, sp);
  out.code = (code[0] - '0') * 100 + (code[1] - '0') * 10 + (code[2] - '0');
  out.reason = line.size() > sp + 5 ? line.substr(sp + 5) : std::string();
  return r;
}

std::string WriteRequestHead(const RequestHead& h) {
  std::string s = h.method + " " + h.target + " " + h.proto + "\r\n";
  for (const auto& [k, v] : h.fields.All()) s += k + ": " + v + "\r\n";
  s += "\r\n";
  return s;
}

std::string WriteResponseHead(const ResponseHead& h) {
  std::string s = h.proto + " " + std::to_string(h.code);
  // For a code missing from ReasonPhrase the line ends in a space, as in "HTTP/1.1 299 ", which
  // ParseResponseHead accepts.
  s += " " + (h.reason.empty() ? std::string(ReasonPhrase(h.code)) : h.reason) + "\r\n";
  for (const auto& [k, v] : h.fields.All()) s += k + ": " + v + "\r\n";
  s += "\r\n";
  return s;
}

std::string_view ReasonPhrase(int code) {
  switch (code) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 413: return "Request Entity Too Large";
    case 415: return "Unsupported Media Type";
    case 426: return "Upgrade Required";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "";
  }
}

Task<ReadRequestResult> ReadRequest(net::ConnPtr conn, Limits limits) {
  ReadRequestResult out;
  out.err = co_await readHead(conn, out.head, limits,
                              [](std::string_view d, RequestHead& h, const Limits& l) { return ParseRequestHead(d, h, l); });
  out.conn = std::move(conn);
  co_return out;
}

Task<ReadResponseResult> ReadResponse(net::ConnPtr conn, Limits limits) {
  ReadResponseResult out;
  out.err = co_await readHead(conn, out.head, limits,
                              [](std::string_view d, ResponseHead& h, const Limits& l) { return ParseResponseHead(d, h, l); });
  out.conn = std::move(conn);
  co_return out;
}

errors::Result<BodyFraming> GetBodyFraming(const Fields& f) {
  BodyFraming out;
  std::string te = f.Get("Transfer-Encoding");
  for (char& c : te) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // "identity" counts as no coding and falls through to Content-Length. With neither header both
  // flags stay false, which is not the same as a stated length of 0.
  if (!te.empty() && te != "identity") {
    if (te != "chunked") return Errorf("http: unsupported transfer encoding %q", te);
    // A length beside chunked framing is how requests get smuggled.
    if (f.Has("Content-Length")) return Error::New("http: both Transfer-Encoding and Content-Length");
    out.chunked = true;
    return {out, {}};
  }
  std::vector<std::string> lens = f.Values("Content-Length");
  if (lens.empty()) return {out, {}};
  // Repeated lengths are compared as text: "5" and "5" pass, "5" and "05" do not.
  for (const auto& v : lens)
    if (v != lens.front()) return Error::New("http: message cannot contain multiple Content-Length headers");
  const std::string& cl = lens.front();
  // from_chars takes no plus sign or leading space and reports a value beyond 64 bits. The test of
  // p rejects a tail, as in "12x".
  auto [p, ec] = std::from_chars(cl.data(), cl.data() + cl.size(), out.length);
  if (cl.empty() || ec != std::errc() || p != cl.data() + cl.size()) return Errorf("http: bad Content-Length %q", cl);
  out.hasLength = true;
  return {out, {}};
}

}  // namespace ostrel::transport::http
